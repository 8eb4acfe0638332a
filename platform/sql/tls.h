// Named TLS configurations: a process-wide table that connection strings
// refer to with "tls=<name>". Safe for concurrent use.
#pragma once

#include <optional>
#include <string>

namespace platform::sql {

// A configuration with a private CA. The server certificate is always
// verified against ca_file alone (not the system's roots), and the name it
// must match is the host of the connection's tcp address. cert_file and
// key_file, when both are set, are the client certificate and its key.
// Files are read when a connection is made, not when registering.
struct TlsConfig {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

// Registering a name again replaces the earlier configuration. The names
// "true", "false", "skip-verify" and "preferred" are reserved by the
// connection-string grammar and are never looked up here.
void RegisterTlsConfig(const std::string& name, TlsConfig config);
std::optional<TlsConfig> LookupTlsConfig(const std::string& name);
void DeregisterTlsConfig(const std::string& name);

}  // namespace platform::sql
