#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/base/json_string.h"

namespace platform::json {
namespace {

template <class T>
void AppendInteger(std::string* out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s) { platform::AppendJsonString(out, s); }

platform::Error AppendDouble(std::string* out, double v) {
  if (std::isnan(v)) return platform::Error("json: unsupported value: NaN");
  if (std::isinf(v)) return platform::Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  if (std::signbit(v)) out->push_back('-');
  double a = std::fabs(v);
  if (a == 0) {
    out->push_back('0');
    return {};
  }

  // Whole numbers below 2^53 are exact, so their shortest text is their
  // integer digits; this spares the general search for the common case.
  if (a < 9007199254740992.0 && static_cast<double>(static_cast<int64_t>(a)) == a) {
    AppendInteger(out, static_cast<int64_t>(a));
    return {};
  }

  // The shortest round-trip digits, as "d[.ddd]e±XX", taken apart into the
  // digit string and the decimal exponent of its first digit.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = text.find('e');
  char digits[20];
  size_t n = 0;
  for (size_t k = 0; k < e; ++k) {
    if (text[k] != '.') digits[n++] = text[k];
  }
  // from_chars takes no "+" sign; the text is not NUL-terminated.
  int exp = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);

  if (a < 1e-6 || a >= 1e21) {
    out->push_back(digits[0]);
    if (n > 1) {
      out->push_back('.');
      out->append(digits + 1, n - 1);
    }
    out->push_back('e');
    out->push_back(exp < 0 ? '-' : '+');
    AppendInteger(out, std::abs(exp));
  } else if (exp < 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits, n);
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    out->append(digits, n);
    out->append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    out->append(digits, static_cast<size_t>(exp) + 1);
    out->push_back('.');
    out->append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  }
  return {};
}

void Writer::Separate() {
  if (out_.empty()) return;
  char last = out_.back();
  if (last != '{' && last != '[' && last != ':') out_.push_back(',');
}

void Writer::BeginObject() {
  Separate();
  out_.push_back('{');
}

void Writer::EndObject() { out_.push_back('}'); }

void Writer::BeginArray() {
  Separate();
  out_.push_back('[');
}

void Writer::EndArray() { out_.push_back(']'); }

void Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(&out_, key);
  out_.push_back(':');
}

void Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(&out_, s);
}

void Writer::Int(int64_t v) {
  Separate();
  AppendInteger(&out_, v);
}

void Writer::Uint(uint64_t v) {
  Separate();
  AppendInteger(&out_, v);
}

void Writer::Bool(bool v) {
  Separate();
  out_.append(v ? "true" : "false");
}

void Writer::Null() {
  Separate();
  out_.append("null");
}

platform::Error Writer::Double(double v) {
  size_t before = out_.size();
  Separate();
  platform::Error err = AppendDouble(&out_, v);
  if (!err.ok()) out_.resize(before);
  return err;
}

void Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

}  // namespace platform::json
