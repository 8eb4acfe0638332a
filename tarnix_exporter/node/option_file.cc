#include "tarnix_exporter/node/option_file.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <utility>

#include "platform/base/file.h"
#include "platform/sql/tls.h"

namespace tarnix::node {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr MemoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
}

// Counts the PEM "CERTIFICATE" blocks that hold a parseable certificate;
// other blocks are skipped.
int CountCertificates(const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  int count = 0;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        ++count;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input is reported as an error
  return count;
}

// Loads the first certificate of cert_path and the private key of key_path and
// checks that they belong together. The texts say what is wrong without
// repeating the paths, which the caller's message already names.
platform::Error CheckKeyPair(const std::string& cert_path, const std::string& key_path) {
  auto cert_pem = platform::ReadFile(cert_path, platform::kMaxCertificateFileBytes);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = platform::ReadFile(key_path);
  if (!key_pem.ok()) return key_pem.error();

  BioPtr cert_bio = MemoryBio(*cert_pem);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), &X509_free);
  ERR_clear_error();
  if (!cert) return platform::Error("failed to find certificate PEM data in certificate input");

  BioPtr key_bio = MemoryBio(*key_pem);
  // A callback that gives no passphrase: an encrypted key fails here instead
  // of prompting on the terminal when the first connection is made.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr,
                              [](char*, int, int, void*) { return 0; }, nullptr),
      &EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return platform::Error("failed to find unencrypted private key PEM data in key input");

  const bool match = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  if (!match) return platform::Error("private key does not match public key");
  return platform::Error();
}

}  // namespace

platform::Result<SectionKeys> SectionConfig(const platform::ini::File& ini, const std::string& section) {
  auto get = [&](const char* key) { return ini.Get(section, key).value_or(""); };
  SectionKeys keys;
  keys.user = get("user");
  if (keys.user.empty()) return platform::Error("no user or password specified under [" + section + "]");
  keys.password = get("password");
  keys.host = get("host");
  keys.port = get("port");
  keys.socket = get("socket");
  keys.ssl_ca = get("ssl-ca");
  keys.ssl_cert = get("ssl-cert");
  keys.ssl_key = get("ssl-key");
  keys.server_public_key_path = get("server-public-key-path");
  return keys;
}

platform::Error RegisterTlsFiles(const std::string& name, const std::string& ca_path,
                                 const std::string& cert_path, const std::string& key_path) {
  auto ca_pem = platform::ReadFile(ca_path, platform::kMaxCertificateFileBytes);
  if (!ca_pem.ok()) return ca_pem.error();
  if (CountCertificates(*ca_pem) == 0) {
    return platform::Error("failed parse pem-encoded CA certificates from " + ca_path);
  }
  platform::sql::TlsConfig config;
  config.ca_file = ca_path;
  if (!cert_path.empty() && !key_path.empty()) {
    if (platform::Error err = CheckKeyPair(cert_path, key_path); !err.ok()) {
      return platform::Error("failed to parse pem-encoded SSL cert " + cert_path + " or SSL key " +
                             key_path + ": " + err.message());
    }
    config.cert_file = cert_path;
    config.key_file = key_path;
  }
  platform::sql::RegisterTlsConfig(name, std::move(config));
  return platform::Error();
}

}  // namespace tarnix::node
