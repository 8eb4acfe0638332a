// The part of a MySQL-style option file that connects to a node: one
// section's credentials and addresses, and the TLS files a section names.
// The exporter's own credentials and every probe's auth module read their
// sections the same way.
#pragma once

#include <string>

#include "platform/base/error.h"
#include "platform/ini/ini.h"

namespace tarnix::node {

// A section's connection keys as written; a key the section lacks reads as
// empty (in a dotted section, as its parent has it: see ini::File::Get).
struct SectionKeys {
  std::string user;
  std::string password;
  std::string host;
  std::string port;
  std::string socket;
  std::string ssl_ca;
  std::string ssl_cert;
  std::string ssl_key;
  std::string server_public_key_path;
};

// `section` of `ini`; a missing section reads as an empty one. Fails with
// "no user or password specified under [<section>]" when it gives no user:
// the caller adds which file that is.
platform::Result<SectionKeys> SectionConfig(const platform::ini::File& ini, const std::string& section);

// Checks the PEM files and registers them as the TLS configuration `name`:
// the certificates of ca_path as the only trusted roots, and the
// cert_path/key_path pair as client certificate when both are given (one alone
// is ignored). The files are checked now, so that a bad one is reported where
// it is configured, and read again by the driver at each connect. Fails,
// naming the file, when the CA file cannot be read or holds no certificate,
// or when the client pair cannot be read, holds no certificate or no
// unencrypted key, or does not match.
platform::Error RegisterTlsFiles(const std::string& name, const std::string& ca_path,
                                 const std::string& cert_path, const std::string& key_path);

}  // namespace tarnix::node
