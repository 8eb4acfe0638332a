#include "isaprobe/probe.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "lockfree/atomic.h"

namespace isaprobe {

namespace {

// glibc's cpu_set_t is the same 1024-bit array; copy through it rather than
// cast so the kernel sees exactly our 128 bytes.
static_assert(sizeof(cpu_set_t) == kCpuSetBytes, "cpu_set_t is expected to hold 1024 CPUs");

int SystemGet(pid_t pid, size_t size, CpuSet* mask) {
  cpu_set_t raw;
  std::memset(&raw, 0, sizeof(raw));
  int status = sched_getaffinity(pid, size, &raw);
  if (status == 0) std::memcpy(mask->words, &raw, sizeof(raw));
  return status;
}

int SystemSet(pid_t pid, size_t size, const CpuSet* mask) {
  cpu_set_t raw;
  std::memcpy(&raw, mask->words, sizeof(raw));
  return sched_setaffinity(pid, size, &raw);
}

void ExitOne(int) { _exit(1); }

}  // namespace

Affinity SystemAffinity() { return Affinity{&SystemGet, &SystemSet}; }

int TestCpu(int id, const Affinity& affinity) {
  CpuSet only;
  only.Set(id);
  int status = affinity.set(0, kCpuSetBytes, &only);
  if (status != 0) return status;

  lockfree::Atomic128 destination{0, 0};
  lockfree::Atomic128 expected{0, 0};
  lockfree::Atomic128 replacement{0, 0};
  // The outcome is always a swap of zeros for zeros; what counts is that the
  // instruction ran on this CPU without faulting.
  [[maybe_unused]] bool swapped =
      lockfree::CompareExchange128(&destination, &expected, &replacement);
  return 0;
}

int TestAllCpus(const CpuSet& cpus, const Affinity& affinity) {
  for (int cpu = 0; cpu < kMaxCpus; ++cpu) {
    if (!cpus.Has(cpu)) continue;
    int status = TestCpu(cpu, affinity);
    if (status != 0) return status;
  }
  return 0;
}

bool CheckIntrinsics(const Affinity& affinity) {
  CpuSet original;
  if (affinity.get(0, kCpuSetBytes, &original) != 0) return false;

  if (TestAllCpus(original, affinity) != 0) {
    // Already failing; the restore is best effort.
    (void)affinity.set(0, kCpuSetBytes, &original);
    return false;
  }
  return affinity.set(0, kCpuSetBytes, &original) == 0;
}

void ExitOnIllegalInstruction() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = &ExitOne;
  sigemptyset(&action.sa_mask);
  sigaction(SIGILL, &action, nullptr);
}

}  // namespace isaprobe
