// Checks the query parser against a percent-encoding of its own output: every
// pair it keeps, encoded again and parsed again, comes back the same, in the
// same order; decoding never grows a text.
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/strings.h"
#include "platform/http/request.h"

namespace {

using platform::http::QueryValues;

void Fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(in.size()), in.data());
  std::abort();
}

std::string Encode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  if (platform::QueryUnescape(in, &decoded) && decoded.size() > in.size()) Fail("decoding grew", in);

  QueryValues q = QueryValues::Parse(in);
  std::string again;
  for (const auto& [k, v] : q.pairs()) {
    if (!again.empty()) again += "&";
    again += Encode(k) + "=" + Encode(v);
  }
  QueryValues r = QueryValues::Parse(again);
  if (r.pairs() != q.pairs()) Fail("pairs changed after encoding", in);
  for (const auto& [k, v] : q.pairs()) {
    if (!q.Has(k) || q.All(k).empty() || q.Get(k) != q.All(k).front()) Fail("lookups disagree", in);
  }
  return 0;
}
