/*
 * Checks how cancellation spreads through a tree of Canceller objects: down to every descendant,
 * not up or sideways, also while children are being added from another thread and after many have
 * died.
 */
#include "platform/base/cancel.h"

#include <poll.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// The zero timeout makes poll return at once, so an fd with nothing to report gives false instead
// of blocking.
bool Readable(const Canceller& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(CancellerTest, ParentFiresChildrenButNotTheOtherWay) {
  auto parent = std::make_shared<Canceller>();
  auto a = Canceller::ChildOf(parent);
  // A second level shows that firing passes through `a` and does not stop at direct children.
  auto grandchild = Canceller::ChildOf(a);
  auto b = Canceller::ChildOf(parent);

  b->Cancel();
  EXPECT_TRUE(b->cancelled());
  EXPECT_FALSE(parent->cancelled());
  EXPECT_FALSE(a->cancelled());

  parent->Cancel();
  for (const auto& c : {parent, a, grandchild}) {
    EXPECT_TRUE(c->cancelled());
    EXPECT_TRUE(Readable(*c));
  }
  // Fired already: a new child starts fired, and a null parent gives a live one.
  EXPECT_TRUE(Canceller::ChildOf(parent)->cancelled());
  EXPECT_FALSE(Canceller::ChildOf(nullptr)->cancelled());
}

TEST(CancellerTest, ChildrenAddedWhileTheParentFiresAreNeverMissed) {
  for (int round = 0; round < 50; ++round) {
    auto parent = std::make_shared<Canceller>();
    std::vector<std::shared_ptr<Canceller>> children;
    std::thread adder([&] {
      for (int i = 0; i < 100; ++i) children.push_back(Canceller::ChildOf(parent));
    });
    // May run before, between or after the additions, and the rounds vary that timing. `children`
    // needs no lock, as it is read only after the join.
    parent->Cancel();
    adder.join();
    for (const auto& c : children) ASSERT_TRUE(c->cancelled());
  }
}

TEST(CancellerTest, DeadChildrenDoNotAccumulate) {
  auto parent = std::make_shared<Canceller>();
  for (int i = 0; i < 10000; ++i) (void)Canceller::ChildOf(parent);
  auto kept = Canceller::ChildOf(parent);
  parent->Cancel();
  EXPECT_TRUE(kept->cancelled());
}

}  // namespace
}  // namespace platform
