/*
 * Draws integers and strings from the bytes of `fill`, and offers the same draws through `Source`
 * so that a caller can be handed another generator.
 */
#include "base/random.hpp"

#include <limits>

namespace hollimar::random {

std::uint32_t u32() {
  std::uint32_t v;
  fill(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return v;
}

std::uint64_t u64() {
  std::uint64_t v;
  fill(std::span(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
  return v;
}

std::uint64_t below(std::uint64_t bound) {
  // Rejection sampling keeps the draw uniform.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    const std::uint64_t v = u64();
    // The limit is a multiple of `bound`, so each remainder is equally likely: for 10 it is
    // 18446744073709551610, and the 6 values from there up are drawn again.
    if (v < limit) return v % bound;
  }
}

std::string symbols(std::string_view alphabet, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[below(alphabet.size())]);
  return out;
}

std::uint64_t Source::below(std::uint64_t bound) {
  // Only 32 bits are drawn, so `bound` may be at most 2^32; for 10 the limit is 4294967290.
  const std::uint64_t limit = (std::uint64_t{1} << 32) - (std::uint64_t{1} << 32) % bound;
  for (;;) {
    const std::uint64_t v = next_u32();
    if (v < limit) return v % bound;
  }
}

namespace {
class SecureSource final : public Source {
 public:
  std::uint32_t next_u32() override { return u32(); }
  std::uint64_t next_u64() override { return u64(); }
};
}  // namespace

Source& secure_source() {
  static SecureSource source;
  return source;
}

}  // namespace hollimar::random
