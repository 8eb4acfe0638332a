// Basic auth against bcrypt hashes, with the cost of bcrypt paid once per
// user and hash rather than once per scrape.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/base/thread_annotations.h"

namespace platform::http {

// Splits an Authorization header value "Basic <base64 of user:password>"
// (scheme in any letter case) into its user and password. False when the
// value is not that form.
bool ParseBasicAuthorization(std::string_view header, std::string* user, std::string* password);

// The longest password bcrypt reads whole.
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

// True when `password` hashes to `hash` (a bcrypt hash: "$2a$", "$2b$" or
// "$2y$") with the system's crypt_r. The comparison takes the same time
// wherever the results differ. Costs one bcrypt. A password longer than
// kBcryptMaxPasswordBytes never matches (bcrypt would compare its start only).
bool BcryptMatches(std::string_view password, const std::string& hash);

// Remembers, per user and hash, a salted digest of the last password that
// matched, so that a client that logs in every few seconds costs one bcrypt
// in a while. No password is kept in the clear. Thread-safe.
//
//   BasicAuthCache cache;
//   if (!cache.Check(user, users.at(user), password)) { /* 401 */ }
class BasicAuthCache {
 public:
  // `verify` is the slow check, BcryptMatches; tests pass one that counts.
  using Verifier = std::function<bool(std::string_view password, const std::string& hash)>;
  explicit BasicAuthCache(Verifier verify = BcryptMatches);

  // True when `password` matches `hash`: from the cache when it matched
  // before (compared in constant time), else through bcrypt. Failures are
  // never cached.
  bool Check(const std::string& user, const std::string& hash, std::string_view password) EXCLUDES(mu_);

  // Forgets every entry whose user and hash are not in `users` (user ->
  // hash), after the configuration changed.
  void Retain(const std::map<std::string, std::string>& users) EXCLUDES(mu_);

  size_t SizeForTesting() EXCLUDES(mu_);

 private:
  using Digest = std::array<unsigned char, 32>;
  Digest DigestOf(std::string_view password) const;

  const Verifier verify_;
  std::array<unsigned char, 32> salt_;  // random, per process
  Mutex mu_;
  // Keyed by user + '\0' + hash.
  std::map<std::string, Digest> matched_ GUARDED_BY(mu_);
};

}  // namespace platform::http
