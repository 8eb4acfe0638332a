// WebConfig: the web configuration file (--web.config.file) that turns on
// TLS, client certificates, basic auth and security headers, in the YAML
// layout operators know from other Prometheus exporters:
//
//   tls_server_config:
//     cert_file: server.crt            # relative paths: from the file's folder
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients-ca.crt
//     min_version: TLS12               # TLS10, TLS11, TLS12 (default), TLS13
//     max_version: TLS13
//     cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]
//     curve_preferences: [X25519, CurveP256]
//   http_server_config:
//     headers:
//       Strict-Transport-Security: max-age=31536000
//   basic_auth_users:
//     prometheus: $2y$10$...           # bcrypt hash
//
// Reading is strict: an unknown key, a value of the wrong kind, an unknown
// name or a setting that cannot work fails with a message naming the key (and
// its line). Files named in it are only checked when the TLS context is built
// (tls_context.h). An empty file means plain HTTP without authentication.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace platform::http {

// Go's names, which operators write; the order is that of growing demands.
enum class ClientAuth {
  kNoClientCert,                // no certificate asked for
  kRequestClientCert,           // asked for, not required, not verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // not required; verified against client_ca_file when sent
  kRequireAndVerifyClientCert,  // required and verified against client_ca_file
};

// The protocol version numbers as they appear on the wire.
enum class TlsVersion { kTls10 = 0x0301, kTls11 = 0x0302, kTls12 = 0x0303, kTls13 = 0x0304 };

struct TlsServerConfig {
  std::string cert_file;  // PEM chain, leaf first; path already resolved
  std::string key_file;   // PEM private key, unencrypted
  ClientAuth client_auth_type = ClientAuth::kNoClientCert;
  std::string client_ca_file;  // empty or resolved; set only with a verifying client_auth_type
  TlsVersion min_version = TlsVersion::kTls12;
  TlsVersion max_version = TlsVersion::kTls13;
  // IANA names as configured, each known to OpenSslCipherName. Empty: the
  // library's defaults. They govern TLS 1.2 and below only.
  std::vector<std::string> cipher_suites;
  // Names as configured (CurveP256, ...), each known to OpenSslGroupName.
  // Empty: the library's defaults.
  std::vector<std::string> curve_preferences;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;  // absent: plain HTTP
  // Added to every answer, names in canonical form, in the file's order.
  std::vector<std::pair<std::string, std::string>> headers;
  // user -> bcrypt hash. Non-empty: every path asks for one of these users.
  std::map<std::string, std::string> basic_auth_users;
};

// Reads the text of a web configuration; relative file paths are resolved
// against `base_dir` (the configuration file's folder). Errors read like
// `tls_server_config.client_auth_type (line 4): unknown value "Any"; use one
// of NoClientCert, ...`. No hash or other value of basic_auth_users is ever
// part of an error.
Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& base_dir);

// Reads the file at `path`. Errors start with the path, e.g.
// `web config /etc/x/web.yml: open /etc/x/web.yml: no such file or directory`.
Result<WebConfig> LoadWebConfig(const std::string& path);

// The OpenSSL name of a TLS 1.2-and-below cipher suite given by its IANA name
// ("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256" -> "ECDHE-RSA-AES128-GCM-SHA256").
// "" for a TLS 1.3 suite name (accepted, but not configurable: TLS 1.3 always
// offers them) and nullopt for an unknown name.
std::optional<std::string> OpenSslCipherName(std::string_view iana_name);

// The OpenSSL group name for a curve_preferences entry ("CurveP256" ->
// "P-256"); nullopt when unknown.
std::optional<std::string> OpenSslGroupName(std::string_view name);

// True for a bcrypt hash in the modular crypt form: "$2a$", "$2b$" or "$2y$",
// a two-digit cost from 04 to 31, "$", then 53 characters of bcrypt's
// base-64 alphabet.
bool IsBcryptHash(std::string_view hash);

}  // namespace platform::http
