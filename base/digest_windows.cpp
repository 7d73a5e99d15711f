// SHA-256 through the system's cryptography (BCrypt), in place of OpenSSL on Windows.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "base/digest.hpp"
#include "base/error.hpp"

namespace hollimar::digest {

namespace {

BCRYPT_ALG_HANDLE sha256_algorithm() {
  // Opened once and kept: the handle is shared by every hash, on every thread.
  static const BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      throw error::Error("SHA-256 is not available");
    }
    return handle;
  }();
  return algorithm;
}

}  // namespace

Sha256Hasher::Sha256Hasher() : ctx_(nullptr) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // No buffer of our own: the system allocates the hash object and frees it with the handle.
  if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256_algorithm(), &hash, nullptr, 0, nullptr, 0, 0))) {
    throw error::Error("SHA-256 is not available");
  }
  ctx_ = hash;
}

Sha256Hasher::~Sha256Hasher() { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_)); }

void Sha256Hasher::update(std::span<const std::uint8_t> data) {
  // BCrypt takes at most 4 GiB a call.
  while (!data.empty()) {
    const auto piece =
        static_cast<ULONG>(std::min<std::size_t>(data.size(), std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(ctx_),
                                       const_cast<PUCHAR>(data.data()), piece, 0))) {
      throw error::Error("SHA-256 failed");
    }
    data = data.subspan(piece);
  }
}

Sha256 Sha256Hasher::finish() {
  Sha256 out{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_), out.data(),
                                       static_cast<ULONG>(out.size()), 0))) {
    throw error::Error("SHA-256 failed");
  }
  return out;
}

}  // namespace hollimar::digest
