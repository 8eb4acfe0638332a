// The exposition data model: what a gather produces and an encoder writes.
//
// A MetricFamily is every series of one metric name; a Metric is one series.
// The types are plain values so that 50,000 series cost one allocation each
// (the label vector); label names and values of up to 15 bytes live inside
// the strings themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::metrics {

enum class MetricType { kCounter, kGauge, kSummary, kUntyped };

// "counter", "gauge", "summary", "untyped": the words of the text format.
std::string_view MetricTypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;

  bool operator==(const LabelPair&) const = default;
};

struct Quantile {
  double quantile = 0;
  double value = 0;

  bool operator==(const Quantile&) const = default;
};

// One series. `labels` are sorted by name. A counter, gauge or untyped series
// uses `value`; a summary uses `sample_count`, `sample_sum` and `quantiles`
// (sorted by quantile). Which applies is the family's type.
struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;
  uint64_t sample_count = 0;
  double sample_sum = 0;
  std::vector<Quantile> quantiles;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;  // sorted by label values after a gather
};

// The order of series within a family: by the number of labels, then by the
// label values in label-name order. Gathers sort with it.
bool LabelValuesLess(const Metric& a, const Metric& b);
// True when both series carry the same label names and values.
bool SameLabels(const Metric& a, const Metric& b);
// True when both series carry the same label names (values may differ).
bool SameLabelNames(const Metric& a, const Metric& b);

// `name{a="x",b="y"}`, the form in which error texts name a series.
std::string SeriesText(std::string_view name, const Metric& metric);

}  // namespace platform::metrics
