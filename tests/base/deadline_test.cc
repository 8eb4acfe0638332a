/*
 * Checks Deadline's behaviour when unset, past and future, and how Earlier combines two of them.
 */
#include "platform/base/deadline.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTest, UnsetNeverExpires) {
  Deadline d;
  EXPECT_FALSE(d.is_set());
  EXPECT_FALSE(d.expired());
  // For poll, -1 means wait without limit, whereas the 0 of a past deadline means do not wait.
  EXPECT_EQ(d.PollTimeoutMs(), -1);
  EXPECT_EQ(d.remaining(), Deadline::Clock::duration::max());
}

TEST(DeadlineTest, PastAndFuture) {
  Deadline past = Deadline::After(-1s);
  EXPECT_TRUE(past.expired());
  EXPECT_EQ(past.PollTimeoutMs(), 0);
  Deadline future = Deadline::After(1h);
  EXPECT_FALSE(future.expired());
  // An hour is 3600000 ms; the bound leaves a second for the time that passes between the two
  // calls.
  EXPECT_GT(future.PollTimeoutMs(), 3599 * 1000);
}

TEST(DeadlineTest, EarlierIgnoresUnset) {
  Deadline none;
  Deadline soon = Deadline::After(1s);
  Deadline later = Deadline::After(1h);
  EXPECT_EQ(none.Earlier(soon).when(), soon.when());
  EXPECT_EQ(soon.Earlier(none).when(), soon.when());
  EXPECT_EQ(later.Earlier(soon).when(), soon.when());
  EXPECT_FALSE(none.Earlier(none).is_set());
}

}  // namespace
}  // namespace platform
