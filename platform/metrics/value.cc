#include "platform/metrics/value.h"

namespace platform::metrics {

namespace {

DescPtr DescFor(const Opts& opts, std::vector<std::string> label_names) {
  return Desc::New(BuildFqName(opts.name_space, opts.subsystem, opts.name), opts.help,
                   std::move(label_names), opts.const_labels);
}

void AtomicAdd(std::atomic<double>& a, double delta) {
  double old = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(old, old + delta, std::memory_order_relaxed)) {
  }
}

void SendValue(const DescPtr& desc, ValueType type, double value,
               const std::vector<std::string>& label_values, MetricSink& sink) {
  sink.Send(NewConstMetric(desc, type, value, label_values));
}

}  // namespace

Counter::Counter(const Opts& opts) : desc_(DescFor(opts, {})) {}

Counter::Counter(DescPtr desc, std::vector<std::string> label_values)
    : desc_(std::move(desc)), label_values_(std::move(label_values)) {}

void Counter::Add(double delta) {
  if (!(delta >= 0)) return;
  AtomicAdd(value_, delta);
}

void Counter::Describe(DescSink& sink) { sink.Send(desc_); }

void Counter::Collect(MetricSink& sink) {
  SendValue(desc_, ValueType::kCounter, Value(), label_values_, sink);
}

Gauge::Gauge(const Opts& opts) : desc_(DescFor(opts, {})) {}

void Gauge::Add(double delta) { AtomicAdd(value_, delta); }

void Gauge::Describe(DescSink& sink) { sink.Send(desc_); }

void Gauge::Collect(MetricSink& sink) { SendValue(desc_, ValueType::kGauge, Value(), {}, sink); }

CounterVec::CounterVec(const Opts& opts, std::vector<std::string> label_names)
    : desc_(DescFor(opts, std::move(label_names))), detached_(desc_, {}) {}

platform::Result<Counter*> CounterVec::GetMetricWithLabelValues(
    const std::vector<std::string>& label_values) {
  {
    platform::ReaderMutexLock lock(&mu_);
    auto it = children_.find(label_values);
    if (it != children_.end()) return it->second.get();
  }
  // Validate once, when the child is made; later look-ups find it above.
  auto probe = NewConstMetric(desc_, ValueType::kCounter, 0, label_values);
  if (!probe.ok()) return probe.error();
  platform::WriterMutexLock lock(&mu_);
  auto& slot = children_[label_values];
  if (!slot) slot = std::make_unique<Counter>(desc_, label_values);
  return slot.get();
}

Counter& CounterVec::WithLabelValues(const std::vector<std::string>& label_values) {
  auto r = GetMetricWithLabelValues(label_values);
  return r.ok() ? **r : detached_;
}

void CounterVec::Describe(DescSink& sink) { sink.Send(desc_); }

void CounterVec::Collect(MetricSink& sink) {
  platform::ReaderMutexLock lock(&mu_);
  for (const auto& [values, child] : children_) child->Collect(sink);
}

}  // namespace platform::metrics
