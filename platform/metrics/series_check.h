// SeriesCheck: the sink between one source of series (a scraper) and the
// gather, which keeps faulty data of that source from failing the gather.
//
// A gather fails on two series of one name with the same label values. When
// the series are made from data the process does not control (a node's
// rows), such a repeat is the data's fault, so it is dropped here, the first
// series kept, and counted for the source to report:
//
//   platform::metrics::SeriesCheck check(sink);
//   platform::Error err = scraper.Scrape(db, check);
//   if (platform::Error faults = check.Faults(); !faults.ok()) ...  // log, count
//
// Series whose label values were made valid UTF-8 (ConstMetric::mended_labels)
// are passed on and counted the same way.
//
// Series are told apart by a 64-bit hash of name and label values, one per
// series, kept in one table that grows by doubling: no allocation per series.
// A batch (SendAll) is checked under one hold of the lock and goes on as one.
// Two different series with the same hash (about one chance in 10^10 for a
// source of 100,000 series) would lose the later one, reported as a repeat.
// Failed series (a Result with an error) pass on unchanged: they are faults
// of the code that made them, for the gather to report.
//
// Safe to call from several threads at once, as every MetricSink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/metrics/collector.h"

namespace platform::metrics {

class SeriesCheck : public MetricSink {
 public:
  // `next` must outlive this object.
  explicit SeriesCheck(MetricSink& next) : next_(next) {}
  // The same, with the table made for `expected` series at once: a source
  // that sent 20,000 series last time would otherwise grow it ten times.
  SeriesCheck(MetricSink& next, size_t expected);
  SeriesCheck(const SeriesCheck&) = delete;
  SeriesCheck& operator=(const SeriesCheck&) = delete;

  void Send(ConstMetric metric) override EXCLUDES(mu_);
  void Send(platform::Result<ConstMetric> metric) override EXCLUDES(mu_);
  // Checks the batch under one hold of the lock and passes on, as one
  // batch, the series that are not repeats.
  void SendAll(std::span<ConstMetric> metrics) override EXCLUDES(mu_);

  // Distinct series seen (passed on or not), the `expected` of a next check
  // of the same source.
  size_t distinct() const EXCLUDES(mu_);
  // Series dropped as repeats, and series passed on with mended labels.
  size_t repeated() const EXCLUDES(mu_);
  size_t mended() const EXCLUDES(mu_);

  // Success when every series was sound; otherwise one error saying how many
  // were dropped or mended, naming the first of each (`name{label="value"}`).
  platform::Error Faults() const EXCLUDES(mu_);

 private:
  // True when a series with this hash passed before; records it otherwise.
  bool Seen(uint64_t hash) REQUIRES(mu_);
  // Whether `metric` (with a description, hashed to `hash`) goes on: false
  // for a repeat, which is counted; a mended one is counted and goes on.
  bool Admit(const ConstMetric& metric, uint64_t hash) REQUIRES(mu_);

  MetricSink& next_;
  mutable platform::Mutex mu_;
  // Open addressing, a power of two in size and at most half full; 0 marks
  // an empty slot (a hash of 0 is stored as 1).
  std::vector<uint64_t> slots_ GUARDED_BY(mu_);
  size_t size_ GUARDED_BY(mu_) = 0;
  size_t repeated_ GUARDED_BY(mu_) = 0;
  size_t mended_ GUARDED_BY(mu_) = 0;
  std::string first_repeat_ GUARDED_BY(mu_);
  std::string first_mended_ GUARDED_BY(mu_);
};

// The hash SeriesCheck tells series apart by: of the name and every label
// value, in order. Exposed for tests.
uint64_t SeriesHash(std::string_view name, const Metric& metric);

// The hash of a metric name, eight bytes a step (names are long and share
// their beginnings, "tarnix_status_"), that SeriesHash goes on from over
// the label values.
uint64_t NameHash(std::string_view name);
// The 32 bits of a NameHash that a gather's index of families keys by (a
// collision there costs a name comparison, never a wrong family), which
// SeriesCheck leaves in ConstMetric::name_hash.
uint32_t FamilyHash(uint64_t name_hash);

}  // namespace platform::metrics
