#include "platform/sql/login_guard.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysql/plugin_auth.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <unordered_map>

#include "platform/base/file.h"
#include "platform/base/thread_annotations.h"

namespace platform::sql::internal {
namespace {

// The client library's authentication plugin, as its client_plugin.h lays it
// out; that header includes files the packaged library does not ship.
struct AuthPlugin {
  int type;
  unsigned int interface_version;
  const char* name;
  const char* author;
  const char* desc;
  unsigned int version[3];
  const char* license;
  void* mysql_api;
  int (*init)(char*, size_t, int, va_list);
  int (*deinit)();
  int (*options)(const char* option, const void*);
  int (*authenticate_user)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};
constexpr int kAuthenticationPlugin = 2;
constexpr unsigned int kAuthenticationInterface = 0x0100;

constexpr size_t kNonceLength = 20;
constexpr unsigned char kFastAuthOk = 3;
constexpr unsigned char kFullAuthNeeded = 4;

// Policies of the logins in progress, by handle. A plugin is handed only the
// handle, and the library offers no place of ours in it.
class PolicyTable {
 public:
  void Set(const MYSQL* m, LoginPolicy* policy) {
    platform::MutexLock lock(&mu_);
    policies_[m] = policy;
  }
  void Erase(const MYSQL* m) {
    platform::MutexLock lock(&mu_);
    policies_.erase(m);
  }
  LoginPolicy* Find(const MYSQL* m) {
    platform::MutexLock lock(&mu_);
    auto it = policies_.find(m);
    return it == policies_.end() ? nullptr : it->second;
  }

 private:
  platform::Mutex mu_;
  std::unordered_map<const MYSQL*, LoginPolicy*> policies_ GUARDED_BY(mu_);
};

PolicyTable& Policies() {
  static PolicyTable table;
  return table;
}

// A login without a policy of ours (none should exist) gets the strictest.
LoginPolicy& PolicyOf(const MYSQL* m) {
  if (LoginPolicy* p = Policies().Find(m)) return *p;
  thread_local LoginPolicy strictest;
  strictest = LoginPolicy{};
  return strictest;
}

bool TlsUp(MYSQL* m) { return mysql_get_ssl_cipher(m) != nullptr; }

// Ends the login with `text` as the connection's error.
int Refuse(MYSQL* m, LoginPolicy& policy, const std::string& text) {
  policy.refusal = text;
  m->net.last_errno = CR_AUTH_PLUGIN_ERR;
  std::snprintf(m->net.last_error, sizeof(m->net.last_error), "%s", text.c_str());
  std::snprintf(m->net.sqlstate, sizeof(m->net.sqlstate), "%s", "HY000");
  return CR_ERROR;
}

std::string NoKeyRefusal(const char* plugin) {
  return std::string("login refused: the node asked for the password encrypted with its ") + plugin +
         " RSA key, and over plain TCP a node that sends its own key could read the password; give the node's "
         "public key file with serverPubKey=/path/to/key.pem (option file: server-public-key-path), or connect "
         "over TLS (tls=true) or a Unix socket";
}

// The nonce the node sent, either in its greeting or its switch request.
bool ReadNonce(MYSQL_PLUGIN_VIO* vio, std::string* nonce) {
  unsigned char* packet = nullptr;
  int length = vio->read_packet(vio, &packet);
  if (length < static_cast<int>(kNonceLength)) return false;
  nonce->assign(reinterpret_cast<const char*>(packet), kNonceLength);
  return true;
}

bool Write(MYSQL_PLUGIN_VIO* vio, const std::string& bytes) {
  return vio->write_packet(vio, reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size())) == 0;
}

std::string Password(MYSQL* m) { return m->passwd == nullptr ? std::string() : std::string(m->passwd); }

// The password's last step of both SHA-256 plugins: as it is where nobody
// else can read it, else encrypted to the key the operator gave, else not at all.
int SendPassword(MYSQL_PLUGIN_VIO* vio, MYSQL* m, LoginPolicy& policy, const std::string& nonce,
                 const char* plugin) {
  const std::string password = Password(m);
  if (TlsUp(m) || policy.unix_socket) {
    return Write(vio, std::string(password.c_str(), password.size() + 1)) ? CR_OK : CR_ERROR;
  }
  if (policy.server_pub_key.empty()) return Refuse(m, policy, NoKeyRefusal(plugin));
  platform::Result<std::string> pem = platform::ReadFile(policy.server_pub_key);
  if (!pem.ok()) {
    return Refuse(m, policy, "login refused: cannot read the node's public key (serverPubKey): " + pem.error().message());
  }
  platform::Result<std::string> sealed = EncryptPassword(password, nonce, *pem);
  if (!sealed.ok()) {
    return Refuse(m, policy, "login refused: serverPubKey " + policy.server_pub_key + ": " + sealed.error().message());
  }
  return Write(vio, *sealed) ? CR_OK : CR_ERROR;
}

int CachingSha2Login(MYSQL_PLUGIN_VIO* vio, MYSQL* m) {
  LoginPolicy& policy = PolicyOf(m);
  std::string nonce;
  if (!ReadNonce(vio, &nonce)) return CR_SERVER_HANDSHAKE_ERR;
  const std::string password = Password(m);
  if (password.empty()) return Write(vio, std::string(1, '\0')) ? CR_OK : CR_ERROR;
  if (!Write(vio, CachingSha2Scramble(password, nonce))) return CR_ERROR;

  unsigned char* packet = nullptr;
  const int length = vio->read_packet(vio, &packet);
  if (length < 0) return CR_ERROR;
  if (length == 1 && packet[0] == kFastAuthOk) return CR_OK;
  if (length == 1 && packet[0] == kFullAuthNeeded) return SendPassword(vio, m, policy, nonce, "caching_sha2_password");
  // An OK, an error or a switch request: the library reads it where it lies.
  return CR_OK_HANDSHAKE_COMPLETE;
}

int Sha256Login(MYSQL_PLUGIN_VIO* vio, MYSQL* m) {
  LoginPolicy& policy = PolicyOf(m);
  std::string nonce;
  if (!ReadNonce(vio, &nonce)) return CR_SERVER_HANDSHAKE_ERR;
  if (Password(m).empty()) return Write(vio, std::string(1, '\0')) ? CR_OK : CR_ERROR;
  return SendPassword(vio, m, policy, nonce, "sha256_password");
}

int ClearLogin(MYSQL_PLUGIN_VIO* vio, MYSQL* m) {
  LoginPolicy& policy = PolicyOf(m);
  if (!policy.cleartext_allowed || !(TlsUp(m) || policy.unix_socket)) {
    return Refuse(m, policy,
                  "login refused: the node asked for the password as it is (mysql_clear_password), which is sent "
                  "only with allowCleartextPasswords=true over TLS or a Unix socket");
  }
  const std::string password = Password(m);
  return Write(vio, std::string(password.c_str(), password.size() + 1)) ? CR_OK : CR_ERROR;
}

AuthPlugin MakePlugin(const char* name, int (*login)(MYSQL_PLUGIN_VIO*, MYSQL*)) {
  AuthPlugin p{};
  p.type = kAuthenticationPlugin;
  p.interface_version = kAuthenticationInterface;
  p.name = name;
  p.author = "tarnix_exporter";
  p.desc = "password sent only where nobody else can read it";
  p.version[0] = 1;
  p.license = "Apache-2.0";
  p.authenticate_user = login;
  return p;
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

platform::Error InstallLoginPlugins() {
  static AuthPlugin plugins[] = {
      MakePlugin("caching_sha2_password", CachingSha2Login),
      MakePlugin("sha256_password", Sha256Login),
      MakePlugin("mysql_clear_password", ClearLogin),
  };
  static const platform::Error kInstalled = [] {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) return platform::Error("out of memory making a connection handle");
    platform::Error err;
    for (auto& p : plugins) {
      if (mysql_client_register_plugin(m, reinterpret_cast<st_mysql_client_plugin*>(&p)) == nullptr) {
        err = platform::Error(std::string("cannot install the login plugin ") + p.name + ": " + mysql_error(m));
        break;
      }
    }
    mysql_close(m);
    return err;
  }();
  return kInstalled;
}

ScopedLoginPolicy::ScopedLoginPolicy(const MYSQL* mysql, LoginPolicy* policy) : mysql_(mysql) {
  Policies().Set(mysql, policy);
}

ScopedLoginPolicy::~ScopedLoginPolicy() { Policies().Erase(mysql_); }

GreetingTls ReadGreetingTls(std::string_view bytes) {
  constexpr size_t kHeader = 4;
  constexpr unsigned char kProtocol = 10;
  constexpr unsigned kClientSsl = 0x0800;
  if (bytes.size() <= kHeader) return GreetingTls::kIncomplete;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const size_t length = byte(0) | byte(1) << 8 | byte(2) << 16;
  std::string_view payload = bytes.substr(kHeader);
  if (byte(kHeader) != kProtocol) return GreetingTls::kNotGreeting;
  const bool whole = payload.size() >= length;
  const size_t version_end = payload.substr(0, length).find('\0', 1);
  if (version_end == std::string_view::npos) return whole ? GreetingTls::kNotGreeting : GreetingTls::kIncomplete;
  // version NUL, connection id (4), first nonce part (8), filler (1), capabilities (2)
  const size_t caps = version_end + 1 + 4 + 8 + 1;
  if (caps + 2 > length) return GreetingTls::kNotGreeting;
  if (caps + 2 > payload.size()) return GreetingTls::kIncomplete;
  const unsigned flags = byte(kHeader + caps) | byte(kHeader + caps + 1) << 8;
  return (flags & kClientSsl) != 0 ? GreetingTls::kOffered : GreetingTls::kNotOffered;
}

GreetingTls PeekGreetingTls(int fd) {
  constexpr int kTries = 200;
  char buffer[512];
  GreetingTls seen = GreetingTls::kIncomplete;
  for (int i = 0; i < kTries && seen == GreetingTls::kIncomplete; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return GreetingTls::kNotGreeting;  // closed: the library reports it
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return GreetingTls::kNotGreeting;
    if (n < 0) continue;
    seen = ReadGreetingTls(std::string_view(buffer, static_cast<size_t>(n)));
  }
  return seen;
}

std::string CachingSha2Scramble(const std::string& password, const std::string& nonce) {
  unsigned char stage1[32], stage2[32], stage3[32];
  EVP_Digest(password.data(), password.size(), stage1, nullptr, EVP_sha256(), nullptr);
  EVP_Digest(stage1, sizeof stage1, stage2, nullptr, EVP_sha256(), nullptr);
  std::string salted(reinterpret_cast<const char*>(stage2), sizeof stage2);
  salted += nonce;
  EVP_Digest(salted.data(), salted.size(), stage3, nullptr, EVP_sha256(), nullptr);
  std::string out(32, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(stage1[i] ^ stage3[i]);
  return out;
}

platform::Result<std::string> EncryptPassword(const std::string& password, const std::string& nonce,
                                              const std::string& pem) {
  if (nonce.empty()) return platform::Error("the node sent no nonce");
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (key == nullptr || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return platform::Error("not an RSA public key in PEM form (-----BEGIN PUBLIC KEY-----)");
  }
  std::string plain(password.c_str(), password.size() + 1);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ nonce[i % nonce.size()]);
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t length = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, plain.size()) <= 0) {
    return platform::Error("cannot encrypt with this key");
  }
  std::string out(length, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in, plain.size()) <= 0) {
    return platform::Error("the password is too long for this key");
  }
  out.resize(length);
  return out;
}

}  // namespace platform::sql::internal
