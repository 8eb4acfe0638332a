// The server-side TLS context of a web configuration's tls_server_config.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "platform/base/error.h"
#include "platform/http/web_config.h"

namespace platform::http {

// Builds a context that serves `config`: its certificate chain and key, the
// protocol versions, cipher suites (TLS 1.2 and below) and groups, and the
// client-certificate mode:
//   NoClientCert                none asked for
//   RequestClientCert           asked for; any certificate or none is accepted
//   RequireAnyClientCert        a certificate is required, but not verified
//   VerifyClientCertIfGiven     none is fine; one sent must chain to client_ca_file
//   RequireAndVerifyClientCert  one is required and must chain to client_ca_file
// A client_ca_file given with a non-verifying mode only names the CAs in the
// certificate request. A min_version below TLS12 also lowers OpenSSL's
// security level so that those versions can be negotiated at all.
//
// The files are read here with platform::ReadFile (regular files only; 16
// MiB for certificates, 1 MiB for the key) and handed to OpenSSL from
// memory, so the library never opens a path itself.
//
// Fails naming the key or file at fault, e.g. `tls_server_config.cert_file
// /etc/x/server.crt: no certificate found (PEM: no start line)`. An
// encrypted key_file is an error, never a prompt.
//
// The context is immutable once returned and may serve many connections on
// many threads at once.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const TlsServerConfig& config);

}  // namespace platform::http
