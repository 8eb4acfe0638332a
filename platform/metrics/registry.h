// Registry, Gatherer and Gatherers: where collectors are kept, and how their
// series become sorted, checked metric families.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"
#include "platform/metrics/collector.h"
#include "platform/metrics/model.h"

namespace platform::metrics {

// The outcome of a gather: every family that could be formed, and every
// problem found. Families are sorted by name, series by label values.
struct GatherResult {
  std::vector<MetricFamily> families;
  std::vector<platform::Error> errors;
  // Set by a gather that gives its families strictly by name (a Registry's),
  // so that a merge need not compare them to learn it; false says nothing.
  bool sorted_by_name = false;

  bool ok() const { return errors.empty(); }
  // JoinErrors(errors).
  platform::Error error() const;
};

// Success for no errors, the error itself for one, and otherwise one error
// that counts them and lists each on a line of its own.
platform::Error JoinErrors(const std::vector<platform::Error>& errors);

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual GatherResult Gather() = 0;
};

// A set of collectors. Registering checks their descriptions against each
// other; gathering checks the series they send:
//  - series of one name must come with the same type, help and label names;
//  - no two series may have the same name and label values;
//  - a series made from an invalid Desc, or sent as a failed Result, is an
//    error.
// Series whose descriptions were never announced are accepted. All
// operations are safe to call from any number of threads at once.
class Registry : public Gatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Fails when a description is invalid, when one of `collector`'s
  // descriptions repeats another of its own or one already registered (same
  // name and constant label values), or when descriptions of one name differ
  // in help or label names. A collector whose descriptions are exactly those
  // of a registered one (or that is itself registered) is refused as a
  // duplicate registration.
  platform::Error Register(std::shared_ptr<Collector> collector) EXCLUDES(mu_);

  // As Register, but when a collector with exactly the same descriptions is
  // already registered, returns that one (and registers nothing), so the
  // caller can use it instead. Returns `collector` when it was registered.
  platform::Result<std::shared_ptr<Collector>> RegisterOrExisting(
      std::shared_ptr<Collector> collector) EXCLUDES(mu_);

  // Removes a registered collector; false when it was not registered.
  bool Unregister(const std::shared_ptr<Collector>& collector) EXCLUDES(mu_);

  // Collects outside the lock: a slow collector does not hold up Register.
  GatherResult Gather() override EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<std::string> desc_ids;  // sorted; empty for unchecked
    std::vector<DescPtr> descs;
  };
  platform::Result<std::shared_ptr<Collector>> Add(std::shared_ptr<Collector> collector,
                                                   bool reuse_existing) EXCLUDES(mu_);

  Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::set<std::string> desc_ids_ GUARDED_BY(mu_);                 // Desc::id of every registered desc
  std::map<std::string, std::string> dimensions_ GUARDED_BY(mu_);  // fq name -> Desc::dimensions
};

// The merged families of several gathers, in name order, each left in the
// vector its own gather made: an encoder that writes them in turn has no
// need of one vector of all, and moving a node's 20,000 families past the
// process metrics into one was a tenth of the gather.
class MergedGather {
 public:
  // The families in name order; `each(MetricFamily&)` is called once for
  // each and may change or empty it. Stops at, and returns, the first error
  // `each` returns.
  template <typename Each>
  platform::Error ForEach(const Each& each) {
    for (const Run& run : runs_) {
      for (uint32_t i = run.begin; i < run.end; ++i) {
        if (Error e = each(parts_[run.part].families[i]); !e.ok()) return e;
      }
    }
    return Error();
  }
  size_t size() const { return size_; }
  const std::vector<platform::Error>& errors() const { return errors_; }
  bool ok() const { return errors_.empty(); }
  // JoinErrors(errors()).
  platform::Error error() const;

  // Families [begin, end) of one gather's, in this order in the merge.
  struct Run {
    uint32_t part;
    uint32_t begin;
    uint32_t end;
  };

 private:
  friend class Gatherers;
  std::vector<GatherResult> parts_;
  std::vector<Run> runs_;
  size_t size_ = 0;
  std::vector<platform::Error> errors_;
};

// Gathers several gatherers, in order, and merges their families. Each error
// of gatherer i is prefixed "[from Gatherer #i] " (1-based). Families of one
// name from different gatherers must agree on type and help, and their series
// must not repeat each other. The gatherers are not owned and must outlive
// this object. Gather is as thread-safe as the gatherers it holds.
class Gatherers : public Gatherer {
 public:
  explicit Gatherers(std::vector<Gatherer*> gatherers) : gatherers_(std::move(gatherers)) {}
  GatherResult Gather() override;
  // The same families and errors as Gather, in place (see MergedGather).
  MergedGather GatherMerged();

 private:
  std::vector<Gatherer*> gatherers_;
};

// The process-wide registry. Made on first use, holding the process metrics
// and the run-time metrics of process_collector.h.
Registry& DefaultRegistry();

}  // namespace platform::metrics
