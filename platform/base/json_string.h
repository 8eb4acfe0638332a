// Quoting text as a JSON string, the one escaper of the JSON writer and of
// the JSON log format. They differ in two spellings that their readers see,
// so each is an option here rather than a second copy.
//
// Always escaped: `"` and `\` with a backslash; line feed, carriage return
// and TAB as \n, \r, \t; the other bytes below 0x20 as \u00XX in lower-case
// hex; U+2028 and U+2029 (they end a line in some script parsers) as \u2028,
// \u2029. Each byte that is not part of a valid UTF-8 sequence (overlong
// forms, surrogates and code points above U+10FFFF are invalid) becomes one
// \ufffd, so a truncated 3-byte sequence yields two. Everything else,
// DEL included, is copied as it is. The output is therefore always valid
// UTF-8 and never holds a raw control byte below 0x20.
//
//   std::string out;
//   AppendJsonString(&out, "a<b\n");                        // "a\u003cb\n"
//   AppendJsonString(&out, "\f", {.escape_html = false,
//                                 .short_backspace_formfeed = true});  // "\f"
//
// Pure; safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace platform {

struct JsonStringOptions {
  // "<", ">" and "&" as \u003c, \u003e and \u0026, so that the text is safe
  // inside HTML (the JSON writer's answers); false copies them as they are.
  bool escape_html = true;
  // Backspace and form feed as \b and \f (the log format); false writes
  // them as \u0008 and \u000c like the other control bytes.
  bool short_backspace_formfeed = false;
};

// Appends `s` to `*out` in double quotes, escaped as described above.
void AppendJsonString(std::string* out, std::string_view s, JsonStringOptions options = {});

}  // namespace platform
