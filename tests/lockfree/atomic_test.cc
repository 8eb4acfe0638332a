#include "lockfree/atomic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace lockfree {
namespace {

bool Equal(const Atomic128& a, const Atomic128& b) { return a.low == b.low && a.high == b.high; }

TEST(Atomic128, LayoutAndAlignment) {
  static_assert(offsetof(Atomic128, low) == 0 && offsetof(Atomic128, high) == 8);
  EXPECT_EQ(alignof(Atomic128), 16u);

  // Where the instruction would fault: stack, arrays, and the heap.
  Atomic128 local[3];
  auto heap = std::make_unique<Atomic128[]>(3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&local[i]) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&heap[i]) % 16, 0u);
  }
}

TEST(CompareExchange128, SwapsOnlyWhenBothWordsMatch) {
  struct Case {
    const char* name;
    Atomic128 initial;
    Atomic128 compare;
    bool swapped;
  };
  const Atomic128 exchange{0x1111222233334444u, 0x5555666677778888u};
  const Case cases[] = {
      {"both match", {1, 2}, {1, 2}, true},
      {"zeros", {0, 0}, {0, 0}, true},
      {"low differs", {1, 2}, {9, 2}, false},
      {"high differs", {1, 2}, {1, 9}, false},
      {"words swapped", {1, 2}, {2, 1}, false},
      {"top bits", {~0ull, ~0ull}, {~0ull, ~0ull >> 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Atomic128 dest = c.initial;
    const Atomic128 compare = c.compare;
    EXPECT_EQ(CompareExchange128(&dest, &compare, &exchange), c.swapped);
    EXPECT_TRUE(Equal(dest, c.swapped ? exchange : c.initial));
    EXPECT_TRUE(Equal(compare, c.compare)) << "compare is read-only";
    EXPECT_TRUE(Equal(exchange, Atomic128{0x1111222233334444u, 0x5555666677778888u}));
  }
}

TEST(CompareExchange128, ObserveReportsTheValueFound) {
  Atomic128 dest{7, 8};
  const Atomic128 exchange{10, 20};

  Atomic128 expected{7, 9};
  EXPECT_FALSE(CompareExchange128Observe(&dest, &expected, &exchange));
  EXPECT_TRUE(Equal(expected, Atomic128{7, 8}));
  EXPECT_TRUE(Equal(dest, Atomic128{7, 8}));

  // The observed value is what a retry needs.
  EXPECT_TRUE(CompareExchange128Observe(&dest, &expected, &exchange));
  EXPECT_TRUE(Equal(expected, Atomic128{7, 8}));
  EXPECT_TRUE(Equal(dest, exchange));
}

TEST(Load128, ReturnsValueAndLeavesItAlone) {
  const Atomic128 values[] = {{0, 0}, {5, 0}, {0, 5}, {~0ull, 1}};
  for (const Atomic128& v : values) {
    Atomic128 a = v;
    EXPECT_TRUE(Equal(Load128(&a), v));
    EXPECT_TRUE(Equal(a, v));
  }
}

// A 128-bit counter whose Low word carries into High: a torn read or a lost
// update shows up as a wrong final total.
TEST(CompareExchange128, ConcurrentCounterLosesNoIncrement) {
  constexpr int kThreads = 4;
  constexpr int kIncrements = 100000;
  // Start just below the carry so the carry is crossed many times over.
  const uint64_t start = ~uint64_t{0} - kThreads * kIncrements / 2;
  Atomic128 counter{start, 0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter] {
      Atomic128 seen = Load128(&counter);
      for (int i = 0; i < kIncrements; ++i) {
        Atomic128 next;
        do {
          next.low = seen.low + 1;
          next.high = seen.high + (next.low == 0 ? 1 : 0);
        } while (!CompareExchange128Observe(&counter, &seen, &next));
        seen = next;
      }
    });
  }
  for (std::thread& t : threads) t.join();

  const uint64_t total = uint64_t{kThreads} * kIncrements;
  Atomic128 final_value = Load128(&counter);
  EXPECT_EQ(final_value.high, 1u);
  EXPECT_EQ(final_value.low, start + total);  // wraps past zero exactly once
}

// Plain data published through a compare-and-swap must be visible to the
// thread that sees the new value; under the thread sanitizer this also
// checks that the publication counts as synchronisation.
TEST(CompareExchange128, PublishesPlainWrites) {
  Atomic128 flag{0, 0};
  int payload = 0;
  std::thread writer([&] {
    payload = 42;
    const Atomic128 unset{0, 0};
    const Atomic128 set{1, 0};
    ASSERT_TRUE(CompareExchange128(&flag, &unset, &set));
  });
  // Bounded wait: the writer needs microseconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool seen = false;
  int observed_payload = 0;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    seen = Load128(&flag).low == 1;
    // Read before join, so only the compare-and-swap orders it.
    if (seen) observed_payload = payload;
    else std::this_thread::yield();
  }
  writer.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(observed_payload, 42);
}

}  // namespace
}  // namespace lockfree
