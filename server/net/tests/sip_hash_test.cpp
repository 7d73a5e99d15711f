// SipHash-2-4 against its published 64-bit reference outputs, so the allowance table's sets are
// chosen by the hash its keying is meant to protect, not by a near relative of it.
#include "server/net/sip_hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>

namespace hollimar::engine {
namespace {

// The reference key is the bytes 00 01 .. 0f, and the message of length n the bytes 00 01 ..
// n-1: lengths on both sides of each 8-byte block's end, and a long one.
TEST(SipHashTest, GivesTheReferenceOutputsOfEveryLengthAroundTheBlockEnds) {
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  constexpr Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {4, 0xcf2794e0277187b7ULL},  {5, 0x18765564cd99a68dULL},
      {6, 0xcbc9466e58fee3ceULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
      {9, 0x9e0082df0ba9e4b0ULL},  {10, 0x7a5dbbc594ddb9f3ULL}, {11, 0xf4b32f46226bada7ULL},
      {12, 0x751e8fbc860ee5fbULL}, {13, 0x14ea5627c0843d90ULL}, {14, 0xf723ca908e7af2eeULL},
      {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL}, {17, 0x699ae9f52cbe4794ULL},
      {23, 0xa80c038ccd5ccec8ULL}, {24, 0xb8ad50c6f649af94ULL}, {25, 0xbce192de8a85b8eaULL},
      {31, 0x32d892fad841c342ULL}, {32, 0x7127512f72f27cceULL}, {63, 0x958a324ceb064572ULL},
  };
  // The key's two halves, each read little-endian.
  constexpr std::uint64_t k0 = 0x0706050403020100ULL;
  constexpr std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  std::array<std::uint8_t, 64> message{};
  std::iota(message.begin(), message.end(), std::uint8_t{0});
  for (const Case& c : cases) {
    EXPECT_EQ(sip_hash_2_4(k0, k1, std::span(message).first(c.length)), c.hash)
        << "length " << c.length;
  }
}

}  // namespace
}  // namespace hollimar::engine
