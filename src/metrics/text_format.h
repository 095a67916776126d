#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "metrics/metric.h"

namespace tovo_mg::metrics {

// A double as the text exposition format writes it: the shortest text that
// reads back to the same value, in exponent form from 1e+06 up and below
// 1e-04 ("1e+06", "12.5", "100000", "1.7e+12"), and NaN, +Inf, -Inf.
std::string FormatFloat(double v);

// Appends one family in the Prometheus text format 0.0.4: HELP and TYPE
// lines, then one line per sample.
void AppendTextFamily(std::string& out, const MetricFamily& family);

// The bytes AppendTextFamily writes for a family's HELP and TYPE lines, and
// for one sample's line: a gathering knows its exposition's size before it
// is encoded.
size_t TextHeadSize(std::string_view name, std::string_view help);
size_t TextSampleSize(std::string_view name, const Metric& m);

}  // namespace tovo_mg::metrics
