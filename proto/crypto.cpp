/*
 * Seals and opens the protocol's datagrams and builds the keys for both. Sealing sums the
 * plaintext and four header bytes, writes the sum and those bytes unenciphered as the 8-byte
 * header, then pads the plaintext and enciphers it block by block. Opening checks the length and
 * the check byte on the first block, then deciphers the rest and tests the pad count, the length
 * and the checksum. The first-block open shares the head checks with the full open. No state is
 * kept between calls.
 */
#include "proto/crypto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"

namespace hollimar::crypto {

namespace {

constexpr std::uint32_t DELTA = 0x9E3779B9;
constexpr int CYCLES = 8;

// The eexec keystream constants of the checksum.
constexpr std::uint32_t R0 = 55665;
constexpr std::uint32_t C1 = 52845;
constexpr std::uint32_t C2 = 22719;

// The register r is fed by the mixed byte c, not by p, so each step depends on all the bytes
// before it and their order counts. With r = 55665 and p = 0, c is 55665 >> 8 = 217 and r becomes
// 54849. The product stays below 2^32, as c + r is at most 65790.
void checksum_step(std::uint32_t& r, std::uint32_t& sum, std::uint8_t p) {
  const std::uint32_t c = (p ^ (r >> 8)) & 0xFF;
  r = ((c + r) * C1 + C2) & 0xFFFF;
  sum += c;
}

}  // namespace

// The whole material is kept beside the derived words and mask, so the defaulted equality also
// compares bytes 16..31, which the cipher does not use.
SessionKey::SessionKey(const KeyMaterial& m) : material(m), mask(m[0]) {
  for (std::size_t i = 0; i < 4; ++i) words[i] = bytes::u32_at(m, 4 * i);
}

SessionKey make_key(std::span<const std::uint8_t, 32> material) {
  KeyMaterial m;
  std::copy(material.begin(), material.end(), m.begin());
  return SessionKey(m);
}

std::string describe(const DecryptError& e) {
  switch (e.kind) {
    case DecryptFailure::bad_length:
      return fmt::format("bad datagram length {}", e.length);
    case DecryptFailure::key_check_mismatch:
      return "key check mismatch";
    case DecryptFailure::bad_pad_count:
      return "bad pad count";
    case DecryptFailure::checksum_mismatch:
      return "checksum mismatch";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "unknown decrypt error";
}

void encipher_block(std::span<std::uint8_t, 8> block, const std::array<std::uint32_t, 4>& key) {
  std::uint32_t v0 = bytes::u32_at(block, 0);
  std::uint32_t v1 = bytes::u32_at(block, 4);
  std::uint32_t sum = 0;
  for (int i = 0; i < CYCLES; ++i) {
    // The key word is picked from sum before DELTA is added for v0 and after it for v1. The first
    // cycle thus uses key[0] and then, with sum = 0x9E3779B9, key[3]. All the arithmetic relies on
    // unsigned wrap-around.
    v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    sum += DELTA;
    v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
  }
  bytes::put_u32_at(block, 0, v0);
  bytes::put_u32_at(block, 4, v1);
}

void decipher_block(std::span<std::uint8_t, 8> block, const std::array<std::uint32_t, 4>& key) {
  std::uint32_t v0 = bytes::u32_at(block, 0);
  std::uint32_t v1 = bytes::u32_at(block, 4);
  // Starts from the sum that enciphering ends with, 8 * DELTA modulo 2^32 = 0xF1BBCDC8. Each cycle
  // then undoes the halves in reverse order, v1 before v0, and sum is back at 0 for the last v0
  // step.
  std::uint32_t sum = DELTA * static_cast<std::uint32_t>(CYCLES);
  for (int i = 0; i < CYCLES; ++i) {
    v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    sum -= DELTA;
    v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
  }
  bytes::put_u32_at(block, 0, v0);
  bytes::put_u32_at(block, 4, v1);
}

std::uint32_t checksum(std::span<const std::uint8_t> plaintext,
                       std::span<const std::uint8_t, 4> header_tail) {
  std::uint32_t r = R0;
  std::uint32_t sum = 0;
  for (std::uint8_t p : plaintext) checksum_step(r, sum, p);
  for (std::uint8_t p : header_tail) checksum_step(r, sum, p);
  return sum;
}

// The plaintext must not be a view into out, because out is overwritten before the plaintext is
// summed and copied.
void encrypt_into(std::span<const std::uint8_t> plaintext, const SessionKey& key,
                  std::uint8_t random, std::vector<std::uint8_t>& out) {
  if (plaintext.empty()) throw std::invalid_argument("plaintext must contain the flags byte");
  const std::size_t len = plaintext.size();
  // The outer remainder turns a full block of padding into none: 13 bytes get 8 - 5 = 3, while 16
  // bytes get 8 % 8 = 0.
  const auto pad = static_cast<std::uint8_t>((BLOCK - len % BLOCK) % BLOCK);
  // Opening recomputes this byte from the first deciphered byte. Flags 0x03, mask 0x5A and random
  // 0xFF give 0x02.
  const auto check = static_cast<std::uint8_t>(plaintext[0] & key.mask & random);
  const std::array<std::uint8_t, 4> tail{pad, random, check, 0};

  // The zero fill also supplies the padding bytes, which the copy below leaves untouched.
  out.assign(ENVELOPE_HEADER + len + pad, 0);
  bytes::put_u32_at(out, 0, checksum(plaintext, tail));
  std::copy(tail.begin(), tail.end(), out.begin() + 4);
  std::copy(plaintext.begin(), plaintext.end(), out.begin() + ENVELOPE_HEADER);
  // Blocks are not chained, which is what lets open_head decipher the first one alone.
  for (std::size_t at = ENVELOPE_HEADER; at < out.size(); at += BLOCK) {
    encipher_block(std::span<std::uint8_t, 8>(out.data() + at, 8), key.words);
  }
}

std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plaintext, const SessionKey& key,
                                  std::uint8_t random) {
  std::vector<std::uint8_t> out;
  encrypt_into(plaintext, key, random, out);
  return out;
}

namespace {

// The checks that need only the datagram's length and its first block: the length a whole
// number of blocks past the envelope, and the key's check byte on the first block, which is
// left deciphered in `block`.
std::expected<void, DecryptError> open_head(std::span<const std::uint8_t> sealed,
                                            const SessionKey& key,
                                            std::array<std::uint8_t, BLOCK>& block) {
  const std::size_t n = sealed.size();
  // The header is itself one block long, so testing the whole size is enough: 16 and 24 pass, 20
  // does not. Passing also guarantees that the header bytes and the first block can be read.
  if (n < ENVELOPE_HEADER + BLOCK || n % BLOCK != 0) {
    return std::unexpected(DecryptError{DecryptFailure::bad_length, n});
  }
  std::copy_n(sealed.begin() + ENVELOPE_HEADER, BLOCK, block.begin());
  decipher_block(block, key.words);
  if ((block[0] & sealed[5] & key.mask) != sealed[6]) {
    return std::unexpected(DecryptError{DecryptFailure::key_check_mismatch, n});
  }
  return {};
}

}  // namespace

std::expected<void, DecryptError> decrypt_into(std::span<const std::uint8_t> sealed,
                                               const SessionKey& key,
                                               std::vector<std::uint8_t>& plain) {
  const std::size_t n = sealed.size();
  // Left uninitialised, since open_head fills it before it can succeed and a failure returns
  // without reading it.
  std::array<std::uint8_t, BLOCK> head;
  if (auto opened = open_head(sealed, key, head); !opened) return std::unexpected(opened.error());
  const std::uint8_t pad = sealed[4];

  plain.assign(sealed.begin() + ENVELOPE_HEADER, sealed.end());
  // The first block is already deciphered, so it replaces its enciphered copy and the loop starts
  // at the second block. Deciphering it again would garble it.
  std::ranges::copy(head, plain.begin());
  for (std::size_t at = BLOCK; at < plain.size(); at += BLOCK) {
    decipher_block(std::span<std::uint8_t, 8>(plain.data() + at, 8), key.words);
  }
  // This must come before the subtraction. With pad at most 7 and n at least 16, len is at least
  // 16 - 8 - 7 = 1 and cannot wrap.
  if (pad >= BLOCK) return std::unexpected(DecryptError{DecryptFailure::bad_pad_count, n});
  const std::size_t len = n - ENVELOPE_HEADER - pad;
  if (len > MAX_PLAINTEXT) return std::unexpected(DecryptError{DecryptFailure::bad_length, n});
  // The padding has to go before the checksum, which was taken over the unpadded plaintext.
  plain.resize(len);
  const std::uint32_t stored = bytes::u32_at(sealed, 0);
  if (checksum(plain, std::span<const std::uint8_t, 4>(sealed.data() + 4, 4)) != stored) {
    return std::unexpected(DecryptError{DecryptFailure::checksum_mismatch, n});
  }
  return {};
}

// Success means only that the length and check byte passed; the pad count, MAX_PLAINTEXT and the
// checksum are not consulted.
std::optional<std::array<std::uint8_t, BLOCK>> open_first_block(
    std::span<const std::uint8_t> sealed, const SessionKey& key) {
  std::array<std::uint8_t, BLOCK> block;
  if (!open_head(sealed, key, block)) return std::nullopt;
  return block;
}

std::expected<std::vector<std::uint8_t>, DecryptError> decrypt(std::span<const std::uint8_t> sealed,
                                                               const SessionKey& key) {
  std::vector<std::uint8_t> plain;
  if (auto opened = decrypt_into(sealed, key, plain); !opened) {
    return std::unexpected(opened.error());
  }
  return plain;
}

std::expected<KeyMaterial, std::string> parse_key_hex(std::string_view text) {
  if (!text::is_valid_utf8(text))
    return std::unexpected(std::string("the value is not valid text"));
  const std::string_view digits = text::trim(text);
  // The test counts bytes but the message counts code points, which is why the text must first be
  // known to be valid UTF-8.
  if (digits.size() != 64) {
    return std::unexpected(
        fmt::format("expected 64 hexadecimal digits (32 bytes), found {} characters",
                    text::code_point_count(digits)));
  }
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  KeyMaterial m{};
  for (std::size_t i = 0; i < m.size(); ++i) {
    const int hi = nibble(digits[2 * i]);
    const int lo = nibble(digits[2 * i + 1]);
    // Positions are reported from 1 within the trimmed digits, the high digit first when both are
    // bad: for i = 3 they are 7 and 8.
    if (hi < 0 || lo < 0) {
      return std::unexpected(
          fmt::format("expected 64 hexadecimal digits (32 bytes), found a character that is not a "
                      "hexadecimal digit at position {}",
                      hi < 0 ? 2 * i + 1 : 2 * i + 2));
    }
    m[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return m;
}

// Only an absent setting selects the built-in key. An empty one has 0 digits and is an error. The
// dereference below relies on error::fail throwing.
SessionKey handshake_key_from(std::optional<std::string_view> setting) {
  if (!setting) return SessionKey(DEFAULT_HANDSHAKE_KEY);
  auto m = parse_key_hex(*setting);
  if (!m) error::fail("{} is not a valid handshake key: {}", HANDSHAKE_KEY_VARIABLE, m.error());
  return SessionKey(*m);
}

SessionKey resolve_handshake_key() {
  const auto value = platform::env(HANDSHAKE_KEY_VARIABLE);
  // No value although the variable is set means that its content could not be given as text.
  // Without this test such a setting would silently fall back to the built-in key.
  if (!value && platform::env_is_set(HANDSHAKE_KEY_VARIABLE)) {
    error::fail("{} is not a valid handshake key: the value is not valid text",
                HANDSHAKE_KEY_VARIABLE);
  }
  if (!value) return SessionKey(DEFAULT_HANDSHAKE_KEY);
  return handshake_key_from(std::string_view(*value));
}

}  // namespace hollimar::crypto
