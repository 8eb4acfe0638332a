// Memory of a process whose work is one burst of allocation per metrics
// request: the allocator's settings for it, and the trimmer that gives a
// burst back to the kernel once the process has gone quiet.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <utility>

#include "platform/base/thread_annotations.h"

namespace tarnix {

// Allocator settings for tens of thousands of series, then a body of
// megabytes, per request:
//  - One arena: scrapers run on the threads of a shared pool, and with
//    glibc's default of one arena per thread each arena keeps its own free memory,
//    so a large request left several copies of its peak resident (231 MiB
//    instead of 74 MiB for 80,000 series). The threads mostly wait on the
//    node, so they rarely contend for the one arena's lock.
//  - No mmap below 64 MiB and no trimming below 256 MiB: otherwise the
//    request's multi-megabyte vectors and body go to the kernel and back on
//    every request, and touching them afresh (page faults) cost about two
//    thirds of a large request's CPU. The price, memory once used by a large
//    request staying resident, is paid back by IdleTrimmer once the process
//    has gone quiet.
// Call first thing in main, before any allocation worth keeping.
void TuneAllocator();

// Returns the memory a large request freed to the kernel once the process has
// been quiet (under 30 ms of CPU in each of three 10 s periods): scrapes up to
// 30 s apart keep their pages, and a process left alone after a burst shrinks
// back within 40 s (measured: from 32.5 to 8.3 MiB after 20,000-row requests,
// from 53.7 to 8.6 MiB after a master with 10,000 tables). The bytes in use
// are no sign of quiet: between two requests they are back at their base.
// Runs a thread of its own from construction to destruction.
class IdleTrimmer {
 public:
  // `release_idle`, when set, runs on the trimmer's thread just before each
  // trim: caches that only a burst filled let go of their memory there, so
  // that the trim returns it too.
  explicit IdleTrimmer(std::function<void()> release_idle = nullptr);
  ~IdleTrimmer() EXCLUDES(mu_);
  IdleTrimmer(const IdleTrimmer&) = delete;
  IdleTrimmer& operator=(const IdleTrimmer&) = delete;

 private:
  static constexpr auto kPeriod = std::chrono::seconds(10);
  static constexpr int kQuietPeriods = 3;
  // Per period. The signal watcher's wake-ups alone take about 6 ms of one.
  static constexpr double kQuietCpuSeconds = 0.030;
  static constexpr size_t kMinFree = 4 << 20;        // less is not worth a trim

  void Run() EXCLUDES(mu_);

  const std::function<void()> release_idle_;
  platform::Mutex mu_;
  platform::CondVar wake_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // not joinable when no thread could be had
};

}  // namespace tarnix
