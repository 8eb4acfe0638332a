/*
 * Checks the text helpers with tables of inputs and expected results: ASCII case folding, percent
 * decoding, quoting for messages, hex digits and errno texts. Many rows sit at an edge, such as a
 * neighbour of a letter range, a cut escape or a broken UTF-8 sequence.
 */
#include "platform/base/strings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

namespace platform {
namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"GET", "get", "GET"},
      {"Text/Plain; Charset=UTF-8", "text/plain; charset=utf-8", "TEXT/PLAIN; CHARSET=UTF-8"},
      {"a-Z_0@[`{", "a-z_0@[`{", "A-Z_0@[`{"},  // neighbours of the letter ranges stay
      {"\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4"},  // Ää: bytes >= 0x80 are not letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
    EXPECT_TRUE(EqualFold(c.in, c.lower)) << c.in;
    EXPECT_TRUE(EqualFold(c.upper, c.lower)) << c.in;
  }
  // A text that matches as far as it goes is still unequal when the lengths differ.
  EXPECT_FALSE(EqualFold("close", "clos"));
  EXPECT_FALSE(EqualFold("@", "`"));  // 0x40 and 0x60 differ by the case bit, yet are no letters
  // The second bytes, 0x84 and 0xa4, also differ by just the case bit 0x20, but bytes outside
  // ASCII are compared exactly.
  EXPECT_FALSE(EqualFold("\xc3\x84", "\xc3\xa4"));
}

TEST(AsciiCase, PrefixIgnoringCase) {
  struct Case {
    std::string_view text, prefix;
    bool want;
  };
  const Case cases[] = {
      {"Basic dXNlcg==", "basic ", true},
      {"BASIC ", "basic ", true},
      {"kill query 7", "KILL", true},
      {"anything", "", true},
      {"", "", true},
      {"Basic", "basic ", false},        // shorter than the prefix
      {"Bearer x", "basic ", false},
      {"@bc", "`bc", false},             // the case bit of a non-letter is no case
      {"\xc3\x84x", "\xc3\xa4", false},  // nor is the case of a non-ASCII letter
  };
  for (const Case& c : cases) EXPECT_EQ(HasPrefixFold(c.text, c.prefix), c.want) << c.text << " / " << c.prefix;
}

// The two forms differ in a bare plus sign, which only the query form turns into a space. An
// escaped one, %2B, stays a plus in both, so a decoded character is not interpreted a second time.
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
    // The old content shows that the output is replaced and not appended to: the empty input has
    // to leave it empty. After a rejected input the content is not checked, so callers should not
    // count on it.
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
  // The verbatim form only adds the outer quotes; inner quotes and the newline pass through
  // unescaped.
  EXPECT_EQ(QuoteVerbatim("a \"b\"\n"), "\"a \"b\"\n\"");
}

// Unlike Quote, a newline comes out here as \x0a and not as \n, and no byte above 0x7f is kept as
// it is.
TEST(Quoting, BoundedIsOneShortAsciiLine) {
  // One byte over the limit of 80 used below: its first 80 bytes alone pass whole, all 81 are cut
  // and marked with dots. The table holds views into it, so it must outlive them.
  const std::string long_text(81, 'a');
  struct Case {
    std::string_view in;
    size_t max;
    std::string quoted;
  };
  const Case cases[] = {
      {"", 80, R"("")"},
      {"db-1.example:3306", 80, R"("db-1.example:3306")"},
      {R"(a"b\c)", 80, R"("a\"b\\c")"},
      {std::string_view("\0\n\x1f\x7f", 4), 80, R"("\x00\x0a\x1f\x7f")"},
      {"gr\xc3\xbc\xff", 80, R"("gr\xc3\xbc\xff")"},  // every byte >= 0x80 escaped, valid UTF-8 or not
      {std::string_view(long_text).substr(0, 80), 80, std::string("\"").append(80, 'a').append("\"")},
      {long_text, 80, std::string("\"").append(80, 'a').append("...\"")},
      {"abc\n", 3, R"("abc...")"},                  // the cut counts input bytes, before escaping
      {"\n\nz", 2, R"("\x0a\x0a...")"},
  };
  // The limit bounds the input, not the result: two newlines at a limit of 2 already give eight
  // characters before the dots and quotes.
  for (const Case& c : cases) EXPECT_EQ(QuoteBounded(c.in, c.max), c.quoted) << c.in;
  // Pins the default limit at 80.
  EXPECT_EQ(QuoteBounded(long_text), QuoteBounded(long_text, 80));
}

// The digit count is exact: short values are padded with zeros, so 0x0a in two digits is 0a, and
// higher digits are dropped.
TEST(Hex, AppendsLowDigitsAfterPrefix) {
  struct Case {
    std::string_view prefix;
    unsigned value;
    int digits;
    std::string_view want;
  };
  const Case cases[] = {
      {"\\x", 0x0a, 2, R"(\x0a)"},
      {"\\u", 0x2028, 4, R"(\u2028)"},
      {"\\u", 0xfeff, 4, R"(\ufeff)"},
      {"", 0xabc, 2, "bc"},  // only the low digits
      {"0x", 0, 4, "0x0000"},
      {"", 0xdeadbeef, 8, "deadbeef"},
  };
  for (const Case& c : cases) {
    // Text already in the output has to survive, since AppendHex adds to the end.
    std::string out = "kept:";
    AppendHex(&out, c.prefix, c.value, c.digits);
    EXPECT_EQ(out, "kept:" + std::string(c.want)) << c.want;
  }
}

// The wording is the system's own, with just the first letter lowered so that it reads well after
// a prefix in a longer message.
TEST(ErrnoTextTest, SystemTextWithLowerFirstLetter) {
  struct Case {
    int err;
    std::string_view want;
  };
  const Case cases[] = {
      {ENOENT, "no such file or directory"},
      {EADDRINUSE, "address already in use"},
      {EACCES, "permission denied"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrnoText(c.err), c.want) << c.err;
  EXPECT_FALSE(ErrnoText(99999).empty());  // an unknown value still says something
}

}  // namespace
}  // namespace platform
