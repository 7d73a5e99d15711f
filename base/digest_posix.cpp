// SHA-256 through OpenSSL's EVP interface (the Linux build).
#include <openssl/evp.h>

#include "base/digest.hpp"
#include "base/error.hpp"

namespace hollimar::digest {

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the context is freed here;
    // EVP_MD_CTX_free ignores null, which covers a failed allocation.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw error::Error("SHA-256 is not available");
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw error::Error("SHA-256 failed");
  }
}

// Call it once, after the last update: OpenSSL takes no more data on a finalised context until it
// is initialised again, and only the constructor does that.
Sha256 Sha256Hasher::finish() {
  Sha256 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1) {
    throw error::Error("SHA-256 failed");
  }
  return out;
}

}  // namespace hollimar::digest
