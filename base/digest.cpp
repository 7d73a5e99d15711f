/*
 * Each call runs its own hasher over the whole input in one update and one finish, so calls share
 * no state.
 */
#include "base/digest.hpp"

namespace hollimar::digest {

Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256Hasher h;
  h.update(data);
  return h.finish();
}

Sha256 sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string hex(std::span<const std::uint8_t> data) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // High four bits first: 0xA5 becomes "a5", and a 32-byte digest gives 64 characters.
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }
std::string sha256_hex(std::span<const std::uint8_t> data) { return hex(sha256(data)); }

}  // namespace hollimar::digest
