/*
 * Registers collectors and gathers their samples into families ready for an encoder. Register
 * builds one identity string per descriptor and refuses clashes. Gather copies the collector list
 * under mu_, runs the collectors without the lock, drops repeated series, and adds up the size of
 * the text format as samples arrive. Problems met on the way are set aside and joined into one
 * error at the end, so a gathering can return families and an error together. Passing the size
 * budget empties the result.
 */
#include "metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "common/quote.h"
#include "metrics/text_format.h"

namespace tovo_mg::metrics {

// The registry is never deleted, so code that runs during static destruction can still use it.
Registry& DefaultRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

common::Status Registry::Register(std::shared_ptr<Collector> collector) {
  std::vector<const Desc*> descs;
  // Describe runs before mu_ is taken, so the collector's code does not run under the lock.
  collector->Describe([&](const Desc* d) { descs.push_back(d); });
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const Desc* d : descs) {
    if (!d->err().ok()) return d->err();
    std::string id = d->fq_name();
    // 0xff and 0xfe cannot occur in valid UTF-8, so names and values cannot run together: name a
    // with MG=m gives a, 0xff, MG, 0xfe, m.
    for (const auto& l : d->const_labels()) id += '\xff' + l.name + '\xfe' + l.value;
    if (std::find(desc_ids_.begin(), desc_ids_.end(), id) != desc_ids_.end() ||
        std::find(ids.begin(), ids.end(), id) != ids.end()) {
      return common::Error(fmt::format(
          "descriptor {} already exists with the same fully-qualified name and "
          "const label values",
          d->String()));
    }
    ids.push_back(std::move(id));
  }
  // Reached only when all descriptors passed, so a refused collector leaves no ids behind.
  desc_ids_.insert(desc_ids_.end(), ids.begin(), ids.end());
  collectors_.push_back(std::move(collector));
  return {};
}

std::string MetricShortText(const Metric& m) {
  std::string out;
  for (const auto& l : m.labels) {
    out += fmt::format("label:{{name:{} value:{}}} ", common::Quote(l.name),
                       common::Quote(l.value));
  }
  out += "gauge:{value:" + FormatFloat(m.value) + "}";
  return out;
}

common::Status JoinErrors(const std::vector<common::Error>& errors, size_t left_out) {
  if (errors.empty()) return {};
  // With errors left out, even a single kept one needs the list form, or the total would be lost.
  if (errors.size() == 1 && left_out == 0) return errors.front();
  std::string text = fmt::format("{} error(s) occurred:", errors.size() + left_out);
  for (const auto& e : errors) text += "\n* " + e.text();
  if (left_out > 0) text += fmt::format("\n* {} more error(s) left out", left_out);
  return common::Error(std::move(text));
}

void Registry::ReportAbandoned(const CollectContext& context,
                               std::chrono::milliseconds elapsed) {
  // mu_ is held during the calls, so a collector's ReportAbandoned must not call back into this
  // registry.
  std::lock_guard lock(mu_);
  for (const auto& c : collectors_) c->ReportAbandoned(context, elapsed);
}

Gathered Registry::Gather(CollectContext& context) {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep the collectors alive while Gather runs without mu_, so gatherings
    // can overlap.
    collectors = collectors_;
  }
  std::map<std::string, MetricFamily> families;
  std::unordered_set<std::string> seen;
  std::vector<common::Error> errors;
  size_t left_out = 0;
  size_t text_bytes = 0;
  bool over_budget = false;
  for (const auto& c : collectors) {
    if (context.stop.stop_requested() || over_budget) break;
    c->Collect(
        [&](Sample s) {
          if (over_budget) return;
          const Desc& d = *s.desc;
          std::string key = d.fq_name();
          for (const auto& l : s.metric.labels) {
            key += '\xff' + l.name + '\xfe' + l.value;
          }
          if (!seen.insert(std::move(key)).second) {
            // A cloud of many zones under one name repeats every series:
            // only the first few are worth their text.
            if (errors.size() >= kErrorsKeptWhole) {
              ++left_out;
              return;
            }
            errors.emplace_back(fmt::format(
                "collected metric {} {{ {}}} was collected before with the same "
                "name and label values",
                common::Quote(d.fq_name()), MetricShortText(s.metric) + " "));
            return;
          }
          // The first sample of a name sets the family's help, and the head is counted once
          // however many collectors share the name.
          auto [it, fresh] = families.try_emplace(d.fq_name());
          if (fresh) {
            it->second.name = d.fq_name();
            it->second.help = d.help();
            text_bytes += TextHeadSize(d.fq_name(), d.help());
          }
          text_bytes += TextSampleSize(d.fq_name(), s.metric);
          if (text_bytes > kMaxExpositionBytes) {
            // Dropped at once: what was gathered is no answer any more.
            over_budget = true;
            families.clear();
            seen = {};
            common::Error failure(
                fmt::format("the exposition grew past {} MiB of text (the budget of one "
                            "collection) and was dropped",
                            kMaxExpositionBytes >> 20));
            // The failure leads the logged errors, whatever is left out.
            errors.insert(errors.begin(), failure);
            // A failure already set by a collector is kept.
            if (!context.failure) context.failure = std::move(failure);
            return;
          }
          it->second.metrics.push_back(std::move(s.metric));
        },
        context);
  }

  Gathered out;
  for (auto& [name, family] : families) {
    if (family.metrics.empty()) continue;
    std::sort(family.metrics.begin(), family.metrics.end(),
              [](const Metric& a, const Metric& b) {
                // Values are compared by position: (a-zone, pool1) comes before (a-zone, pool2),
                // and when one list is a prefix of the other the shorter comes first.
                for (size_t i = 0; i < a.labels.size() && i < b.labels.size(); ++i) {
                  if (a.labels[i].value != b.labels[i].value) {
                    return a.labels[i].value < b.labels[i].value;
                  }
                }
                return a.labels.size() < b.labels.size();
              });
    out.families.push_back(std::move(family));
  }
  out.error = JoinErrors(errors, left_out);
  out.text_bytes = over_budget ? 0 : text_bytes;
  return out;
}

}  // namespace tovo_mg::metrics
