#include "platform/base/json_string.h"

#include <array>

#include "platform/base/strings.h"
#include "platform/base/utf8.h"

namespace platform {
namespace {

// Bytes that are copied as they are without a look at what follows; a
// /samples stream spends most of its time here, so whole runs of them are
// appended at once. Multi-byte UTF-8 is checked separately.
constexpr std::array<bool, 256> PlainBytes(bool escape_html) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  if (escape_html) t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = PlainBytes(false);
constexpr std::array<bool, 256> kPlainHtml = PlainBytes(true);

void AppendEscape(std::string* out, unsigned char c, const JsonStringOptions& options) {
  switch (c) {
    case '"': out->append("\\\""); return;
    case '\\': out->append("\\\\"); return;
    case '\n': out->append("\\n"); return;
    case '\r': out->append("\\r"); return;
    case '\t': out->append("\\t"); return;
    case '\b':
      if (options.short_backspace_formfeed) {
        out->append("\\b");
        return;
      }
      break;
    case '\f':
      if (options.short_backspace_formfeed) {
        out->append("\\f");
        return;
      }
      break;
  }
  AppendHex(out, "\\u", c, 4);
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s, JsonStringOptions options) {
  const std::array<bool, 256>& plain = options.escape_html ? kPlainHtml : kPlain;
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;  // start of the bytes not yet copied
  out->push_back('"');
  for (;;) {
    while (p != end && plain[static_cast<unsigned char>(*p)]) ++p;
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p);
    const size_t i = static_cast<size_t>(p - s.data());
    size_t len = 0;
    if (c >= 0x80) {
      char32_t cp = 0;
      len = DecodeUtf8(s, i, &cp);
      const bool line_separator = len != 0 && (cp == 0x2028 || cp == 0x2029);
      if (len != 0 && !line_separator) {
        p += len;
        continue;
      }
      out->append(run, static_cast<size_t>(p - run));
      if (len == 0) {
        out->append("\\ufffd");
        len = 1;
      } else {
        AppendHex(out, "\\u", cp, 4);
      }
    } else {
      out->append(run, static_cast<size_t>(p - run));
      AppendEscape(out, c, options);
      len = 1;
    }
    p += len;
    run = p;
  }
  out->append(run, static_cast<size_t>(end - run));
  out->push_back('"');
}

}  // namespace platform
