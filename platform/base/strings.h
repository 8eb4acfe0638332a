// Small text helpers shared by every layer: ASCII case, percent-decoding,
// quoting for messages, hex digits and errno text. One home each, so that a
// fix reaches every caller.
//
// All functions are pure and safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// ---- ASCII case ----
// Only 'A'..'Z' and 'a'..'z' change case: protocol tokens (methods, header
// names, media types, flag values) are ASCII, and the locale must not change
// what they match.

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// `s` with every ASCII upper-case letter lowered; other bytes as they are.
std::string AsciiLower(std::string_view s);

// `s` with every ASCII lower-case letter raised; other bytes as they are.
std::string AsciiUpper(std::string_view s);

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// True when `text` starts with `prefix`, ignoring ASCII case.
bool HasPrefixFold(std::string_view text, std::string_view prefix);

// ---- percent-decoding ----
// Both decoders reject a "%" that is not followed by two hex digits (false,
// `*out` then holds an unspecified prefix); they differ only in "+", which
// means a space in a query (HTML form encoding) and itself everywhere else.
// A caller that wants to skip undecodable parts (a lenient query reader)
// does so itself.

// Decodes %XX escapes; "+" stays "+". For paths and connection strings.
[[nodiscard]] bool PercentDecode(std::string_view in, std::string* out);

// Decodes %XX escapes and "+" as a space. For query keys and values.
[[nodiscard]] bool QueryUnescape(std::string_view in, std::string* out);

// ---- quoting for messages ----

// `text` in double quotes with Go-style escapes: \" \\ \a \b \f \n \r \t \v,
// \xHH for other control bytes and for bytes that are not valid UTF-8, \uHHHH
// for C1 controls, U+00AD, U+2028, U+2029 and U+FEFF. The result is one
// printable line whatever `text` holds, so use it for text from outside
// (flag values, names read from the node) inside a log line or an error.
std::string Quote(std::string_view text);

// `text` in double quotes exactly as it is, with nothing escaped. Only for
// text the program itself controls (help strings of its own metrics), where
// an error must show it byte for byte as it was defined.
std::string QuoteVerbatim(std::string_view text);

// At most `max_bytes` of `text` in double quotes, followed by "..." inside
// the quotes when `text` was longer: printable ASCII as it is, `"` and `\`
// with a backslash, every other byte as \xHH. For what a client or an
// operator sent (a probe target, a value in a configuration file) inside an
// error message or an answer: the result is one short ASCII line, so neither
// a log line nor an answer can be split, forged or flooded by it.
std::string QuoteBounded(std::string_view text, size_t max_bytes = 80);

// ---- hex and system errors ----

// Appends `prefix`, then the low `digits` hex digits of `value`, lower case,
// most significant first: AppendHex(&s, "\\u", 0x2028, 4) appends "\u2028".
void AppendHex(std::string* out, std::string_view prefix, unsigned value, int digits);

// The system's text for errno value `err`, its first letter lowered so that
// it reads as the tail of a message: "bind: address already in use".
std::string ErrnoText(int err);

}  // namespace platform
