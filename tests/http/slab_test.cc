#include "platform/http/slab.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace platform::http {
namespace {

// Slots never overlap, stay aligned, and keep their bytes while others come
// and go across several blocks; oversized ones come from the heap.
TEST(SlabTest, SlotsAreDisjointAndSurviveChurn) {
  constexpr size_t kSize = 1000;
  Slab slab(kSize);
  std::vector<unsigned char*> live;
  for (int i = 0; i < 300; ++i) {  // several 64 KiB blocks
    auto* p = static_cast<unsigned char*>(slab.Allocate(kSize));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    std::memset(p, i & 0xff, kSize);
    live.push_back(p);
  }
  // Every other one back, then as many again.
  for (size_t i = 0; i < live.size(); i += 2) slab.Free(live[i], kSize);
  for (size_t i = 0; i < live.size(); i += 2) {
    live[i] = static_cast<unsigned char*>(slab.Allocate(kSize));
    std::memset(live[i], static_cast<int>(i & 0xff), kSize);
  }
  std::set<unsigned char*> distinct(live.begin(), live.end());
  EXPECT_EQ(distinct.size(), live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    for (size_t k = 0; k < kSize; k += 97) ASSERT_EQ(live[i][k], i & 0xff) << i;
  }
  void* big = slab.Allocate(kSize + 1);
  std::memset(big, 1, kSize + 1);
  slab.Free(big, kSize + 1);
  for (unsigned char* p : live) slab.Free(p, kSize);
}

TEST(SlabTest, SharedObjectsOutliveTheirSlabsOwner) {
  struct Obj {
    int value[50];
  };
  auto slab = std::make_shared<Slab>(sizeof(Obj) + 64);
  auto obj = std::allocate_shared<Obj>(SlabAllocator<Obj>(slab));
  slab.reset();  // the object's control block keeps the slab
  obj->value[49] = 7;
  EXPECT_EQ(obj->value[49], 7);
  obj.reset();
}

}  // namespace
}  // namespace platform::http
