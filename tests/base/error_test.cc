#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ErrorTest, WrapKeepsTheCodeAndASuccessStaysOne) {
  const Error deadline(ErrorCode::kDeadlineExceeded, "deadline exceeded while reading");
  // Each Wrap puts its text in front, so the last one applied, "node 1: ", ends up outermost.
  const Error wrapped = deadline.Wrap("scraping status: ").Wrap("node 1: ");
  EXPECT_EQ(wrapped.code(), ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(wrapped.message(), "node 1: scraping status: deadline exceeded while reading");

  const Error success = Error().Wrap("never shown: ");
  EXPECT_TRUE(success.ok());
  EXPECT_EQ(success.code(), ErrorCode::kOk);
  EXPECT_EQ(success.message(), "");

  // A message alone is an error of no particular kind.
  EXPECT_EQ(Error("boom").code(), ErrorCode::kUnknown);
  EXPECT_FALSE(Error("boom").ok());
}

// A deadline and a cancellation are told apart however deeply wrapped: a
// caller that hints at a timeout flag must not do so for a client that left.
TEST(ErrorTest, DeadlineAndCancellationAreKeptApart) {
  struct Case {
    Error err;
    bool deadline;
    bool cancelled;
  } cases[] = {
      {Error(ErrorCode::kDeadlineExceeded, "deadline exceeded"), true, false},
      {Error(ErrorCode::kCancelled, "deadline exceeded (cancelled)"), false, true},
      {Error("read timeout after 1s"), false, false},
      {Error(), false, false},
  };
  for (const Case& c : cases) {
    const Error wrapped = c.err.Wrap("scraping: ");
    EXPECT_EQ(IsDeadlineExceeded(wrapped), c.deadline) << wrapped.message();
    EXPECT_EQ(IsCancelled(wrapped), c.cancelled) << wrapped.message();
  }
}

}  // namespace
}  // namespace platform
