/*
 * Builds metric descriptors and turns them into gauge samples. The Desc constructor sorts the
 * constant labels and runs Check once, keeping a fault in err() for later callers to look at.
 * NewConstGauge tests err() first, so by the time it pairs values with labels it can rely on label
 * names that are valid and unique.
 */
#include "metrics/metric.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/quote.h"
#include "common/utf8.h"

namespace tovo_mg::metrics {
namespace {

bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const unsigned char c = n[i];
    const bool ok = std::isalpha(c) || c == '_' || c == ':' || (i > 0 && std::isdigit(c));
    // A digit may not come first, so "a1" passes and "1a" fails. std::isalpha depends on the C
    // locale in force, so bytes from 0x80 up are refused separately.
    if (!ok || c >= 0x80) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view n) {
  // A lone "_" passes, since substr stops at the end of the text and yields one character. Unlike
  // in metric names, a colon is not accepted.
  if (n.empty() || n.substr(0, 2) == "__") return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const unsigned char c = n[i];
    const bool ok = std::isalpha(c) || c == '_' || (i > 0 && std::isdigit(c));
    if (!ok || c >= 0x80) return false;
  }
  return true;
}

}  // namespace

Desc::Desc(std::string fq_name, std::string help,
           std::vector<std::string> variable_labels, std::vector<LabelPair> const_labels)
    : fq_name_(std::move(fq_name)),
      help_(std::move(help)),
      variable_labels_(std::move(variable_labels)),
      const_labels_(std::move(const_labels)) {
  // Done before Check and String run, so error texts list distinct names in the same order however
  // the caller gave them.
  std::sort(const_labels_.begin(), const_labels_.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  // String() does not read err_, so it can be used here while err_ is still unset. The cause goes
  // into the text and is also wrapped, so callers can get at it alone.
  if (common::Status cause = Check(); !cause.ok()) {
    err_ = common::Error(
        fmt::format("descriptor {} is invalid: {}", String(), cause.error().text()),
        cause.error());
  }
}

common::Status Desc::Check() const {
  auto invalid = [](std::string cause) { return common::Error(std::move(cause)); };
  if (!ValidMetricName(fq_name_)) {
    return invalid(fmt::format("{} is not a valid metric name", common::Quote(fq_name_)));
  }
  // One set spans both loops, so a variable label that repeats a constant one is caught too:
  // constant MG plus variable MG fails in the second loop.
  std::set<std::string> names;
  for (const auto& l : const_labels_) {
    if (!ValidLabelName(l.name)) {
      return invalid(fmt::format("{} is not a valid label name for metric {}",
                                 common::Quote(l.name), common::Quote(fq_name_)));
    }
    if (!common::ValidUtf8(l.value)) {
      return invalid(
          fmt::format("label value {} is not valid UTF-8", common::Quote(l.value)));
    }
    if (!names.insert(l.name).second) {
      return invalid(fmt::format("duplicate label names in constant labels for metric {}",
                                 common::Quote(fq_name_)));
    }
  }
  for (const auto& l : variable_labels_) {
    if (!ValidLabelName(l)) {
      return invalid(fmt::format("{} is not a valid label name for metric {}",
                                 common::Quote(l), common::Quote(fq_name_)));
    }
    if (!names.insert(l).second) {
      return invalid(fmt::format("duplicate label names in variable labels for metric {}",
                                 common::Quote(fq_name_)));
    }
  }
  return {};
}

std::string Desc::String() const {
  std::string consts, vars;
  for (const auto& l : const_labels_) {
    consts += (consts.empty() ? "" : ",") + l.name + "=" + common::Quote(l.value);
  }
  for (const auto& l : variable_labels_) vars += (vars.empty() ? "" : ",") + l;
  return fmt::format(
      "Desc{{fqName: {}, help: {}, constLabels: {{{}}}, "
      "variableLabels: {{{}}}}}",
      common::Quote(fq_name_), common::Quote(help_), consts, vars);
}

common::Result<Sample> NewConstGauge(const Desc& desc, double value,
                                     const std::vector<std::string>& label_values) {
  if (!desc.err().ok()) return desc.err().error();
  // Equal sizes are what make index i valid in both lists further down.
  if (label_values.size() != desc.variable_labels().size()) {
    return common::Error(fmt::format("{}: expected {} label values but got {} in {}",
                                     desc.fq_name(), desc.variable_labels().size(),
                                     label_values.size(), desc.String()));
  }
  // The sample holds the address of `desc`, not a copy, so the descriptor must outlive it.
  Sample s{&desc, {}};
  s.metric.value = value;
  s.metric.labels = desc.const_labels();
  for (size_t i = 0; i < label_values.size(); ++i) {
    if (!common::ValidUtf8(label_values[i])) {
      return common::Error(fmt::format("label value {} is not valid UTF-8",
                                       common::Quote(label_values[i])));
    }
    s.metric.labels.push_back({desc.variable_labels()[i], label_values[i]});
  }
  // The variable labels were appended in the descriptor's order, so the whole list is sorted
  // again: MG, ZONE, POOL becomes MG, POOL, ZONE.
  std::sort(s.metric.labels.begin(), s.metric.labels.end(),
            [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return s;
}

}  // namespace tovo_mg::metrics
