#pragma once

#include <string>

#include "common/error.h"
#include "metrics/metric.h"
#include "metrics/negotiation.h"

namespace tovo_mg::metrics {

// Appends one family as an io.prometheus.client.MetricFamily message in the
// given protobuf encoding: length-delimited bytes, multi-line text, or
// single-line compact text.
common::Status AppendProtoFamily(std::string& out, const MetricFamily& family,
                                 Format format);

}  // namespace tovo_mg::metrics
