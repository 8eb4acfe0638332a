#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(Utf8, DecodesValidAndRejectsInvalidSequences) {
  struct Case {
    std::string_view bytes;
    size_t len;   // 0: invalid
    char32_t cp;  // when valid
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {std::string_view("\0", 1), 1, 0},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},                 // smallest two-byte
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xd7ff},           // just below the surrogates
      {"\xee\x80\x80", 3, 0xe000},           // just above them
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},     // the largest code point
      {"\xc3\xa4rest", 2, 0xe4},             // only the first sequence counts
      {"\x80", 0, 0},                        // continuation byte first
      {"\xc3", 0, 0},                        // truncated
      {"\xe2\x82", 0, 0},
      {"\xc3" "A", 0, 0},                    // continuation missing
      {"\xc0\xaf", 0, 0},                    // overlong
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},                // surrogates
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},            // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},        // five-byte form
      {"\xff", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes, 0, &cp), c.len) << testing::PrintToString(std::string(c.bytes));
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(std::string(c.bytes));
    }
    // Validation agrees with decoding, also past the ASCII fast path.
    std::string whole(c.bytes.substr(0, c.len == 0 ? c.bytes.size() : c.len));
    EXPECT_EQ(IsValidUtf8(whole), c.len != 0) << testing::PrintToString(whole);
    EXPECT_EQ(IsValidUtf8("0123456789abcdef" + whole + "tail"), c.len != 0) << testing::PrintToString(whole);
  }
  EXPECT_TRUE(IsValidUtf8(""));
  // Decoding at an offset reads nothing beyond the end of the view.
  char32_t cp;
  EXPECT_EQ(DecodeUtf8(std::string_view("ab\xe2\x82\xac", 4), 2, &cp), 0u);
}

TEST(Utf8, ToValidReplacesEachByteThatBeginsNoSequence) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},  // valid stays
      {"a\xff" "b", "a" + r + "b"},
      {"\xc3", r},                                                // cut at the end
      {"\xe2\x82" "A", r + r + "A"},                               // cut before a letter
      {"\xc0\xaf", r + r},                                         // overlong
      {"\xed\xa0\x80", r + r + r},                                // surrogate
      {"\x80\xc3\xa9", r + "\xc3\xa9"},                         // a stray continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in), c.want) << testing::PrintToString(c.in);
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in)));
  }
}

}  // namespace
}  // namespace platform
