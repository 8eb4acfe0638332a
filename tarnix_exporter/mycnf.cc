#include "tarnix_exporter/mycnf.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/base/file.h"
#include "platform/base/strings.h"
#include "platform/ini/ini.h"
#include "platform/log/log.h"
#include "platform/sql/dsn.h"
#include "platform/sql/tls.h"
#include "tarnix_exporter/redact.h"

namespace tarnix {
namespace {

constexpr char kDatabase[] = "information_schema";
constexpr char kTLSName[] = "custom";
constexpr uint64_t kDefaultPort = 3306;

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

// Loads the first certificate of certPath and the private key of keyPath and
// checks that they belong together. The texts say what is wrong without
// repeating the paths, which the caller's message already names.
platform::Error CheckKeyPair(const std::string& certPath, const std::string& keyPath) {
  auto cert_pem = platform::ReadFile(certPath, platform::kMaxCertificateFileBytes);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = platform::ReadFile(keyPath);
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

// The tcp address for host and port. An IPv6 literal is put in brackets so
// that its colons cannot be mistaken for the port's.
std::string TCPAddress(const std::string& host, uint64_t port) {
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

platform::Error customizeTLS(const std::string& caPath, const std::string& certPath,
                             const std::string& keyPath) {
  return RegisterTLSFiles(kTLSName, caPath, certPath, keyPath);
}

platform::Error RegisterTLSFiles(const std::string& name, const std::string& caPath,
                                 const std::string& certPath, const std::string& keyPath) {
  auto ca_pem = platform::ReadFile(caPath, platform::kMaxCertificateFileBytes);
  if (!ca_pem.ok()) return ca_pem.error();
  if (CountCertificates(*ca_pem) == 0) {
    return platform::Error("failed parse pem-encoded CA certificates from " + caPath);
  }
  platform::sql::TLSConfig config;
  config.ca_file = caPath;
  if (!certPath.empty() && !keyPath.empty()) {
    if (platform::Error err = CheckKeyPair(certPath, keyPath); !err.ok()) {
      return platform::Error("failed to parse pem-encoded SSL cert " + certPath + " or SSL key " +
                             keyPath + ": " + err.message());
    }
    config.cert_file = certPath;
    config.key_file = keyPath;
  }
  platform::sql::RegisterTLSConfig(name, std::move(config));
  return platform::Error();
}

platform::Result<std::string> parseMycnf(const std::string& file, const std::string& section) {
  auto ini = platform::ini::File::Load(file);
  if (!ini.ok()) return platform::Error("failed reading ini file: " + ini.error().message());
  auto get = [&](const char* key) { return ini->Get(section, key).value_or(""); };

  const std::string user = get("user");
  const std::string password = get("password");
  if (user.empty()) {
    return platform::Error("no user or password specified under [" + section + "] in " + file);
  }
  std::string host = get("host");
  if (host.empty()) host = "localhost";
  const std::string port_text = get("port");
  const platform::Result<uint64_t> port_or = ParsePort(port_text);
  if (!port_or.ok()) {
    return platform::Error("port " + platform::Quote(port_text) + " under [" + section + "] in " + file +
                           " " + port_or.error().message());
  }
  const uint64_t port = *port_or;
  const std::string socket = get("socket");

  std::string dsn;
  if (!socket.empty()) {
    dsn = user + ":" + password + "@unix(" + socket + ")/" + kDatabase;
  } else {
    dsn = user + ":" + password + "@tcp(" + TCPAddress(host, port) + ")/" + kDatabase;
  }

  const std::string ssl_ca = get("ssl-ca");
  if (!ssl_ca.empty()) {
    if (platform::Error err = customizeTLS(ssl_ca, get("ssl-cert"), get("ssl-key")); !err.ok()) {
      return platform::Error("failed to register a custom TLS configuration for tarnix dsn: " +
                             err.message());
    }
    dsn += "?tls=custom";
  }
  if (const std::string key = get("server-public-key-path"); !key.empty()) {
    dsn += (ssl_ca.empty() ? "?" : "&") + std::string("serverPubKey=") + platform::sql::PercentEncode(key);
  }
  LOG_DEBUG(WithoutPassword(dsn));
  return dsn;
}

}  // namespace tarnix
