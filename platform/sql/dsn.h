// Connection strings of the MySQL-protocol client:
//
//   [user[:password]@][protocol[(address)]]/dbname[?param=value&...]
//
// The last "/" separates the left part from the database name; within the
// left part the last "@" ends the user information; within that the first ":"
// separates user from password. The address, when given, sits inside
// parentheses that close immediately before that "/". The first "?" after
// the database name begins the parameters. So a password may hold "@", ":",
// "/" and "?" without escaping.
//
// Defaults: protocol "tcp"; address "127.0.0.1:3306" for tcp and
// "/tmp/mysql.sock" for unix; a tcp address without a port gets ":3306".
// Parameter values and the database name are percent-decoded.
//
// Parameters: tls, timeout, readTimeout, writeTimeout (durations such as
// "5s", "500ms", "1m30s"), charset, collation, allowCleartextPasswords; and
// parseTime, loc, interpolateParams, multiStatements, which are checked and
// otherwise ignored. Any other parameter is an error.
//
// Error texts never contain the password.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::sql {

struct Config {
  std::string user;
  std::string password;
  std::string net = "tcp";  // "tcp" or "unix"
  // tcp: "host:port" ("[v6addr]:port" for IPv6), always with a port.
  // unix: the socket path.
  std::string addr = "127.0.0.1:3306";
  std::string dbname;

  // Transport security: "" (none; "tls=false"), "true" (verify against the
  // system's trusted roots), "skip-verify" (encrypt, verify nothing), or the
  // name of a configuration registered with RegisterTlsConfig. A name is
  // checked when the string is parsed and looked up again on every connect.
  std::string tls_name;

  // Zero means no limit.
  std::chrono::milliseconds timeout{0};        // establishing a connection
  std::chrono::milliseconds read_timeout{0};   // each network read
  std::chrono::milliseconds write_timeout{0};  // each network write

  std::string charset;    // first of a comma-separated list; empty = client default
  std::string collation;  // empty = the charset's default
  bool allow_cleartext_passwords = false;
  // PEM file of the node's RSA public key ("serverPubKey"): the SHA-256
  // login plugins encrypt the password to it over plain TCP. Without it they
  // send the password only over TLS or a Unix socket; a key the node offers
  // is never used, since any node could offer its own.
  std::string server_pub_key;

  // Host part of a tcp address, without IPv6 brackets; the name that the
  // server certificate must match. Empty for unix.
  std::string host() const;
  // Port of a tcp address; 0 for unix.
  unsigned port() const;
};

// Parses a connection string. Fails with "invalid DSN: ..." for a malformed
// string or parameter, and with "invalid value / unknown config name: " and
// the value for a "tls" value that is neither a keyword nor a registered
// configuration.
platform::Result<Config> ParseDsn(std::string_view dsn);

// The connection string of `cfg`, which ParseDsn reads back to an equal
// Config: the database name and every parameter value are percent-encoded,
// and only settings that differ from the defaults are written. Fails, naming
// the field but never its value, when a field cannot be written so that it
// reads back the same: a user holding ":", a tcp address that is not
// "host:port" or "[v6]:port" or that holds "/", "@", "(" or ")", an empty
// socket path or one holding "@", a network other than tcp and unix.
platform::Result<std::string> FormatDsn(const Config& cfg);

// `value` with everything but the unreserved characters of RFC 3986
// percent-encoded, so that it never holds the "/", "?", "&" or "=" that
// delimit a connection string; ParseDsn decodes it.
std::string PercentEncode(std::string_view value);

}  // namespace platform::sql
