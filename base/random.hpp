// Cryptographically secure random numbers from the operating system's generator (OpenSSL on
// Linux, BCrypt on Windows).
// A failing source ends the step with an error; there is no weaker fallback.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hollimar::random {

void fill(std::span<std::uint8_t> out);
std::uint32_t u32();
std::uint64_t u64();
// Uniform in [0, bound); bound must be positive.
std::uint64_t below(std::uint64_t bound);
// `length` symbols drawn uniformly from `alphabet`.
std::string symbols(std::string_view alphabet, std::size_t length);

// A source that tests can pin: the default draws from `fill` above.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint32_t next_u32() = 0;
  // Two 32-bit draws unless the source has 64-bit ones of its own.
  virtual std::uint64_t next_u64() { return (std::uint64_t{next_u32()} << 32) | next_u32(); }
  std::uint64_t below(std::uint64_t bound);
};

Source& secure_source();

}  // namespace hollimar::random
