// The client side of the login steps that could hand a node the password:
// the clear-text plugin and the RSA exchanges of caching_sha2_password and
// sha256_password. The client library asks the node for its RSA key when it
// has none and encrypts the password to whatever comes back, so a node (or
// anything a probe is pointed at) could decrypt it with its own key. These
// implementations take the library's place for those three plugins and send
// the password, in clear or encrypted, only where a stranger cannot read it:
//   - over TLS that is actually up, or a Unix socket;
//   - encrypted with a public key the operator gave (serverPubKey);
// and never ask the node for its key. The scramble-only fast path of
// caching_sha2_password works everywhere.
//
// Internal to platform/sql (pool.cc); not for other modules.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

struct st_mysql;  // MYSQL of the client library

namespace platform::sql::internal {

// What one login may do with the password.
struct LoginPolicy {
  bool unix_socket = false;         // the connection is a Unix socket
  bool cleartext_allowed = false;   // allowCleartextPasswords=true
  std::string server_pub_key;       // PEM file of the node's public key; empty: none given

  // Set by a plugin that refused to go on: why, in words for the operator.
  std::string refusal;
};

// Puts this module's plugins in the client library's place. Call once, after
// the library is initialised and before the first connect; later calls do
// nothing. Fails when the library already holds plugins of these names.
platform::Error InstallLoginPlugins();

// While alive, logins on `mysql` follow `policy`, which must outlive it.
class ScopedLoginPolicy {
 public:
  ScopedLoginPolicy(const st_mysql* mysql, LoginPolicy* policy);
  ~ScopedLoginPolicy();
  ScopedLoginPolicy(const ScopedLoginPolicy&) = delete;
  ScopedLoginPolicy& operator=(const ScopedLoginPolicy&) = delete;

 private:
  const st_mysql* mysql_;
};

// What a node's greeting says of TLS. The client library, when it does not
// verify the certificate, answers a greeting without TLS in plain; a
// connection string that demands TLS must not, so the greeting is read off
// the socket (peeked, left for the library) before the library answers it.
enum class GreetingTls {
  kOffered,
  kNotOffered,
  kIncomplete,   // more bytes are on the way
  kNotGreeting,  // an error packet or an unknown protocol: the library reports it
};
GreetingTls ReadGreetingTls(std::string_view bytes);

// Peeks at the greeting waiting on `fd`, giving a greeting that arrives in
// pieces about a second to complete.
GreetingTls PeekGreetingTls(int fd);

// The scramble answer of caching_sha2_password:
// SHA256(password) XOR SHA256(SHA256(SHA256(password)) + nonce).
std::string CachingSha2Scramble(const std::string& password, const std::string& nonce);

// The password with its terminating NUL, XORed with the nonce and encrypted
// with RSA-OAEP to the PEM public key in `pem`, as both SHA-256 plugins send it.
platform::Result<std::string> EncryptPassword(const std::string& password, const std::string& nonce,
                                              const std::string& pem);

}  // namespace platform::sql::internal
