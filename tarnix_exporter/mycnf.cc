#include "tarnix_exporter/mycnf.h"

#include <charconv>

#include "platform/base/strings.h"
#include "platform/ini/ini.h"
#include "platform/log/log.h"
#include "platform/sql/dsn.h"
#include "tarnix_exporter/node/option_file.h"
#include "tarnix_exporter/redact.h"

namespace tarnix {
namespace {

constexpr char kDatabase[] = "information_schema";
constexpr char kTlsName[] = "custom";
constexpr uint64_t kDefaultPort = 3306;

// The tcp address for host and port. An IPv6 literal is put in brackets so
// that its colons cannot be mistaken for the port's.
std::string TcpAddress(const std::string& host, uint64_t port) {
  const bool bare_v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (bare_v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// An empty value gives the default; anything but a port number is refused,
// since connecting to the default port instead would hide the typo.
platform::Result<uint64_t> ParsePort(const std::string& text) {
  if (text.empty()) return kDefaultPort;
  uint64_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return platform::Error("is not a port number (1-65535)");
  }
  return port;
}

}  // namespace

platform::Error CustomizeTls(const std::string& ca_path, const std::string& cert_path,
                             const std::string& key_path) {
  return node::RegisterTlsFiles(kTlsName, ca_path, cert_path, key_path);
}

platform::Result<std::string> ParseMycnf(const std::string& file, const std::string& section) {
  auto ini = platform::ini::File::Load(file);
  if (!ini.ok()) return platform::Error("failed reading ini file: " + ini.error().message());
  auto keys = node::SectionConfig(*ini, section);
  if (!keys.ok()) return platform::Error(keys.error().message() + " in " + file);
  const std::string& user = keys->user;
  const std::string& password = keys->password;
  const std::string host = keys->host.empty() ? "localhost" : keys->host;
  const std::string& port_text = keys->port;
  const platform::Result<uint64_t> port_or = ParsePort(port_text);
  if (!port_or.ok()) {
    return platform::Error("port " + platform::Quote(port_text) + " under [" + section + "] in " + file +
                           " " + port_or.error().message());
  }
  const uint64_t port = *port_or;
  const std::string& socket = keys->socket;

  std::string dsn;
  if (!socket.empty()) {
    dsn = user + ":" + password + "@unix(" + socket + ")/" + kDatabase;
  } else {
    dsn = user + ":" + password + "@tcp(" + TcpAddress(host, port) + ")/" + kDatabase;
  }

  const std::string& ssl_ca = keys->ssl_ca;
  if (!ssl_ca.empty()) {
    if (platform::Error err = CustomizeTls(ssl_ca, keys->ssl_cert, keys->ssl_key); !err.ok()) {
      return platform::Error("failed to register a custom TLS configuration for tarnix dsn: " +
                             err.message());
    }
    dsn += "?tls=custom";
  }
  if (const std::string& key = keys->server_public_key_path; !key.empty()) {
    dsn += ssl_ca.empty() ? "?serverPubKey=" : "&serverPubKey=";
    dsn += platform::sql::PercentEncode(key);
  }
  LOG_DEBUG(WithoutPassword(dsn));
  return dsn;
}

}  // namespace tarnix
