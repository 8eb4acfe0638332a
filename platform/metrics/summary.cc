#include "platform/metrics/summary.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::metrics {

namespace {
// Inserts are merged in batches of this size: large enough to make sorting
// cheap per value, small enough to keep memory flat.
constexpr size_t kBufferSize = 500;
}  // namespace

QuantileStream::QuantileStream(const std::map<double, double>& targets) {
  for (const auto& [q, e] : targets) targets_.push_back(Target{q, e});
  buffer_.reserve(kBufferSize);
}

// The invariant f(r, n) of the targeted-quantile algorithm: how much rank
// uncertainty a tuple at rank r may carry without breaking any target.
double QuantileStream::Allowed(double rank) const {
  double n = static_cast<double>(n_);
  double m = std::numeric_limits<double>::max();
  for (const auto& t : targets_) {
    double f;
    if (t.quantile * n <= rank) {
      f = (2 * t.error * rank) / t.quantile;
    } else {
      f = (2 * t.error * (n - rank)) / (1 - t.quantile);
    }
    m = std::min(m, f);
  }
  return m;
}

void QuantileStream::Insert(double value) {
  buffer_.push_back(value);
  if (buffer_.size() >= kBufferSize) Flush();
}

void QuantileStream::Flush() {
  if (buffer_.empty()) return;
  std::sort(buffer_.begin(), buffer_.end());
  merged_.clear();
  merged_.reserve(samples_.size() + buffer_.size());
  double rank = 0;
  size_t i = 0;
  for (double v : buffer_) {
    while (i < samples_.size() && samples_[i].value <= v) {
      rank += samples_[i].width;
      merged_.push_back(samples_[i++]);
    }
    double delta = 0;
    // A new minimum or maximum is known exactly; anything between inherits
    // the uncertainty allowed at its rank.
    if (!merged_.empty() && i < samples_.size()) {
      delta = std::max(0.0, std::floor(Allowed(rank)) - 1);
    }
    merged_.push_back(Sample{v, 1, delta});
    ++n_;
    rank += 1;
  }
  merged_.insert(merged_.end(), samples_.begin() + static_cast<std::ptrdiff_t>(i), samples_.end());
  samples_.swap(merged_);
  buffer_.clear();
  Compress();
}

void QuantileStream::Compress() {
  if (samples_.size() < 2) return;
  merged_.clear();
  Sample x = samples_.back();
  double rank = static_cast<double>(n_) - 1 - x.width;
  for (size_t k = samples_.size() - 1; k-- > 0;) {
    const Sample& c = samples_[k];
    if (c.width + x.width + x.delta <= Allowed(rank)) {
      x.width += c.width;
    } else {
      merged_.push_back(x);
      x = c;
    }
    rank -= c.width;
  }
  merged_.push_back(x);
  std::reverse(merged_.begin(), merged_.end());
  samples_.swap(merged_);
}

double QuantileStream::Query(double q) {
  Flush();
  if (samples_.empty()) return std::numeric_limits<double>::quiet_NaN();
  double t = std::ceil(q * static_cast<double>(n_));
  t += std::ceil(Allowed(t) / 2);
  const Sample* prev = &samples_[0];
  double rank = 0;
  for (size_t k = 1; k < samples_.size(); ++k) {
    const Sample& c = samples_[k];
    rank += prev->width;
    if (rank + c.width + c.delta > t) return prev->value;
    prev = &c;
  }
  return prev->value;
}

void QuantileStream::Reset() {
  samples_.clear();
  buffer_.clear();
  n_ = 0;
}

Summary::Summary(SummaryOpts opts)
    : desc_(Desc::New(BuildFqName(opts.opts.name_space, opts.opts.subsystem, opts.opts.name),
                      opts.opts.help, {}, opts.opts.const_labels)),
      objectives_(std::move(opts.objectives)),
      clock_(std::move(opts.clock)) {
  int buckets = opts.age_buckets > 0 ? opts.age_buckets : 1;
  auto max_age = opts.max_age > std::chrono::steady_clock::duration::zero()
                     ? opts.max_age
                     : std::chrono::steady_clock::duration(std::chrono::minutes(10));
  bucket_ = max_age / buckets;
  if (bucket_ <= std::chrono::steady_clock::duration::zero()) bucket_ = max_age;
  start_ = Now();
  streams_.assign(static_cast<size_t>(buckets), QuantileStream(objectives_));
}

std::chrono::steady_clock::time_point Summary::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Every bucket duration the head stream (the one that has seen the most) is
// emptied and the next one becomes head. So the head always covers between
// max_age - bucket and max_age of observations.
void Summary::RotateLocked(std::chrono::steady_clock::time_point now) {
  if (now <= start_) return;
  int64_t k = (now - start_) / bucket_;
  if (k <= rotations_) return;
  int64_t steps = k - rotations_;
  rotations_ = k;
  const size_t n = streams_.size();
  if (steps >= static_cast<int64_t>(n)) {
    for (auto& s : streams_) s.Reset();
    head_ = (head_ + static_cast<size_t>(steps % static_cast<int64_t>(n))) % n;
    return;
  }
  for (int64_t i = 0; i < steps; ++i) {
    streams_[head_].Reset();
    head_ = (head_ + 1) % n;
  }
}

void Summary::Observe(double value) {
  auto now = Now();
  MutexLock lock(&mu_);
  RotateLocked(now);
  ++count_;
  sum_ += value;
  if (objectives_.empty()) return;
  for (auto& s : streams_) s.Insert(value);
}

Metric Summary::Snapshot() {
  auto now = Now();
  Metric m;
  for (const auto& [name, value] : desc_->const_labels()) m.labels.push_back(LabelPair{name, value});
  MutexLock lock(&mu_);
  RotateLocked(now);
  m.sample_count = count_;
  m.sample_sum = sum_;
  for (const auto& [q, e] : objectives_) {
    m.quantiles.push_back(Quantile{q, streams_[head_].Query(q)});
  }
  return m;
}

void Summary::Describe(DescSink& sink) { sink.Send(desc_); }

void Summary::Collect(MetricSink& sink) {
  if (!desc_->error().ok()) {
    sink.Send(platform::Result<ConstMetric>(desc_->error()));
    return;
  }
  sink.Send(ConstMetric{desc_, MetricType::kSummary, false, 0, Snapshot()});
}

}  // namespace platform::metrics
