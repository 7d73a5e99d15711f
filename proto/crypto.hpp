// The datagram envelope of the game protocol: an 8-byte cipher header with a checksum, then
// the framed datagram zero-padded to whole blocks and enciphered with XTEA (8 cycles).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hollimar::crypto {

using KeyMaterial = std::array<std::uint8_t, 32>;

// The key of one envelope. Only the four key words and the mask byte take part in sealing;
// material bytes 16..31 travel in the connect reply but are not used by the cipher.
struct SessionKey {
  KeyMaterial material{};
  std::array<std::uint32_t, 4> words{};  // little-endian from material bytes 0..15
  std::uint8_t mask = 0;                 // material byte 0

  SessionKey() = default;
  explicit SessionKey(const KeyMaterial& m);
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

// A session key from the 32 bytes that a connect reply carries.
SessionKey make_key(std::span<const std::uint8_t, 32> material);

// The largest framed datagram that opens. The game's datagrams are at most 1044 bytes (a
// 20-byte header and a 1024-byte piece), so anything longer is refused before it is read.
inline constexpr std::size_t MAX_PLAINTEXT = 1072;
// Cipher header in front of the enciphered blocks.
inline constexpr std::size_t ENVELOPE_HEADER = 8;
inline constexpr std::size_t BLOCK = 8;

enum class DecryptFailure {
  bad_length,          // under 16 bytes, not whole blocks, or a plaintext over MAX_PLAINTEXT
  key_check_mismatch,  // the check byte does not match the first deciphered byte
  bad_pad_count,       // pad count 8 or more
  checksum_mismatch,
};

struct DecryptError {
  DecryptFailure kind = DecryptFailure::bad_length;
  std::size_t length = 0;  // the sealed datagram's length (meaningful for bad_length)
  friend bool operator==(const DecryptError&, const DecryptError&) = default;
};

std::string describe(const DecryptError& e);

// XTEA with 8 cycles on one 8-byte block (two little-endian u32), in place.
void encipher_block(std::span<std::uint8_t, 8> block, const std::array<std::uint32_t, 4>& key);
void decipher_block(std::span<std::uint8_t, 8> block, const std::array<std::uint32_t, 4>& key);

// The envelope checksum: the running keystream sum over the plaintext and then the four
// cipher-header bytes at offsets 4..7 (pad count, random byte, check byte, 0).
std::uint32_t checksum(std::span<const std::uint8_t> plaintext,
                       std::span<const std::uint8_t, 4> header_tail);

// Seals a framed datagram. `random` is the envelope's random byte (fresh per datagram).
// An empty plaintext is a programming error (std::invalid_argument).
std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plaintext, const SessionKey& key,
                                  std::uint8_t random);

// Opens a sealed datagram; every fault is a DecryptError value.
std::expected<std::vector<std::uint8_t>, DecryptError> decrypt(std::span<const std::uint8_t> sealed,
                                                               const SessionKey& key);

// As encrypt and decrypt, into a buffer the caller keeps: once its capacity has grown to the
// largest datagram, sealing and opening allocate nothing. A failed open leaves `plain` unspecified.
void encrypt_into(std::span<const std::uint8_t> plaintext, const SessionKey& key,
                  std::uint8_t random, std::vector<std::uint8_t>& out);
std::expected<void, DecryptError> decrypt_into(std::span<const std::uint8_t> sealed,
                                               const SessionKey& key,
                                               std::vector<std::uint8_t>& plain);

// The first block of a sealed datagram's plaintext (the datagram header's flags, kind, session
// number and stamp), deciphered alone: none when the length or the check byte is wrong. It is
// unchecked (the checksum covers the whole plaintext), so whatever it says may be forged: good
// only for deciding to drop a datagram that nothing would be done for anyway.
std::optional<std::array<std::uint8_t, BLOCK>> open_first_block(
    std::span<const std::uint8_t> sealed, const SessionKey& key);

// The handshake key: a fixed value of the protocol that the game client builds in. The
// built-in value is a placeholder; a real client needs its own key supplied through the
// setting HOLLIMAR_HANDSHAKE_KEY (64 hexadecimal digits).
inline constexpr KeyMaterial DEFAULT_HANDSHAKE_KEY = {
    0x15, 0xae, 0xb6, 0xcc, 0x6c, 0xa6, 0x81, 0x36, 0xf0, 0xd1, 0x65, 0xe5, 0x49, 0x1c, 0x17, 0x33,
    0xc5, 0xa3, 0x8f, 0x7b, 0xed, 0xfb, 0x80, 0x89, 0xaa, 0xb4, 0x1b, 0x1b, 0x03, 0xe9, 0xeb, 0x5d};
inline constexpr const char* HANDSHAKE_KEY_VARIABLE = "HOLLIMAR_HANDSHAKE_KEY";

// Parses 64 hexadecimal digits (either case, surrounding white space ignored) into key
// material; the error text says what is wrong without repeating the value.
std::expected<KeyMaterial, std::string> parse_key_hex(std::string_view text);

// The handshake key from a setting's value: none gives DEFAULT_HANDSHAKE_KEY; a malformed
// value throws error::Error naming the setting.
SessionKey handshake_key_from(std::optional<std::string_view> setting);

// The handshake key as the server and the self-test client use it: from the environment
// variable HOLLIMAR_HANDSHAKE_KEY when it is set, else the built-in value. Throws
// error::Error when the variable is set but malformed.
SessionKey resolve_handshake_key();

}  // namespace hollimar::crypto
