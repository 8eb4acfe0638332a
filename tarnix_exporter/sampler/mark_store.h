// What the samplers keep between requests: two progress marks and the last
// cluster id read. Each is process-wide, starts at zero or empty and lives
// until the process ends; every operation is safe from several threads.
//
// A progress mark lets a sampler send each row once; how it moves is the
// sample-after-mark algorithm in after_mark.h.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/thread_annotations.h"

namespace tarnix::sampler {

// One progress mark. Raise never lowers it, and a raise can never lose a
// larger concurrent one.
class ProgressMark {
 public:
  uint64_t Get() const EXCLUDES(mu_);
  void Raise(uint64_t value) EXCLUDES(mu_);
  // Back to zero; for tests.
  void Reset() EXCLUDES(mu_);

 private:
  mutable platform::Mutex mu_;
  uint64_t value_ GUARDED_BY(mu_) = 0;
};

// The newest event second sent (events sampler) and the highest batch id
// sent (pipeline-batch sampler).
ProgressMark& EventTimeMark();
ProgressMark& BatchIdMark();

uint64_t LastEventTime();
uint64_t LastBatchId();

// The cluster id last read from the node; "" until one was.
std::string ClusterId();
void SetClusterId(std::string id);

// Starts the marks and the cluster id over; for tests.
void ResetStateForTesting();

}  // namespace tarnix::sampler
