#include "platform/base/strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
  struct Case {
    std::string_view in, lower;
  };
  const Case cases[] = {
      {"", ""},
      {"GET", "get"},
      {"Text/Plain; Charset=UTF-8", "text/plain; charset=utf-8"},
      {"a-Z_0@[`{", "a-z_0@[`{"},     // neighbours of the letter ranges stay
      {"\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4"},  // Ää: bytes >= 0x80 are not letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_TRUE(EqualFold(c.in, c.lower)) << c.in;
  }
  EXPECT_FALSE(EqualFold("close", "clos"));
  EXPECT_FALSE(EqualFold("@", "`"));  // 0x40 and 0x60 differ by the case bit, yet are no letters
  EXPECT_FALSE(EqualFold("\xc3\x84", "\xc3\xa4"));
}

TEST(PercentDecoding, PathAndQueryForms) {
  struct Case {
    std::string_view in;
    std::optional<std::string> path, query;  // nullopt: rejected
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a+b", "a+b", "a b"},
      {"%2B%20", "+ ", "+ "},
      {"%41%6a%6A", "Ajj", "Ajj"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"%", std::nullopt, std::nullopt},
      {"ab%4", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"%4g", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(PercentDecode(c.in, &out), c.path.has_value()) << c.in;
    if (c.path) {
      EXPECT_EQ(out, *c.path) << c.in;
    }
    EXPECT_EQ(QueryUnescape(c.in, &out), c.query.has_value()) << c.in;
    if (c.query) {
      EXPECT_EQ(out, *c.query) << c.in;
    }
  }
}

TEST(Quoting, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string_view in, quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},            // valid UTF-8 stays
      {"\xc2\x85\xc2\xad\xe2\x80\xa8\xef\xbb\xbf", R"("\u0085\u00ad\u2028\ufeff")"},
      {"a\xff" "b\xc3", R"("a\xffb\xc3")"},                         // invalid bytes one by one
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                        // a surrogate is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.quoted) << c.in;
  EXPECT_EQ(QuoteVerbatim("a \"b\"\n"), "\"a \"b\"\n\"");
}

}  // namespace
}  // namespace platform
