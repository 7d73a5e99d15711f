// The system's random bytes through OpenSSL (the Linux build).
#include <openssl/rand.h>

#include "base/error.hpp"
#include "base/random.hpp"

namespace hollimar::random {

void fill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw error::Error("the operating system's random generator failed");
  }
}

}  // namespace hollimar::random
