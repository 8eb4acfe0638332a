#include "platform/metrics/collector.h"

#include <iterator>

namespace platform::metrics {

static_assert(sizeof(ConstMetric) == sizeof(DescPtr) + 8 + sizeof(Metric),
              "type, mended_labels and name_hash share one word: a gather holds a ConstMetric per series");

namespace {

MetricType ToMetricType(ValueType type) {
  switch (type) {
    case ValueType::kCounter:
      return MetricType::kCounter;
    case ValueType::kGauge:
      return MetricType::kGauge;
    case ValueType::kUntyped:
      break;
  }
  return MetricType::kUntyped;
}

// Resolves desc's sorted label slots against `label_values` (strings or
// views) into `out`; `*mended` tells whether a value had to be made valid
// UTF-8 on the way.
template <typename Values>
platform::Error FillLabels(const Desc& desc, const Values& label_values, std::vector<LabelPair>* out,
                           bool* mended) {
  if (!desc.error().ok()) return desc.error();
  if (label_values.size() != desc.variable_labels().size()) {
    return Error("inconsistent label cardinality: expected " +
                 std::to_string(desc.variable_labels().size()) + " label values but got " +
                 std::to_string(label_values.size()) + " for metric \"" + desc.fq_name() + "\"");
  }
  *mended = false;
  for (std::string_view v : label_values) {
    if (!IsValidUtf8(v)) *mended = true;
  }
  // Each pair made in place: building it apart and moving it in copied
  // every short name and value twice, and assigning over empty pairs cost
  // a tenth more than making them.
  const auto& slots = desc.sorted_labels();
  const auto* values = std::data(label_values);
  out->reserve(slots.size());
  for (const Desc::Slot& slot : slots) {
    out->emplace_back(slot.name,
                      slot.variable_index == Desc::kConst ? std::string_view(slot.const_value)
                                                          : std::string_view(values[slot.variable_index]));
    if (*mended && !IsValidUtf8(out->back().value)) out->back().value = ToValidUtf8(out->back().value);
  }
  return Error();
}

template <typename Values>
platform::Result<ConstMetric> MakeConstMetric(const DescPtr& desc, ValueType type, double value,
                                              const Values& label_values) {
  ConstMetric m;
  if (Error e = FillLabels(*desc, label_values, &m.metric.labels, &m.mended_labels); !e.ok()) return e;
  m.desc = desc;
  m.type = ToMetricType(type);
  m.metric.value = value;
  return m;
}

}  // namespace

platform::Result<ConstMetric> NewConstMetric(const DescPtr& desc, ValueType type, double value,
                                             const std::vector<std::string>& label_values) {
  return MakeConstMetric(desc, type, value, label_values);
}

platform::Result<ConstMetric> NewConstMetric(const DescPtr& desc, ValueType type, double value,
                                             std::initializer_list<std::string_view> label_values) {
  return MakeConstMetric(desc, type, value, label_values);
}

platform::Result<ConstMetric> NewConstSummary(const DescPtr& desc, uint64_t count, double sum,
                                              const std::map<double, double>& quantiles,
                                              const std::vector<std::string>& label_values) {
  ConstMetric m;
  if (Error e = FillLabels(*desc, label_values, &m.metric.labels, &m.mended_labels); !e.ok()) return e;
  m.desc = desc;
  m.type = MetricType::kSummary;
  m.metric.sample_count = count;
  m.metric.sample_sum = sum;
  m.metric.quantiles.reserve(quantiles.size());
  for (const auto& [q, v] : quantiles) m.metric.quantiles.push_back(Quantile{q, v});
  return m;
}

}  // namespace platform::metrics
