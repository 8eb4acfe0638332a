#include "platform/base/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// The writer's spelling is covered in depth by tests/json; here the two
// options, which are what the log lines and the writer's answers differ in,
// next to the escapes both share.
TEST(JsonString, OptionsChangeOnlyTheirOwnCharacters) {
  const JsonStringOptions kWriter;
  const JsonStringOptions kLog = {.escape_html = false, .short_backspace_formfeed = true};
  struct Case {
    std::string in;
    const char* writer;
    const char* log;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"<a>&", R"("\u003ca\u003e\u0026")", R"("<a>&")"},
      {"\b\f", R"("\u0008\u000c")", R"("\b\f")"},
      {"\"\\\n\r\t", R"("\"\\\n\r\t")", R"("\"\\\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\"", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")", R"("a\u2028b\u2029")"},
      {"é\xff\xe2\x82", "\"é\\ufffd\\ufffd\\ufffd\"", "\"é\\ufffd\\ufffd\\ufffd\""},
      {"x<\b" "\xc0", R"("x\u003c\u0008\ufffd")", R"("x<\b\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string writer = "{", log = "{";
    AppendJsonString(&writer, c.in, kWriter);
    AppendJsonString(&log, c.in, kLog);
    EXPECT_EQ(writer, std::string("{") + c.writer) << c.in;
    EXPECT_EQ(log, std::string("{") + c.log) << c.in;
  }
}

}  // namespace
}  // namespace platform
