// The simulated node's own RSA key pair, as a node whose accounts use the
// SHA-256 login plugins holds one: it hands out the public half when a
// client asks, and decrypts what a client encrypted to it. Made on first
// use (a test that never needs it pays nothing); safe for concurrent use.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace simnode {

class NodeKey {
 public:
  NodeKey() = default;
  ~NodeKey();
  NodeKey(const NodeKey&) = delete;
  NodeKey& operator=(const NodeKey&) = delete;

  // The public key, PEM ("-----BEGIN PUBLIC KEY-----"); empty when no key
  // could be made.
  std::string PublicPem();
  // `sealed` decrypted with the private key (RSA-OAEP), or nullopt.
  std::optional<std::string> Decrypt(const std::string& sealed);

 private:
  void Make();

  std::once_flag made_;
  void* key_ = nullptr;  // EVP_PKEY*, kept out of this header
  std::string pem_;
};

}  // namespace simnode
