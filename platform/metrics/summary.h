// Summary: observations reported as targeted quantiles over a sliding time
// window, plus the count and sum of every observation ever made.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/value.h"

namespace platform::metrics {

// A streaming estimate of chosen quantiles with bounded memory (the biased
// "targeted quantiles" algorithm of Cormode, Korn, Muthukrishnan and
// Srivastava). For a target (q, e), Query(q) returns a value whose rank lies
// within e*n of q*n. Inserts are buffered and merged in sorted batches. Not
// thread-safe.
class QuantileStream {
 public:
  // `targets` maps quantile (0..1) -> allowed rank error.
  explicit QuantileStream(const std::map<double, double>& targets);

  void Insert(double value);
  // NaN when the stream holds no observation.
  double Query(double q);
  void Reset();
  uint64_t Count() const { return n_ + buffer_.size(); }
  // Tuples kept after merging; stays small however many values came in.
  size_t Retained() const { return samples_.size(); }

 private:
  struct Sample {
    double value;
    double width;
    double delta;
  };
  struct Target {
    double quantile;
    double error;
  };
  double Allowed(double rank) const;
  void Flush();
  void Compress();

  std::vector<Target> targets_;
  std::vector<Sample> samples_;
  std::vector<Sample> merged_;  // reused by Flush
  std::vector<double> buffer_;
  uint64_t n_ = 0;
};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct SummaryOpts {
  Opts opts;
  // quantile -> allowed rank error
  std::map<double, double> objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  // An observation counts towards the quantiles for at least
  // max_age - max_age/age_buckets and at most max_age.
  std::chrono::steady_clock::duration max_age = std::chrono::minutes(10);
  int age_buckets = 5;
  // Where "now" comes from; steady_clock::now when empty (tests inject one).
  SteadyClock clock;
};

// A summary without labels. Observe, Snapshot and Collect are safe to call
// from any number of threads at once; an observation is counted in every
// snapshot taken after Observe returns.
class Summary : public Collector {
 public:
  explicit Summary(SummaryOpts opts);

  void Observe(double value) EXCLUDES(mu_);

  // The current series: count, sum and one quantile per objective (NaN when
  // the window holds no observation).
  Metric Snapshot() EXCLUDES(mu_);

  const DescPtr& desc() const { return desc_; }
  void Describe(DescSink& sink) override;
  void Collect(MetricSink& sink) override;

 private:
  std::chrono::steady_clock::time_point Now() const;
  void RotateLocked(std::chrono::steady_clock::time_point now) REQUIRES(mu_);

  DescPtr desc_;
  std::map<double, double> objectives_;
  SteadyClock clock_;
  std::chrono::steady_clock::duration bucket_;
  std::chrono::steady_clock::time_point start_;

  Mutex mu_;
  std::vector<QuantileStream> streams_ GUARDED_BY(mu_);  // one per age bucket
  size_t head_ GUARDED_BY(mu_) = 0;        // the stream holding the longest window
  int64_t rotations_ GUARDED_BY(mu_) = 0;  // buckets elapsed at the last rotation
  uint64_t count_ GUARDED_BY(mu_) = 0;
  double sum_ GUARDED_BY(mu_) = 0;
};

}  // namespace platform::metrics
