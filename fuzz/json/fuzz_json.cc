// Checks the JSON writer against an independent reader: every quoted string
// is valid UTF-8 that parses back to the input (with each invalid byte read
// as U+FFFD), and every finite double parses back to the same value.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace {

void Fail(const char* what, const std::string& out) {
  std::fprintf(stderr, "%s: %s\n", what, out.c_str());
  std::abort();
}

// The length of the valid UTF-8 sequence at s[i], or 0, decoded by value:
// a sequence is valid when it decodes to a code point that needs exactly its
// length and is not a surrogate or beyond U+10FFFF.
size_t ReferenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (len == 1) return 1;
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

nlohmann::json Parse(const std::string& out) {
  try {
    return nlohmann::json::parse(out);
  } catch (const std::exception& e) {
    Fail(e.what(), out);
  }
  return {};
}

void CheckString(std::string_view in) {
  std::string want;
  for (size_t i = 0; i < in.size();) {
    size_t len = ReferenceLength(in, i);
    if (len == 0) {
      want.append("\xEF\xBF\xBD");
      i += 1;
    } else {
      want.append(in.substr(i, len));
      i += len;
    }
  }
  std::string out;
  platform::json::AppendQuoted(&out, in);
  for (char c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') Fail("raw byte left", out);
  }
  if (out.find("\xE2\x80\xA8") != std::string::npos || out.find("\xE2\x80\xA9") != std::string::npos) {
    Fail("raw line separator left", out);
  }
  nlohmann::json parsed = Parse(out);  // throws on invalid UTF-8
  if (!parsed.is_string() || parsed.get<std::string>() != want) Fail("string did not read back", out);
}

void CheckDouble(double v) {
  std::string out;
  platform::Error err = platform::json::AppendDouble(&out, v);
  if (!std::isfinite(v)) {
    if (err.ok() || !out.empty()) Fail("non-finite value encoded", out);
    return;
  }
  if (!err.ok()) Fail(err.message().c_str(), out);
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  size_t e = out.find('e');
  if (exponent != (e != std::string::npos)) Fail("wrong notation", out);
  if (exponent && (e + 2 >= out.size() || (out[e + 1] != '+' && out[e + 1] != '-') || out[e + 2] == '0')) {
    Fail("malformed exponent", out);
  }
  if (v == 0) {
    // The reader takes "-0" for the integer 0, so zero is checked as text.
    if (out != (std::signbit(v) ? "-0" : "0")) Fail("wrong zero", out);
    return;
  }
  double back = Parse(out).get<double>();
  if (back != v || std::signbit(back) != std::signbit(v)) Fail("double did not read back", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckString(input);

  for (size_t i = 0; i + sizeof(double) <= size && i < 16 * sizeof(double); i += sizeof(double)) {
    double v;
    std::memcpy(&v, data + i, sizeof v);
    CheckDouble(v);
  }

  // A record of the string and a double must encode as a valid object.
  static constexpr platform::json::Field kFields[] = {
      {"S", "s", platform::json::Kind::kText, true},
      {"D", "d", platform::json::Kind::kFloat64, true},
  };
  static constexpr platform::json::Schema kSchema{kFields};
  double d = 0;
  if (size >= sizeof d) std::memcpy(&d, data, sizeof d);
  platform::json::Values values{std::string(input), d};
  std::string out;
  if (platform::json::EncodeObject(kSchema, values, &out).ok()) {
    if (!Parse(out).is_object()) Fail("record is not an object", out);
  } else if (std::isfinite(d) || !out.empty()) {
    Fail("record encoding failed", out);
  }
  return 0;
}
