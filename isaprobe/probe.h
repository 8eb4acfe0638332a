// The CPU check behind the isaprobe program: does every CPU this process may
// run on execute the locked 16-byte compare-and-swap that lockfree::Atomic128
// depends on? The answer is a status, nothing is printed.
//
// Single-threaded: the probe moves the calling thread from CPU to CPU by
// changing the process's affinity, and relies on the kernel migrating the
// thread before the affinity call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace isaprobe {

// The kernel's affinity mask in its fixed 1024-bit form: CPU n is bit n % 64
// of words[n / 64]. Passed to the kernel as 128 bytes.
constexpr int kMaxCpus = 1024;
constexpr int kCpuSetWords = kMaxCpus / 64;
constexpr size_t kCpuSetBytes = kCpuSetWords * sizeof(uint64_t);

struct CpuSet {
  uint64_t words[kCpuSetWords] = {};

  // `cpu` must be in [0, kMaxCpus).
  void Set(int cpu) { words[cpu / 64] |= uint64_t{1} << (cpu % 64); }
  bool Has(int cpu) const { return (words[cpu / 64] >> (cpu % 64)) & 1; }
};

static_assert(sizeof(CpuSet) == kCpuSetBytes, "the mask is handed to the kernel as 128 bytes");

// The two affinity calls the probe makes, as a seam for tests. Each returns
// 0 on success and anything else on failure; `pid` 0 is the caller, `size`
// is always kCpuSetBytes.
struct Affinity {
  int (*get)(pid_t pid, size_t size, CpuSet* mask);
  int (*set)(pid_t pid, size_t size, const CpuSet* mask);
};

// The real sched_getaffinity / sched_setaffinity.
Affinity SystemAffinity();

// Pins the calling thread to CPU `id` alone and, if that worked, executes the
// 16-byte compare-and-swap there once. Returns the pinning call's status;
// on failure the instruction is not tried. `id` must be in [0, kMaxCpus).
int TestCpu(int id, const Affinity& affinity = SystemAffinity());

// Runs TestCpu for each CPU in `cpus`, in increasing CPU number, and stops at
// the first failure. Returns 0 when all succeeded, else that first non-zero
// status. Leaves the affinity pinned to the last CPU tried.
int TestAllCpus(const CpuSet& cpus, const Affinity& affinity = SystemAffinity());

// The whole check: reads the affinity mask, probes every CPU in it, and
// restores the mask it read. Returns true only when every CPU ran the
// instruction and the restore succeeded. If the first read fails nothing is
// changed; otherwise the mask is restored on every path.
bool CheckIntrinsics(const Affinity& affinity = SystemAffinity());

// Makes an illegal-instruction fault end the process with exit status 1
// instead of a crash signal, so a CPU without the instruction reads as a
// plain "no".
void ExitOnIllegalInstruction();

}  // namespace isaprobe
