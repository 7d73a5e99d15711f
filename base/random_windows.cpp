// The system's random bytes through BCrypt, in place of OpenSSL on Windows.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "base/error.hpp"
#include "base/random.hpp"

namespace hollimar::random {

void fill(std::span<std::uint8_t> out) {
  // BCrypt takes at most 4 GiB a call.
  while (!out.empty()) {
    const auto piece =
        static_cast<ULONG>(std::min<std::size_t>(out.size(), std::numeric_limits<ULONG>::max()));
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data(), piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw error::Error("the operating system's random generator failed");
    }
    out = out.subspan(piece);
  }
}

}  // namespace hollimar::random
