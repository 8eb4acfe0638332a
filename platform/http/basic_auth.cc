#include "platform/http/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include "platform/base/strings.h"

namespace platform::http {

namespace {

bool Base64Decode(std::string_view in, std::string* out) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (in.size() % 4 != 0) return false;
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      // Padding only at the end, at most two.
      if (i + 2 < in.size()) return false;
      ++pad;
      continue;
    }
    if (pad > 0) return false;
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return pad <= 2;
}

std::string CacheKey(const std::string& user, const std::string& hash) { return user + '\0' + hash; }

}  // namespace

bool ParseBasicAuthorization(std::string_view header, std::string* user, std::string* password) {
  constexpr std::string_view kScheme = "basic ";
  if (!platform::HasPrefixFold(header, kScheme)) return false;
  std::string_view encoded = header.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  std::string decoded;
  if (!Base64Decode(encoded, &decoded)) return false;
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  *user = decoded.substr(0, colon);
  *password = decoded.substr(colon + 1);
  return true;
}

bool BcryptMatches(std::string_view password, const std::string& hash) {
  // crypt_r reads a C string: a NUL would cut the password short and let a
  // longer one match.
  if (password.find('\0') != std::string_view::npos) return false;
  // bcrypt reads the first 72 bytes only: a longer password would match on
  // its start alone.
  if (password.size() > kBcryptMaxPasswordBytes) return false;
  auto data = std::make_unique<crypt_data>();  // about 32 KiB: not for the stack
  std::memset(data.get(), 0, sizeof(crypt_data));
  const std::string pw(password);
  const char* out = crypt_r(pw.c_str(), hash.c_str(), data.get());
  const bool matches = out != nullptr && out[0] != '*' && std::strlen(out) == hash.size() &&
                       CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return matches;
}

BasicAuthCache::BasicAuthCache(Verifier verify) : verify_(std::move(verify)) {
  if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) {
    // Not expected; the digests must still differ between processes.
    std::random_device rd;
    for (auto& b : salt_) b = static_cast<unsigned char>(rd());
  }
}

BasicAuthCache::Digest BasicAuthCache::DigestOf(std::string_view password) const {
  Digest d{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, salt_.data(), salt_.size());
  EVP_DigestUpdate(ctx, password.data(), password.size());
  EVP_DigestFinal_ex(ctx, d.data(), &len);
  EVP_MD_CTX_free(ctx);
  return d;
}

bool BasicAuthCache::Check(const std::string& user, const std::string& hash, std::string_view password) {
  const Digest digest = DigestOf(password);
  const std::string key = CacheKey(user, hash);
  {
    MutexLock lock(&mu_);
    auto it = matched_.find(key);
    if (it != matched_.end() && CRYPTO_memcmp(it->second.data(), digest.data(), digest.size()) == 0) {
      return true;
    }
  }
  // bcrypt runs unlocked: it takes tens of milliseconds by design.
  if (!verify_(password, hash)) return false;
  MutexLock lock(&mu_);
  matched_[key] = digest;
  return true;
}

void BasicAuthCache::Retain(const std::map<std::string, std::string>& users) {
  MutexLock lock(&mu_);
  for (auto it = matched_.begin(); it != matched_.end();) {
    const size_t split = it->first.find('\0');
    auto user = users.find(it->first.substr(0, split));
    if (user == users.end() || user->second != it->first.substr(split + 1)) {
      it = matched_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t BasicAuthCache::SizeForTesting() {
  MutexLock lock(&mu_);
  return matched_.size();
}

}  // namespace platform::http
