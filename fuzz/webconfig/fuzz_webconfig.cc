// Feeds arbitrary bytes to the web configuration reader: it must never crash
// or let an exception out, and whatever it accepts must hold only what the
// rest of the server relies on (known names, valid hashes, header values
// without line breaks, resolved paths).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/web_config.h"

namespace {

void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s\n--- input ---\n%.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

void Check(const platform::http::WebConfig& c, std::string_view input) {
  if (c.tls.has_value()) {
    const auto& t = *c.tls;
    if (t.cert_file.empty() || t.key_file.empty()) Fail("TLS without certificate or key", input);
    for (const std::string* p : {&t.cert_file, &t.key_file}) {
      if (p->front() != '/') Fail("path not resolved against the folder", input);
    }
    if (t.min_version > t.max_version) Fail("versions out of order", input);
    for (const auto& s : t.cipher_suites) {
      if (!platform::http::OpenSslCipherName(s)) Fail("unknown cipher suite accepted", input);
    }
    for (const auto& g : t.curve_preferences) {
      if (!platform::http::OpenSslGroupName(g)) Fail("unknown curve accepted", input);
    }
  }
  for (const auto& [name, value] : c.headers) {
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos) Fail("bad header value", input);
  }
  for (const auto& [user, hash] : c.basic_auth_users) {
    if (user.empty() || user.find(':') != std::string::npos) Fail("bad user name", input);
    if (!platform::http::IsBcryptHash(hash)) Fail("not a bcrypt hash accepted", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto config = platform::http::ParseWebConfig(input, "/etc/tarnix");
  if (config.ok()) {
    Check(*config, input);
  } else if (config.error().message().empty()) {
    Fail("an error without a message", input);
  }

  // The same bytes as the value of each key that takes one, so that the
  // fuzzer reaches the checks behind the structure.
  static constexpr std::string_view kPrefixes[] = {
      "tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: ",
      "tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: ",
      "tls_server_config:\n  cert_file: a\n  key_file: b\n  curve_preferences: ",
      "http_server_config:\n  headers:\n    ",
      "basic_auth_users:\n  ",
  };
  std::string line(input.substr(0, 256));
  for (std::string_view prefix : kPrefixes) {
    std::string text = std::string(prefix) + line + "\n";
    auto nested = platform::http::ParseWebConfig(text, "/etc/tarnix");
    if (nested.ok()) Check(*nested, text);
  }
  return 0;
}
