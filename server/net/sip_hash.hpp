// SipHash-2-4, the keyed 64-bit hash of the session table's allowance sets: with a secret key,
// nobody who sees only which requests are refused can find many hosts of one set.
#pragma once

#include <cstdint>
#include <span>

namespace hollimar::engine {

// SipHash-2-4 of `in` under the 128-bit key `k0`, `k1` (the key's first eight bytes and its
// last eight, each read little-endian).
std::uint64_t sip_hash_2_4(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> in);

}  // namespace hollimar::engine
