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
// configuration with customizeTLS). host defaults to "localhost", port to
// 3306 (also for a value that is not an unsigned decimal number); an IPv6
// host literal is written in brackets; otherwise user, password, host and
// socket are inserted unchanged. A missing section reads as an empty one; an empty
// section name reads the "DEFAULT" section. Logs the result at debug level
// without its password. Error texts:
//   "failed reading ini file: <reader error>"
//   "no user or password specified under [<section>] in <file>"
//   "failed to register a custom TLS configuration for tarnix dsn: <error>"
platform::Result<std::string> parseMycnf(const std::string& file, const std::string& section);

// Checks the PEM files and registers the TLS configuration "custom": the
// certificates of caPath as the only trusted roots, and the certPath/keyPath
// pair as client certificate when both are given (one alone is ignored).
// The files are checked now, so that a bad one stops start-up, and read
// again by the driver at each connect. Errors: the reading error of caPath
// ("open <path>: no such file or directory"), "failed parse pem-encoded CA
// certificates from <caPath>", or "failed to parse pem-encoded SSL cert
// <cert> or SSL key <key>: <reason>" when either file cannot be read, holds
// no certificate or no unencrypted key, or the two do not match.
platform::Error customizeTLS(const std::string& caPath, const std::string& certPath,
                             const std::string& keyPath);

// customizeTLS under another configuration name, for connections whose
// option-file section is not the exporter's own (the probes' auth modules).
platform::Error RegisterTLSFiles(const std::string& name, const std::string& caPath,
                                 const std::string& certPath, const std::string& keyPath);

}  // namespace tarnix
