#include "tarnix_exporter/sampler/mark_store.h"

#include <utility>

#include "platform/base/no_destructor.h"

namespace tarnix::sampler {
namespace {

class ClusterIdStore {
 public:
  // Returns a copy made under the lock, so a later Set cannot change the caller's text.
  std::string Get() const EXCLUDES(mu_) {
    platform::MutexLock lock(&mu_);
    return id_;
  }
  void Set(std::string id) EXCLUDES(mu_) {
    platform::MutexLock lock(&mu_);
    id_ = std::move(id);
  }

 private:
  mutable platform::Mutex mu_;
  std::string id_ GUARDED_BY(mu_);
};

ClusterIdStore& ClusterIds() {
  static platform::NoDestructor<ClusterIdStore> store;  // used until exit
  return *store;
}

}  // namespace

uint64_t ProgressMark::Get() const {
  platform::MutexLock lock(&mu_);
  return value_;
}

void ProgressMark::Raise(uint64_t value) {
  platform::MutexLock lock(&mu_);
  // Comparison and store share one lock: after Raise(900), a late Raise(700) leaves 900.
  if (value > value_) value_ = value;
}

void ProgressMark::Reset() {
  platform::MutexLock lock(&mu_);
  value_ = 0;
}

ProgressMark& EventTimeMark() {
  static platform::NoDestructor<ProgressMark> mark;  // used until exit
  return *mark;
}

ProgressMark& BatchIdMark() {
  static platform::NoDestructor<ProgressMark> mark;  // used until exit
  return *mark;
}

uint64_t LastEventTime() { return EventTimeMark().Get(); }
uint64_t LastBatchId() { return BatchIdMark().Get(); }

std::string ClusterId() { return ClusterIds().Get(); }
void SetClusterId(std::string id) { ClusterIds().Set(std::move(id)); }

// The three resets are separate steps, so a concurrent reader could see only some of them done.
void ResetStateForTesting() {
  EventTimeMark().Reset();
  BatchIdMark().Reset();
  ClusterIds().Set("");
}

}  // namespace tarnix::sampler
