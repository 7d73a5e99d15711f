#include "proto/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "base/error.hpp"
#include "tests/support/env_guard.hpp"

namespace hollimar::crypto {
namespace {

using B = std::vector<std::uint8_t>;

KeyMaterial counting_material(std::uint8_t first) {
  KeyMaterial m;
  std::iota(m.begin(), m.end(), std::uint8_t{0});
  m[0] = first;
  return m;
}

B bytes_of(std::string_view hex) {
  B out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(CryptoKey, WordsAndMaskComeFromTheMaterial) {
  const SessionKey key(counting_material(0xFF));
  EXPECT_EQ(key.words[0], 0x030201FFu);
  EXPECT_EQ(key.words[1], 0x07060504u);
  EXPECT_EQ(key.words[3], 0x0F0E0D0Cu);
  EXPECT_EQ(key.mask, 0xFF);
  const auto m = counting_material(0xFF);
  EXPECT_EQ(make_key(std::span<const std::uint8_t, 32>(m)), key);
}

// Known answer for XTEA with 8 cycles. Key bytes 00 01 .. 0F give the words 0x03020100,
// 0x07060504, 0x0B0A0908, 0x0F0E0D0C; the block "ABCDEFGH" gives v0 = 0x44434241,
// v1 = 0x48474645. Cycle 1 with sum 0: v0 += (((v1<<4) ^ (v1>>5)) + v1) ^ (0 + k[0]) gives
// 0x11C2E7E8; sum = 0x9E3779B9; v1 += (((v0<<4) ^ (v0>>5)) + v0) ^ (sum + k[(sum>>11)&3]
// = k[3]) gives 0xCB6E1DA7. The cycles go on as:
//   2: 0xEAD89EE1 0x9E3D5359   3: 0xACF36CFA 0x35260747   4: 0x0E4E9EA0 0xBE5BE1B8
//   5: 0xF3C5E041 0xF3ED4C86   6: 0x26E96B6C 0x46BEDAEB   7: 0x97AB3B78 0x91F34FAF
//   8: 0x66E80C9F 0xBE5194AE  (sum 0xF1BBCDC8 = 8 * delta)
// and the words are stored back little-endian. (The same round function run for 32 cycles
// on the published XTEA test vector, big-endian words, gives its published 497DF3D072612CB5.)
TEST(CryptoXtea, KnownAnswerForEightCycles) {
  const SessionKey key(counting_material(0x00));
  B block{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  encipher_block(std::span<std::uint8_t, 8>(block.data(), 8), key.words);
  EXPECT_EQ(block, bytes_of("9f0ce866ae9451be"));
  decipher_block(std::span<std::uint8_t, 8>(block.data(), 8), key.words);
  EXPECT_EQ(block, (B{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}));

  B zero(8, 0);
  encipher_block(std::span<std::uint8_t, 8>(zero.data(), 8), key.words);
  EXPECT_EQ(zero, bytes_of("abbc0f69a854c949"));
}

// Known answer for one sealed datagram. Key material FF 01 02 .. 1F (mask byte 0xFF, words
// 0x030201FF, 0x07060504, 0x0B0A0908, 0x0F0E0D0C), random byte R = 0x5E, plaintext
// 04 0A 00 00 10 00 00 00 2A (a pong header with stamp 16 and one payload byte), L = 9.
//   pad count n = (8 - 9 mod 8) mod 8 = 7; check byte = 0x04 & 0xFF & 0x5E = 0x04.
//   checksum over 04 0A 00 00 10 00 00 00 2A then 07 5E 04 00, with r starting at 55665:
//     p=04 r=55665 c=DD | p=0A r=4085 c=05 | p=00 r=21041 c=52 | p=00 r=58502 c=E4
//     p=10 r=21217 c=42 | p=00 r=59558 c=E8 | p=00 r=3637 c=0E  | p=00 r=21830 c=55
//     p=2A r=34238 c=AF | p=07 r=19240 c=4C | p=5E r=53539 c=8F | p=04 r=56713 c=D9
//     p=00 r=58489 c=E4
//   (c = p ^ (r >> 8), then r = ((c + r) * 52845 + 22719) mod 65536); the sum of the c
//   bytes is 0x6EC.
//   Output: EC 06 00 00 | 07 5E 04 00 | XTEA8(04 0A 00 00 10 00 00 00) | XTEA8(2A + 7 zeros).
TEST(CryptoSeal, KnownAnswerDatagram) {
  const SessionKey key(counting_material(0xFF));
  const B plain{0x04, 0x0A, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x2A};
  const std::array<std::uint8_t, 4> tail{7, 0x5E, 0x04, 0};
  EXPECT_EQ(checksum(plain, tail), 0x6ECu);
  const B sealed = encrypt(plain, key, 0x5E);
  EXPECT_EQ(sealed, bytes_of("ec060000075e0400fe9cb2e82b32f30f9c545d9846a88913"));
  auto opened = decrypt(sealed, key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);
}

TEST(CryptoSeal, SizesAndPadCounts) {
  const SessionKey key(counting_material(0x37));
  struct Case {
    std::size_t len;
    std::size_t sealed;
    std::uint8_t pad;
  };
  const Case cases[] = {{1, 16, 7}, {7, 16, 1},  {8, 16, 0},
                        {9, 24, 7}, {16, 24, 0}, {1072, 1080, 0}};
  for (const auto& c : cases) {
    const B plain(c.len, 0x01);
    const B sealed = encrypt(plain, key, 0xAA);
    EXPECT_EQ(sealed.size(), c.sealed) << c.len;
    EXPECT_EQ(sealed[4], c.pad) << c.len;
    EXPECT_EQ(sealed[5], 0xAA);
    EXPECT_EQ(sealed[7], 0);
  }
}

TEST(CryptoSeal, CheckByteIsFlagsAndMaskAndRandom) {
  struct Case {
    std::uint8_t mask, random, flags, want;
  };
  const Case cases[] = {
      {0xFF, 0xFF, 0x0C, 0x0C}, {0xF0, 0x0F, 0xFF, 0x00}, {0x0C, 0xFF, 0xFF, 0x0C},
      {0xFF, 0x00, 0xFF, 0x00}, {0x00, 0xFF, 0xFF, 0x00}, {0x35, 0x1F, 0x17, 0x15},
  };
  for (const auto& c : cases) {
    const SessionKey key(counting_material(c.mask));
    const B sealed = encrypt(B{c.flags, 2, 3}, key, c.random);
    EXPECT_EQ(sealed[6], c.want);
    EXPECT_TRUE(decrypt(sealed, key).has_value());
  }
}

TEST(CryptoSeal, EmptyPlaintextIsAProgrammingError) {
  const SessionKey key(DEFAULT_HANDSHAKE_KEY);
  try {
    (void)encrypt(B{}, key, 1);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "plaintext must contain the flags byte");
  }
}

TEST(CryptoOpen, EveryLengthRoundTripsUpToTheLimit) {
  std::mt19937 gen(7);  // test data only
  const SessionKey key(counting_material(0xC3));
  for (std::size_t len = 1; len <= MAX_PLAINTEXT; ++len) {
    B plain(len);
    for (auto& b : plain) b = static_cast<std::uint8_t>(gen());
    const auto random = static_cast<std::uint8_t>(gen());
    const B sealed = encrypt(plain, key, random);
    auto opened = decrypt(sealed, key);
    ASSERT_TRUE(opened.has_value()) << len << " " << describe(opened.error());
    ASSERT_EQ(*opened, plain) << len;
  }
  const B too_long(MAX_PLAINTEXT + 1, 0x05);
  const B sealed = encrypt(too_long, key, 0x11);
  EXPECT_EQ(sealed.size(), 1088u);
  EXPECT_EQ(decrypt(sealed, key).error(), (DecryptError{DecryptFailure::bad_length, 1088}));
}

TEST(CryptoOpen, BadLengthsFailBeforeDeciphering) {
  const SessionKey key(DEFAULT_HANDSHAKE_KEY);
  for (std::size_t n : {0u, 1u, 8u, 15u, 17u, 20u, 23u}) {
    const B sealed(n, 0);
    auto r = decrypt(sealed, key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (DecryptError{DecryptFailure::bad_length, n}));
  }
}

TEST(CryptoOpen, ForgedHeaderFieldsAreRefused) {
  const SessionKey key(counting_material(0xFF));
  const B plain{0x01, 0x0D, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x42};
  const B sealed = encrypt(plain, key, 0xFF);
  {
    B s = sealed;
    s[4] = 8;  // pad count out of range
    EXPECT_EQ(decrypt(s, key).error().kind, DecryptFailure::bad_pad_count);
  }
  {
    B s = sealed;
    s[6] ^= 0x01;  // check byte no longer matches the first deciphered byte
    EXPECT_EQ(decrypt(s, key).error().kind, DecryptFailure::key_check_mismatch);
  }
  {
    B s = sealed;
    s[0] ^= 0x80;
    EXPECT_EQ(decrypt(s, key).error().kind, DecryptFailure::checksum_mismatch);
  }
  EXPECT_EQ(describe(DecryptError{DecryptFailure::bad_length, 20}), "bad datagram length 20");
}

// Datagrams for which every single bit flip is known to make the open fail. (The checksum
// is a plain sum, so for an arbitrary datagram a flip opens by chance about once in a
// thousand; these fixed cases have been checked to have no such flip.)
TEST(CryptoOpen, EverySingleBitFlipOfFixedDatagramsFails) {
  struct Case {
    KeyMaterial material;
    B plain;
    std::uint8_t random;
  };
  const Case cases[] = {
      {counting_material(0xFF), bytes_of("040a0000100000002a"), 0x5E},
      {counting_material(0x0C), bytes_of("0d0dffff0000000048656c6c6f2c20737461626c6521"), 0xC4},
      {DEFAULT_HANDSHAKE_KEY, bytes_of("0c01ffff00000000"), 0x08},
      {counting_material(0xA5),
       bytes_of("010d01000102030400000000050000006a616e65000000002a000000"), 0x77},
  };
  for (const auto& c : cases) {
    const SessionKey key(c.material);
    const B sealed = encrypt(c.plain, key, c.random);
    ASSERT_TRUE(decrypt(sealed, key).has_value());
    for (std::size_t byte = 0; byte < sealed.size(); ++byte) {
      for (int bit = 0; bit < 8; ++bit) {
        B s = sealed;
        s[byte] = static_cast<std::uint8_t>(s[byte] ^ (1u << bit));
        EXPECT_FALSE(decrypt(s, key).has_value()) << "byte " << byte << " bit " << bit;
      }
    }
  }
}

TEST(CryptoOpen, AnotherKeyDoesNotOpen) {
  const SessionKey session(counting_material(0x5A));
  const SessionKey handshake(DEFAULT_HANDSHAKE_KEY);
  for (int kind_value : {1, 2, 3, 13, 24}) {
    const auto kind = static_cast<std::uint8_t>(kind_value);
    const B plain{0x01, kind, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9};
    EXPECT_FALSE(decrypt(encrypt(plain, session, 0xFF), handshake).has_value());
    EXPECT_FALSE(decrypt(encrypt(plain, handshake, 0xFF), session).has_value());
  }
}

TEST(CryptoHandshakeKey, DefaultAndSettingTable) {
  EXPECT_EQ(handshake_key_from(std::nullopt), SessionKey(DEFAULT_HANDSHAKE_KEY));
  const std::string hex = "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ(handshake_key_from(std::string_view(hex)), SessionKey(counting_material(0xFF)));
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(handshake_key_from(std::string_view(" " + upper + "\n")),
            SessionKey(counting_material(0xFF)));

  struct Bad {
    std::string value;
    std::string message;
  };
  const Bad bad[] = {
      {"",
       "HOLLIMAR_HANDSHAKE_KEY is not a valid handshake key: expected 64 hexadecimal "
       "digits (32 bytes), found 0 characters"},
      {hex.substr(2),
       "HOLLIMAR_HANDSHAKE_KEY is not a valid handshake key: expected 64 "
       "hexadecimal digits (32 bytes), found 62 characters"},
      {hex + "00",
       "HOLLIMAR_HANDSHAKE_KEY is not a valid handshake key: expected 64 "
       "hexadecimal digits (32 bytes), found 66 characters"},
      {"g" + hex.substr(1),
       "HOLLIMAR_HANDSHAKE_KEY is not a valid handshake key: expected 64 "
       "hexadecimal digits (32 bytes), found a character that is not a "
       "hexadecimal digit at position 1"},
      {hex.substr(0, 63) + "x",
       "HOLLIMAR_HANDSHAKE_KEY is not a valid handshake key: expected "
       "64 hexadecimal digits (32 bytes), found a character that is "
       "not a hexadecimal digit at position 64"},
      {std::string("\xFF") + hex.substr(1),
       "HOLLIMAR_HANDSHAKE_KEY is not a valid handshake key: the value is not valid text"},
  };
  for (const auto& b : bad) {
    try {
      (void)handshake_key_from(std::string_view(b.value));
      ADD_FAILURE() << "accepted " << b.value;
    } catch (const error::Error& e) {
      EXPECT_EQ(std::string(e.what()), b.message);
      // The text never repeats the value.
      if (!b.value.empty()) {
        EXPECT_EQ(std::string(e.what()).find(b.value), std::string::npos);
      }
    }
  }
}

TEST(CryptoHandshakeKey, ResolvesFromTheEnvironment) {
  testsupport::EnvGuard env{{HANDSHAKE_KEY_VARIABLE, std::nullopt}};
  EXPECT_EQ(resolve_handshake_key(), SessionKey(DEFAULT_HANDSHAKE_KEY));
  env.set(HANDSHAKE_KEY_VARIABLE,
          "ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(resolve_handshake_key(), SessionKey(counting_material(0xFF)));
  env.set(HANDSHAKE_KEY_VARIABLE, "not a key");
  EXPECT_THROW((void)resolve_handshake_key(), error::Error);
}

}  // namespace
}  // namespace hollimar::crypto
