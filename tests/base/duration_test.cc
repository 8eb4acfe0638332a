/*
 * Checks that duration text parses to exact milliseconds, that malformed or overflowing text is
 * refused, and that formatted values parse back to themselves.
 */
#include "platform/base/duration.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using std::chrono::milliseconds;

// Units add up: 1h30m is 3600000 + 1800000 ms, and a year counts as 365 days. Zero alone may go
// without a unit.
TEST(DurationTest, ParsesPrometheusDurations) {
  struct Case {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"0", 0},           {"0s", 0},           {"250ms", 250},        {"10s", 10000},
      {"5m", 300000},     {"1h30m", 5400000},  {"2d", 172800000},     {"1w", 604800000},
      {"1y", 31536000000}, {"1m30s250ms", 90250},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ms) << c.text;
  }
}

// Units must run from large to small without repeats, hence 1s1m and 1s1s fail. The last number
// fits in 64 bits, but times 86400 it overflows even as seconds.
TEST(DurationTest, RejectsMalformedText) {
  for (const char* text : {"", "10", "s", "1.5s", "-1s", "10 s", "1s1m", "1s1s", "1x", "ms10",
                           "99999999999999999999s", "106751991167301d"}) {
    auto d = ParseDuration(text);
    EXPECT_FALSE(d.ok()) << text;
  }
  EXPECT_EQ(ParseDuration("10").error().message(), "not a valid duration string: \"10\"");
}

TEST(DurationTest, FormatReadsBack) {
  for (int64_t ms : {0LL, 1LL, 250LL, 1000LL, 90250LL, 300000LL, 5400000LL, 604800000LL + 1}) {
    std::string text = FormatDuration(milliseconds(ms));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(back->count(), ms) << text;
  }
  EXPECT_EQ(FormatDuration(milliseconds(90000)), "1m30s");
  EXPECT_EQ(FormatDuration(milliseconds(0)), "0s");
}

}  // namespace
}  // namespace platform
