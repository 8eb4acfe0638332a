#include "tarnix_exporter/memory.h"

#include <malloc.h>

#include <ctime>
#include <utility>

#include "platform/base/allocator.h"
#include "platform/base/thread.h"
#include "platform/log/log.h"

namespace tarnix {
namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

void TuneAllocator() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

IdleTrimmer::IdleTrimmer(std::function<void()> release_idle) : release_idle_(std::move(release_idle)) {
  platform::Result<std::thread> thread = platform::StartWorkerThread("trim", [this] { Run(); });
  if (!thread.ok()) {
    // Only the memory use after a burst suffers: serving goes on.
    LOG_WARN("Memory freed after large requests stays with the process: cannot start its trimming thread: " +
             thread.error().message());
    return;
  }
  thread_ = std::move(*thread);
}

IdleTrimmer::~IdleTrimmer() {
  {
    platform::MutexLock lock(&mu_);
    stop_ = true;
  }
  wake_.Signal();
  if (thread_.joinable()) thread_.join();
}

void IdleTrimmer::Run() {
  double last_cpu = CpuSeconds();
  int quiet = 0;
  bool trimmed = false;
  platform::MutexLock lock(&mu_);
  while (!wake_.WaitFor(&mu_, kPeriod, [this] {
    mu_.AssertHeld();
    return stop_;
  })) {
    const double cpu = CpuSeconds();
    if (cpu - last_cpu < kQuietCpuSeconds) {
      ++quiet;
    } else {
      quiet = 0;
      trimmed = false;
    }
    last_cpu = cpu;
    if (quiet >= kQuietPeriods && !trimmed) {
      if (release_idle_) release_idle_();
      if (platform::AllocatorFigures().fordblks >= kMinFree) malloc_trim(0);
      trimmed = true;
    }
  }
}

}  // namespace tarnix
