// Counter, Gauge and CounterVec: the collectors that hold their own values.
// All updates are atomic; updates and gathers may run on any threads at once.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/desc.h"

namespace platform::metrics {

// How a metric is named: BuildFqName(name_space, subsystem, name).
struct Opts {
  std::string name_space;
  std::string subsystem;
  std::string name;
  std::string help;
  std::map<std::string, std::string> const_labels;
};

// A value that only goes up.
class Counter : public Collector {
 public:
  explicit Counter(const Opts& opts);
  // A child of a vector: `desc` has variable labels, set to `label_values`.
  Counter(DescPtr desc, std::vector<std::string> label_values);

  void Inc() { Add(1); }
  // A negative `delta` is ignored: a counter never goes down.
  void Add(double delta);
  double Value() const { return value_.load(std::memory_order_relaxed); }

  const DescPtr& desc() const { return desc_; }
  void Describe(DescSink& sink) override;
  void Collect(MetricSink& sink) override;

 private:
  DescPtr desc_;
  std::vector<std::string> label_values_;
  std::atomic<double> value_{0};
};

// A value that goes up and down.
class Gauge : public Collector {
 public:
  explicit Gauge(const Opts& opts);

  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Add(double delta);
  void Sub(double delta) { Add(-delta); }
  void Inc() { Add(1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

  const DescPtr& desc() const { return desc_; }
  void Describe(DescSink& sink) override;
  void Collect(MetricSink& sink) override;

 private:
  DescPtr desc_;
  std::atomic<double> value_{0};
};

// Counters that share a name and differ by the values of `label_names`.
// Safe for concurrent use: children are looked up under a reader's hold and
// made under a writer's; a child, once made, is updated without the lock.
class CounterVec : public Collector {
 public:
  CounterVec(const Opts& opts, std::vector<std::string> label_names);

  // The child for `label_values` (one per label name, in order), made at 0 on
  // first use. The reference stays valid as long as the vector. When the
  // count of values is wrong or a value is not UTF-8, a detached counter that
  // is never collected is returned, so the caller's update is dropped.
  Counter& WithLabelValues(const std::vector<std::string>& label_values);
  // As WithLabelValues, but says why the values do not fit.
  platform::Result<Counter*> GetMetricWithLabelValues(const std::vector<std::string>& label_values);

  const DescPtr& desc() const { return desc_; }
  // Announces the one description of every child.
  void Describe(DescSink& sink) override;
  // Sends every child that exists.
  void Collect(MetricSink& sink) override;

 private:
  // Constant after construction (the detached counter is atomic itself).
  const DescPtr desc_;
  Counter detached_;

  // Guarded by mu_: the map; a child it holds never moves or goes away.
  platform::SharedMutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Counter>> children_ GUARDED_BY(mu_);
};

}  // namespace platform::metrics
