#include "platform/http/tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <exception>
#include <memory>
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

// The file's bytes, read here rather than by OpenSSL so that its own
// error (missing, unreadable, not a regular file, too large) comes first
// and nothing the library opens can block or fill the memory.
Result<std::string> ReadPem(const std::string& key, const std::string& path, size_t max_bytes) {
  Result<std::string> text = ReadFile(path, max_bytes);
  if (!text.ok()) return text.error().Wrap("tls_server_config." + key + ": ");
  return text;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr MemoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
}

// The leaf first, then the rest of the chain, as
// SSL_CTX_use_certificate_chain_file takes them from a file.
bool UseCertificateChain(SSL_CTX* ctx, const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return false;
  const bool used = SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  if (!used || SSL_CTX_clear_chain_certs(ctx) != 1) return false;
  while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
      X509_free(ca);
      return false;
    }
  }
  // The end of the input reads as "no start line"; anything else is a
  // broken certificate in the chain.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) ERR_clear_error();
  return ERR_peek_error() == 0;
}

// Trusts every certificate of the bundle for client certificates and names
// them in the certificate request.
bool UseClientCas(SSL_CTX* ctx, const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    const bool added = X509_STORE_add_cert(store, ca) == 1 && SSL_CTX_add_client_CA(ctx, ca) == 1;
    X509_free(ca);
    if (!added) return false;
    ++count;
  }
  if (count == 0) return false;
  ERR_clear_error();  // the end of the input
  return true;
}

// ECDHE key exchange with AES-GCM or ChaCha20-Poly1305, ECDSA or RSA keys.
constexpr char kForwardSecretAead[] = "ECDHE+AESGCM:ECDHE+CHACHA20";

// The modes that ask for a certificate without verifying it.
int AcceptAnyCertificate(int /*preverified*/, X509_STORE_CTX* /*store*/) { return 1; }

// Never prompts on a terminal for an encrypted key's pass phrase.
int NoPassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) { return 0; }

// The protocol versions, and the TLS 1.2 suites: the configured ones, else
// the forward-secret AEAD ones.
Error UseVersionsAndCiphers(const TlsServerConfig& config, SSL_CTX* ctx) {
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
  return Error();
}

// The key-exchange groups in the configured order; without a list, the
// library's.
Error UseCurves(const TlsServerConfig& config, SSL_CTX* ctx) {
  if (config.curve_preferences.empty()) return Error();
  std::string groups;
  for (const std::string& curve : config.curve_preferences) {
    if (!groups.empty()) groups += ':';
    groups += OpenSslGroupName(curve).value_or(curve);
  }
  if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
    return Error("tls_server_config.curve_preferences: not usable (" + OpenSslReasons() + ")");
  }
  return Error();
}

// The certificate chain and its private key, which must belong together.
Error UseKeyPair(const TlsServerConfig& config, SSL_CTX* ctx) {
  Result<std::string> cert = ReadPem("cert_file", config.cert_file, kMaxCertificateFileBytes);
  if (!cert.ok()) return cert.error();
  if (!UseCertificateChain(ctx, *cert)) return FileError("cert_file", config.cert_file, "no usable PEM certificate");
  Result<std::string> key_pem = ReadPem("key_file", config.key_file, kMaxFileBytes);
  if (!key_pem.ok()) return key_pem.error();
  EVP_PKEY* key = PEM_read_bio_PrivateKey(MemoryBio(*key_pem).get(), nullptr, NoPassphrase, nullptr);
  if (key == nullptr) return FileError("key_file", config.key_file, "no usable unencrypted PEM private key");
  const bool matches = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  if (!matches) {
    return FileError("key_file", config.key_file, "does not belong to the certificate in " + config.cert_file);
  }
  return Error();
}

// The CAs that client certificates are verified against: client_ca_file,
// else (for verify-if-given) the system's.
Error UseClientCaFile(const TlsServerConfig& config, SSL_CTX* ctx) {
  if (config.client_ca_file.empty() && config.client_auth_type == ClientAuth::kVerifyClientCertIfGiven) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Error("tls_server_config: the system's CA certificates are not usable (" + OpenSslReasons() + ")");
    }
  }
  if (!config.client_ca_file.empty()) {
    Result<std::string> cas = ReadPem("client_ca_file", config.client_ca_file, kMaxCertificateFileBytes);
    if (!cas.ok()) return cas.error();
    if (!UseClientCas(ctx, *cas)) {
      return FileError("client_ca_file", config.client_ca_file, "no usable PEM CA certificate");
    }
  }
  return Error();
}

// Whether a client certificate is asked for, required and verified.
void SetClientVerification(const TlsServerConfig& config, SSL_CTX* ctx) {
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
}

Error Configure(const TlsServerConfig& config, SSL_CTX* ctx) {
  if (Error e = UseVersionsAndCiphers(config, ctx); !e.ok()) return e;
  if (Error e = UseCurves(config, ctx); !e.ok()) return e;
  if (Error e = UseKeyPair(config, ctx); !e.ok()) return e;
  if (Error e = UseClientCaFile(config, ctx); !e.ok()) return e;
  SetClientVerification(config, ctx);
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
