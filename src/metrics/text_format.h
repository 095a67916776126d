#pragma once

#include <string>

#include "metrics/registry.h"

namespace metrics {

// A double as the text exposition format writes it: the shortest text that
// reads back to the same value, in exponent form from 1e+06 up and below
// 1e-04 ("1e+06", "12.5", "100000", "1.7e+12"), and NaN, +Inf, -Inf.
std::string FormatFloat(double v);

// Appends one family in the Prometheus text format 0.0.4: HELP and TYPE
// lines, then one line per sample.
void AppendTextFamily(std::string& out, const MetricFamily& family);

}  // namespace metrics
