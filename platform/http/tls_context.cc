#include "platform/http/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <exception>
#include <string>

#include "platform/base/file.h"

namespace platform::http {

namespace {

// OpenSSL's reasons for the failures queued since the last call, oldest
// first, e.g. "PEM: no start line"; the queue is emptied.
std::string OpenSslReasons() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    const char* lib = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    std::string one = reason != nullptr ? reason : "error " + std::to_string(code);
    if (lib != nullptr) one = std::string(lib) + ": " + one;
    if (out.find(one) == std::string::npos) out += (out.empty() ? "" : "; ") + one;
  }
  return out.empty() ? "unknown error" : out;
}

Error FileError(const std::string& key, const std::string& path, const std::string& what) {
  return Error("tls_server_config." + key + " " + path + ": " + what + " (" + OpenSslReasons() + ")");
}

// Gives the file's own error (missing, unreadable) before OpenSSL's.
Error CheckReadable(const std::string& key, const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error().Wrap("tls_server_config." + key + ": ");
  return Error();
}

// ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, ECDSA or RSA keys.
constexpr char kForwardSecretAead[] = "ECDHE+AESGCM:ECDHE+CHACHA20";

// The modes that ask for a certificate without verifying it.
int AcceptAnyCertificate(int /*preverified*/, X509_STORE_CTX* /*store*/) { return 1; }

// Never prompts on a terminal for an encrypted key's pass phrase.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

Error Configure(const TlsServerConfig& config, SSL_CTX* ctx) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_min_proto_version(ctx, static_cast<int>(config.min_version)) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, static_cast<int>(config.max_version)) != 1) {
    return Error("tls_server_config: the versions are not supported (" + OpenSslReasons() + ")");
  }

  // TLS 1.0 and 1.1 sign with SHA-1, which OpenSSL's default security level
  // forbids; an operator who lowers min_version wants them to work.
  const std::string level = config.min_version < TlsVersion::kTls12 ? ":@SECLEVEL=0" : "";
  std::string ciphers;
  for (const std::string& suite : config.cipher_suites) {
    std::string name = OpenSslCipherName(suite).value_or("");
    if (name.empty()) continue;  // a TLS 1.3 suite: always on
    if (SSL_CTX_set_cipher_list(ctx, (name + level).c_str()) != 1) {
      return Error("tls_server_config.cipher_suites: " + suite + " is not available in this OpenSSL build (" +
                   OpenSslReasons() + ")");
    }
    ciphers += (ciphers.empty() ? "" : ":") + name;
  }
  // Without a list, TLS 1.2 gets the suites with forward secrecy and
  // authenticated encryption only; an operator who lowered min_version gets
  // the library's defaults, since the old versions have no such suite.
  if (ciphers.empty()) ciphers = config.min_version < TlsVersion::kTls12 ? "DEFAULT" : kForwardSecretAead;
  if (SSL_CTX_set_cipher_list(ctx, (ciphers + level).c_str()) != 1) {
    return Error("tls_server_config.cipher_suites: not usable (" + OpenSslReasons() + ")");
  }

  if (!config.curve_preferences.empty()) {
    std::string groups;
    for (const std::string& curve : config.curve_preferences) {
      if (!groups.empty()) groups += ':';
      groups += OpenSslGroupName(curve).value_or(curve);
    }
    if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
      return Error("tls_server_config.curve_preferences: not usable (" + OpenSslReasons() + ")");
    }
  }

  if (Error e = CheckReadable("cert_file", config.cert_file); !e.ok()) return e;
  if (SSL_CTX_use_certificate_chain_file(ctx, config.cert_file.c_str()) != 1) {
    return FileError("cert_file", config.cert_file, "no usable PEM certificate");
  }
  if (Error e = CheckReadable("key_file", config.key_file); !e.ok()) return e;
  EVP_PKEY* key = nullptr;
  if (BIO* bio = BIO_new_file(config.key_file.c_str(), "r"); bio != nullptr) {
    key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
    BIO_free(bio);
  }
  if (key == nullptr) return FileError("key_file", config.key_file, "no usable unencrypted PEM private key");
  const bool matches = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!matches) {
    return FileError("key_file", config.key_file, "does not belong to the certificate in " + config.cert_file);
  }

  if (config.client_ca_file.empty() && config.client_auth_type == ClientAuth::kVerifyClientCertIfGiven) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Error("tls_server_config: the system's CA certificates are not usable (" + OpenSslReasons() + ")");
    }
  }
  if (!config.client_ca_file.empty()) {
    if (Error e = CheckReadable("client_ca_file", config.client_ca_file); !e.ok()) return e;
    if (SSL_CTX_load_verify_locations(ctx, config.client_ca_file.c_str(), nullptr) != 1) {
      return FileError("client_ca_file", config.client_ca_file, "no usable PEM CA certificate");
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(config.client_ca_file.c_str());
    if (names == nullptr) return FileError("client_ca_file", config.client_ca_file, "no usable PEM CA certificate");
    SSL_CTX_set_client_CA_list(ctx, names);  // takes ownership
  }

  int mode = SSL_VERIFY_NONE;
  SSL_verify_cb callback = nullptr;
  switch (config.client_auth_type) {
    case ClientAuth::kNoClientCert:
      break;
    case ClientAuth::kRequestClientCert:
      mode = SSL_VERIFY_PEER;
      callback = AcceptAnyCertificate;
      break;
    case ClientAuth::kRequireAnyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      callback = AcceptAnyCertificate;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  SSL_CTX_set_verify(ctx, mode, callback);
  // Resumed sessions must stay within this context; OpenSSL refuses to
  // resume a verified session without one.
  static constexpr unsigned char kSessionContext[] = "tarnix-web";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
  return Error();
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const TlsServerConfig& config) {
  ERR_clear_error();
  std::shared_ptr<boost::asio::ssl::context> context;
  try {
    context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Error(std::string("TLS: cannot create a context: ") + e.what());
  }
  Error e = Configure(config, context->native_handle());
  ERR_clear_error();
  if (!e.ok()) return e;
  return context;
}

}  // namespace platform::http
