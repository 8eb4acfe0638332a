#include "platform/metrics/collector.h"

namespace platform::metrics {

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

// Resolves desc's sorted label slots against `label_values` into `out`.
platform::Error FillLabels(const Desc& desc, const std::vector<std::string>& label_values,
                           std::vector<LabelPair>* out) {
  if (!desc.error().ok()) return desc.error();
  if (label_values.size() != desc.variable_labels().size()) {
    return Error("inconsistent label cardinality: expected " +
                 std::to_string(desc.variable_labels().size()) + " label values but got " +
                 std::to_string(label_values.size()) + " for metric \"" + desc.fq_name() + "\"");
  }
  for (const auto& v : label_values) {
    if (!IsValidUtf8(v)) {
      return Error("label value is not valid UTF-8 for metric \"" + desc.fq_name() + "\"");
    }
  }
  // Sized once and filled in place: building each pair apart and moving it
  // in copied every short name and value twice.
  const auto& slots = desc.sorted_labels();
  out->resize(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    const Desc::Slot& slot = slots[i];
    (*out)[i].name = slot.name;
    (*out)[i].value =
        slot.variable_index == Desc::kConst ? slot.const_value : label_values[slot.variable_index];
  }
  return Error();
}

}  // namespace

platform::Result<ConstMetric> NewConstMetric(const DescPtr& desc, ValueType type, double value,
                                             const std::vector<std::string>& label_values) {
  ConstMetric m;
  if (Error e = FillLabels(*desc, label_values, &m.metric.labels); !e.ok()) return e;
  m.desc = desc;
  m.type = ToMetricType(type);
  m.metric.value = value;
  return m;
}

platform::Result<ConstMetric> NewConstSummary(const DescPtr& desc, uint64_t count, double sum,
                                              const std::map<double, double>& quantiles,
                                              const std::vector<std::string>& label_values) {
  ConstMetric m;
  if (Error e = FillLabels(*desc, label_values, &m.metric.labels); !e.ok()) return e;
  m.desc = desc;
  m.type = MetricType::kSummary;
  m.metric.sample_count = count;
  m.metric.sample_sum = sum;
  m.metric.quantiles.reserve(quantiles.size());
  for (const auto& [q, v] : quantiles) m.metric.quantiles.push_back(Quantile{q, v});
  return m;
}

}  // namespace platform::metrics
