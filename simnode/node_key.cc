#include "simnode/node_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace simnode {
namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

NodeKey::~NodeKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

void NodeKey::Make() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) return;
  key_ = key;
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return;
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  if (length > 0) pem_.assign(data, static_cast<size_t>(length));
}

std::string NodeKey::PublicPem() {
  std::call_once(made_, [this] { Make(); });
  return pem_;
}

std::optional<std::string> NodeKey::Decrypt(const std::string& sealed) {
  std::call_once(made_, [this] { Make(); });
  if (key_ == nullptr) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key_), nullptr));
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t length = 0;
  if (ctx == nullptr || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &length, in, sealed.size()) <= 0) {
    return std::nullopt;
  }
  std::string out(length, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, in, sealed.size()) <= 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace simnode
