// Collector: anything a Registry can gather from, and the sinks through which
// collectors hand over descriptions and series. Also the constant series that
// a collector makes per row of a query.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/model.h"

namespace platform::metrics {

enum class ValueType { kCounter, kGauge, kUntyped };

// One series as a collector sends it: its description, its type and its
// content (labels already resolved and sorted by name).
struct ConstMetric {
  DescPtr desc;
  MetricType type = MetricType::kUntyped;
  // A label value was not valid UTF-8 and was made valid: the data it came
  // from is faulty, which the sender may want to report. (It takes the room
  // the alignment of `metric` leaves after `type`.)
  bool mended_labels = false;
  // FamilyHash(NameHash(desc->fq_name())) (series_check.h) when not 0, left
  // by a sink that hashed the name already (SeriesCheck), so that a gather
  // hashes each series' name once, not twice. (In the room the alignment of
  // `metric` leaves.)
  uint32_t name_hash = 0;
  Metric metric;
};


// A sample of `desc` with `value`. Fails when `desc` carries an error or when
// the number of `label_values` differs from desc's variable labels. A label
// value that is not valid UTF-8 is made valid (platform::ToValidUtf8) and
// the series marked `mended_labels`: such values come from the data a series
// is made of, and one odd value must not cost the whole gather.
platform::Result<ConstMetric> NewConstMetric(const DescPtr& desc, ValueType type, double value,
                                             const std::vector<std::string>& label_values);
// The same, for label values given in braces ({schema, table}), which may be
// views into a row of a query: each is copied once, into the series, and no
// vector of strings is made for the call.
platform::Result<ConstMetric> NewConstMetric(const DescPtr& desc, ValueType type, double value,
                                             std::initializer_list<std::string_view> label_values);

// A summary series of `desc`: `quantiles` maps quantile -> value. Fails as
// NewConstMetric does.
platform::Result<ConstMetric> NewConstSummary(const DescPtr& desc, uint64_t count, double sum,
                                              const std::map<double, double>& quantiles,
                                              const std::vector<std::string>& label_values);

// Receives descriptions while a collector is registered.
class DescSink {
 public:
  virtual ~DescSink() = default;
  virtual void Send(DescPtr desc) = 0;
};

// Receives series while a registry gathers. Safe to call from any number of
// threads at once.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Send(ConstMetric metric) = 0;
  // A failed series (for example from NewConstMetric) is reported as an
  // error of the gather; the others still appear.
  virtual void Send(platform::Result<ConstMetric> metric) = 0;
  // Several series, as if each were sent in turn; the sink may move from
  // them. A sink that takes a lock per series takes it once a batch here: a
  // scraper of 20,000 rows sends in batches.
  virtual void SendAll(std::span<ConstMetric> metrics) {
    for (ConstMetric& m : metrics) Send(std::move(m));
  }
};

// A source of series. Describe announces descriptions once, at registration;
// a collector that announces none is unchecked at registration. Collect may
// send series whose descriptions it did not announce; the registry checks
// only their consistency. Both may be called from several threads at once.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(DescSink& sink) = 0;
  virtual void Collect(MetricSink& sink) = 0;
};

}  // namespace platform::metrics
