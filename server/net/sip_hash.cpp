/*
 * Hashes bytes to 64 bits under a two-word key: absorb folds each 8-byte block into four state
 * words with two rounds, and four closing rounds mix them before they are joined into the result.
 */
#include "server/net/sip_hash.hpp"

#include <bit>
#include <cstddef>

namespace hollimar::engine {

std::uint64_t sip_hash_2_4(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> in) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  const auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  };
  std::size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    std::uint64_t m = 0;
    for (std::size_t j = 0; j < 8; ++j) m |= std::uint64_t{in[i + j]} << (8 * j);
    absorb(m);
  }
  // The last block: the bytes left over and the length's low byte on top.
  std::uint64_t last = std::uint64_t{in.size() & 0xFF} << 56;
  // At most seven bytes are left, so they stay below the length at bit 56. For 10 bytes, bytes 8
  // and 9 fill bits 0 to 15 and the top byte is 10.
  for (std::size_t j = 0; i + j < in.size(); ++j) last |= std::uint64_t{in[i + j]} << (8 * j);
  absorb(last);
  v2 ^= 0xFF;
  for (int r = 0; r < 4; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace hollimar::engine
