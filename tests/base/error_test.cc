/*
 * Checks that wrapping an Error adds context to its message without changing its code, and leaves
 * a success untouched.
 */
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

}  // namespace
}  // namespace platform
