// Atomic128: a 16-byte value updated as a whole by the CPU's locked 16-byte
// compare-and-swap (lock cmpxchg16b). Lock-free code that needs two words
// changed together (a pointer and its version counter, say) builds on it.
//
// Requirements a caller must meet:
//  - x86-64 with the 16-byte compare-and-swap on every CPU the process may
//    run on (the isaprobe program checks exactly that). A CPU without it
//    raises SIGILL on the first use.
//  - Every Atomic128 that is operated on lies on a 16-byte boundary; the
//    instruction faults (SIGSEGV/SIGBUS) otherwise. The type's alignas(16)
//    gives this for objects, arrays and operator new; memory obtained from
//    a plain malloc-style buffer must be aligned by the caller.
//  - Reads and writes of an Atomic128 that other threads may touch at the
//    same time go through the functions below, never through plain access.
//
// Memory ordering: every function below executes one locked instruction,
// which on x86-64 is a full barrier; together they are sequentially
// consistent with each other and with std::atomic's seq_cst operations.
// Each also tells the compiler that memory may change ("memory" clobber),
// so no load or store is moved across it.
#pragma once

#include <cstdint>

#if !defined(__x86_64__) || !defined(__GNUC__)
#error "lockfree/atomic.h needs x86-64 and a GCC-compatible compiler (inline asm, cmpxchg16b)"
#endif

// The sanitizer does not see inside inline asm, so tell it that each
// operation is an acquire and a release on the destination's address;
// otherwise data published through an Atomic128 would look like a race.
#if defined(__SANITIZE_THREAD__)
#define LOCKFREE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LOCKFREE_TSAN 1
#endif
#endif
#if defined(LOCKFREE_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace lockfree {

struct alignas(16) Atomic128 {
  uint64_t low;
  uint64_t high;
};

static_assert(sizeof(Atomic128) == 16, "Atomic128 must be exactly 16 bytes");
static_assert(alignof(Atomic128) == 16, "Atomic128 must be 16-byte aligned");

namespace detail {

inline __attribute__((always_inline)) void BeforeLocked(Atomic128* dest) {
#if defined(LOCKFREE_TSAN)
  __tsan_release(dest);
#else
  (void)dest;
#endif
}

inline __attribute__((always_inline)) void AfterLocked(Atomic128* dest) {
#if defined(LOCKFREE_TSAN)
  __tsan_acquire(dest);
#else
  (void)dest;
#endif
}

}  // namespace detail

// If *dest equals *compare, replaces *dest with *exchange and returns true;
// otherwise leaves *dest as it was and returns false. Both words are
// compared and written as one indivisible step.
//
// `compare` and `exchange` are only read: a failed call does NOT report the
// value it found (use CompareExchange128Observe for that). They may point
// anywhere readable; only `dest` must be 16-byte aligned.
inline __attribute__((always_inline)) bool CompareExchange128(Atomic128* dest,
                                                              const Atomic128* compare,
                                                              const Atomic128* exchange) {
  uint64_t compare_high = compare->high;
  uint64_t compare_low = compare->low;
  bool swapped;
  detail::BeforeLocked(dest);
  __asm__ __volatile__("lock cmpxchg16b %1"
                       : "=@ccz"(swapped), "+m"(*dest), "+a"(compare_low), "+d"(compare_high)
                       : "b"(exchange->low), "c"(exchange->high)
                       : "memory");
  detail::AfterLocked(dest);
  return swapped;
}

// Like CompareExchange128, but on failure stores the value found in *dest
// into *expected, so a retry loop needs no separate load. On success
// *expected is left equal to the value that was replaced (unchanged).
inline __attribute__((always_inline)) bool CompareExchange128Observe(Atomic128* dest,
                                                                     Atomic128* expected,
                                                                     const Atomic128* exchange) {
  uint64_t low = expected->low;
  uint64_t high = expected->high;
  bool swapped;
  detail::BeforeLocked(dest);
  __asm__ __volatile__("lock cmpxchg16b %1"
                       : "=@ccz"(swapped), "+m"(*dest), "+a"(low), "+d"(high)
                       : "b"(exchange->low), "c"(exchange->high)
                       : "memory");
  detail::AfterLocked(dest);
  expected->low = low;
  expected->high = high;
  return swapped;
}

// Returns the value of *src as one indivisible 16-byte read.
//
// There is no plain 16-byte atomic load on x86-64, so this is a
// compare-and-swap of zero against zero: it never changes the value, but it
// is a locked write cycle. `src` must therefore be writable memory (not
// read-only mappings), and concurrent readers contend for the cache line
// like writers do.
inline __attribute__((always_inline)) Atomic128 Load128(Atomic128* src) {
  Atomic128 observed{0, 0};
  const Atomic128 zero{0, 0};
  CompareExchange128Observe(src, &observed, &zero);
  return observed;
}

}  // namespace lockfree
