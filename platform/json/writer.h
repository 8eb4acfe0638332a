// A small JSON writer that appends compact text (no whitespace) to a string.
//
// Encoding rules:
//   - Integers: decimal, with "-" for negative values.
//   - Doubles: the shortest decimal text that reads back to the same value;
//     plain notation when the magnitude is zero or in [1e-6, 1e21), exponent
//     notation otherwise with a sign and no leading zeros in the exponent
//     ("1e-7", "1e+21", "-2.5e-8"). Negative zero is "-0". NaN and the
//     infinities cannot be encoded and fail.
//   - Strings: as platform::AppendJsonString with its default options (<, >
//     and & escaped, so the text is safe inside HTML); always valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::json {

// Appends `s` to `*out` as a quoted, escaped JSON string.
void AppendQuoted(std::string* out, std::string_view s);

// Appends `v` to `*out` as a JSON number. Fails for NaN and the infinities,
// e.g. "json: unsupported value: NaN", and then appends nothing.
platform::Error AppendDouble(std::string* out, double v);

// Writer builds one JSON value. It places the commas between members and
// elements itself; the caller must pair Begin/End calls and give every Key
// exactly one value. Nothing is checked beyond that. One writer belongs to one
// thread at a time; the free functions above are pure.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // The member name of the next value inside an object.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();
  // Fails for NaN and the infinities and writes nothing; the text is then
  // incomplete and should be discarded.
  platform::Error Double(double v);
  // An already encoded JSON value, written as it is.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  // Starts over with empty text; the buffer's capacity is kept.
  void Clear() { out_.clear(); }

 private:
  void Separate();

  std::string out_;
};

}  // namespace platform::json
