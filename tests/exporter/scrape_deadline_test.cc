// The deadline a scrape request gets from its header and the flags.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tarnix_exporter/handlers/scrape.h"

namespace {

using std::chrono::milliseconds;
using tarnix::handlers::ScrapeDeadline;
using tarnix::handlers::RequestTimeouts;

TEST(ScrapeDeadlineTest, HeaderMinusOffsetElseTheFlag) {
  struct Case {
    std::optional<const char*> header;
    milliseconds flag;
    std::optional<milliseconds> expected;  // nullopt: no deadline
  } cases[] = {
      {"2", milliseconds(0), milliseconds(1750)},
      {"0.5", milliseconds(10000), milliseconds(250)},  // the header wins over the flag
      {"10", milliseconds(0), milliseconds(9750)},
      {std::nullopt, milliseconds(0), std::nullopt},
      {std::nullopt, milliseconds(3000), milliseconds(3000)},
      // Not a positive number of seconds: ignored, so the flag applies.
      {"0", milliseconds(0), std::nullopt},
      {"-5", milliseconds(3000), milliseconds(3000)},
      {"abc", milliseconds(0), std::nullopt},
      {"2s", milliseconds(0), std::nullopt},
      {"nan", milliseconds(0), std::nullopt},
      {"inf", milliseconds(3000), milliseconds(3000)},
      {"", milliseconds(0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header.value_or("(none)")) + " / " + std::to_string(c.flag.count()));
    platform::http::Request r;
    if (c.header) r.headers.push_back({"X-Prometheus-Scrape-Timeout-Seconds", *c.header});
    const auto before = platform::Deadline::Clock::now();
    const platform::Deadline d = ScrapeDeadline(r, RequestTimeouts{c.flag, milliseconds(250)});
    const auto after = platform::Deadline::Clock::now();
    ASSERT_EQ(d.is_set(), c.expected.has_value());
    if (!c.expected) continue;
    EXPECT_GE(d.when(), before + *c.expected);
    EXPECT_LE(d.when(), after + *c.expected);
  }
}

}  // namespace
