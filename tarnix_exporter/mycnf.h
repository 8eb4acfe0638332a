// Credentials from a MySQL-style option file: the connection string the
// exporter uses when DATA_SOURCE_NAME is not set, and the "custom" TLS
// configuration for a private CA and an optional client certificate.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace tarnix {

// Reads `section` of the option file `file` (keys user, password, host, port,
// socket, ssl-ca, ssl-cert, ssl-key) and composes
//   user:password@unix(socket)/information_schema      when socket is set,
//   user:password@tcp(host:port)/information_schema    otherwise,
// with "?tls=custom" appended when ssl-ca is set (after registering that
// configuration with CustomizeTls). host defaults to "localhost", an empty
// or absent port to 3306 (any other value that is not a port number is an
// error naming the value, the section and the file); an IPv6
// host literal is written in brackets; otherwise user, password, host and
// socket are inserted unchanged. A missing section reads as an empty one; an empty
// section name reads the "DEFAULT" section. Logs the result at debug level
// without its password. Fails when the file cannot be read, when the section
// lacks a user or a password (the error names section and file, so the
// operator knows what to fill in), or when the TLS files are unusable.
platform::Result<std::string> ParseMycnf(const std::string& file, const std::string& section);

// node::RegisterTlsFiles under the name "custom", the exporter's own; a bad
// file stops start-up.
platform::Error CustomizeTls(const std::string& ca_path, const std::string& cert_path,
                             const std::string& key_path);

}  // namespace tarnix
