#include "metrics/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "common/quote.h"
#include "metrics/text_format.h"

namespace metrics {

Registry& DefaultRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

common::Status Registry::Register(std::shared_ptr<Collector> collector) {
  std::vector<const Desc*> descs;
  collector->Describe([&](const Desc* d) { descs.push_back(d); });
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const Desc* d : descs) {
    if (!d->err().ok()) return d->err();
    std::string id = d->fq_name();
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

common::Status JoinErrors(const std::vector<common::Error>& errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return errors.front();
  std::string text = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& e : errors) text += "\n* " + e.text();
  return common::Error(std::move(text));
}

void Registry::ReportAbandoned(const CollectContext& context,
                               std::chrono::milliseconds elapsed) {
  std::lock_guard lock(mu_);
  for (const auto& c : collectors_) c->ReportAbandoned(context, elapsed);
}

Gathered Registry::Gather(CollectContext& context) {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::map<std::string, MetricFamily> families;
  std::unordered_set<std::string> seen;
  std::vector<common::Error> errors;
  for (const auto& c : collectors) {
    if (context.stop.stop_requested()) break;
    c->Collect(
        [&](Sample s) {
          const Desc& d = *s.desc;
          auto [it, fresh] = families.try_emplace(d.fq_name());
          if (fresh) {
            it->second.name = d.fq_name();
            it->second.help = d.help();
          }
          std::string key = d.fq_name();
          for (const auto& l : s.metric.labels) {
            key += '\xff' + l.name + '\xfe' + l.value;
          }
          if (!seen.insert(std::move(key)).second) {
            errors.emplace_back(fmt::format(
                "collected metric {} {{ {}}} was collected before with the same "
                "name and label values",
                common::Quote(d.fq_name()), MetricShortText(s.metric) + " "));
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
                for (size_t i = 0; i < a.labels.size() && i < b.labels.size(); ++i) {
                  if (a.labels[i].value != b.labels[i].value) {
                    return a.labels[i].value < b.labels[i].value;
                  }
                }
                return a.labels.size() < b.labels.size();
              });
    out.families.push_back(std::move(family));
  }
  out.error = JoinErrors(errors);
  return out;
}

}  // namespace metrics
