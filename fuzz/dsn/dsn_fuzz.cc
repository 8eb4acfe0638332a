// Fuzzes the connection-string parser: no input may crash it, and no error
// text may carry the password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/sql/dsn.h"

namespace {

// A byte sequence that the parser's own texts never contain, so finding it
// in an error of an input that lacks it can only mean that password bytes
// were echoed.
constexpr std::string_view kMarker = "\x7f" "PW-MARK\x7f";

// The password region per the grammar: from the first ":" of the user
// information to the last "@" before the last "/". Returns false when the
// string has no password.
bool PasswordRegion(std::string_view dsn, size_t* begin, size_t* end) {
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return false;
  size_t at = dsn.substr(0, slash).rfind('@');
  if (at == std::string_view::npos) return false;
  size_t colon = dsn.substr(0, at).find(':');
  if (colon == std::string_view::npos) return false;
  *begin = colon + 1;
  *end = at;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  platform::Result<platform::sql::Config> cfg = platform::sql::ParseDsn(input);

  size_t begin, end;
  if (!PasswordRegion(input, &begin, &end)) return 0;
  // The marker elsewhere in the input may be echoed legitimately.
  bool marker_in_input = input.find(kMarker) != std::string_view::npos;
  if (cfg.ok() && cfg->password != input.substr(begin, end - begin)) std::abort();

  // Wrap the password in markers (which hold none of "/", "@", ":", so the
  // split stays the same) and parse again.
  std::string marked(input.substr(0, begin));
  marked += kMarker;
  marked += input.substr(begin, end - begin);
  marked += kMarker;
  marked += input.substr(end);
  platform::Result<platform::sql::Config> again = platform::sql::ParseDsn(marked);
  if (again.ok() != cfg.ok()) std::abort();
  if (!again.ok() && !marker_in_input && again.error().message().find(kMarker) != std::string::npos) {
    std::abort();
  }
  return 0;
}
