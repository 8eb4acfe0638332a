// UTF-8 decoding and validation (RFC 3629): no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF. The single definition of what
// "valid UTF-8" means for the logger, the JSON writer and metric labels.
//
// All functions are pure and safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Decodes the sequence that starts at s[i] (REQUIRES: i < s.size()) into
// `*cp` and returns its length in bytes (1 to 4), or 0 when the bytes there
// do not form a valid sequence (then `*cp` is unspecified). Inline: it sits
// in the per-byte loops of the encoders.
inline size_t DecodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, *cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, *cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, *cp = c & 0x07;
  } else {
    return 0;
  }
  if (len > s.size() - i) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (cc & 0x3F);
  }
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// True when all of `s` is valid UTF-8. Fast on ASCII, which label values
// nearly always are.
bool IsValidUtf8(std::string_view s);

// `s` with every byte that begins no valid sequence replaced by U+FFFD (so
// a sequence cut short costs one replacement per byte it kept). Valid input
// comes back unchanged.
std::string ToValidUtf8(std::string_view s);

}  // namespace platform
