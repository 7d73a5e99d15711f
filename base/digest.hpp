// SHA-256 digests (OpenSSL on Linux, BCrypt on Windows).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hollimar::digest {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> data);
Sha256 sha256(std::string_view data);
// Lower-case hexadecimal.
std::string hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);

// Incremental hashing for files.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void update(std::span<const std::uint8_t> data);
  Sha256 finish();

 private:
  void* ctx_;
};

}  // namespace hollimar::digest
