// The framed datagram of the game protocol: a little-endian header of 8, 12 or 20 bytes
// (flags, kind, sid, stamp; sequence number; fragment block) with the payload behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hollimar::messages {

// Flag bits of the header's first byte.
inline constexpr std::uint8_t FLAG_SEQUENCED = 0x01;  // a sequence number follows
inline constexpr std::uint8_t FLAG_FRAGMENT = 0x02;   // with FLAG_SEQUENCED: a fragment block
inline constexpr std::uint8_t FLAG_UNSEQUENCED = 0x04;
inline constexpr std::uint8_t FLAG_PROBE = 0x08;     // set by the self-test client's request
inline constexpr std::uint8_t FLAG_RESEND_A = 0x10;  // resend-delay class bits
inline constexpr std::uint8_t FLAG_RESEND_B = 0x20;
inline constexpr std::uint8_t FLAG_COMPRESSED = 0x80;  // not supported: such messages are dropped

// Datagram kinds below FIRST_GAME_MESSAGE are control messages; from it on the kind is the
// game message id.
inline constexpr std::uint8_t KIND_CONNECT_REQUEST = 1;
inline constexpr std::uint8_t KIND_CONNECT_REPLY = 2;
inline constexpr std::uint8_t KIND_ACK = 3;
inline constexpr std::uint8_t KIND_DISCONNECT = 4;
inline constexpr std::uint8_t KIND_PING = 9;
inline constexpr std::uint8_t KIND_PONG = 10;
inline constexpr std::uint8_t FIRST_GAME_MESSAGE = 13;

// The sid a client sends before it has one, and the refusal sid of a connect reply.
inline constexpr std::uint16_t NO_SID = 0xFFFF;

struct FragmentBlock {
  std::uint32_t group = 0;
  std::uint16_t count = 0;
  std::uint16_t index = 0;
  friend bool operator==(const FragmentBlock&, const FragmentBlock&) = default;
};

struct DatagramHeader {
  std::uint8_t flags = 0;
  std::uint8_t kind = 0;
  std::uint16_t sid = 0;
  std::uint32_t stamp = 0;
  std::optional<std::uint32_t> sequence;
  std::optional<FragmentBlock> fragment;
  friend bool operator==(const DatagramHeader&, const DatagramHeader&) = default;
};

// Header bytes that the given flags call for: 8, 12 with FLAG_SEQUENCED, 20 with both
// FLAG_SEQUENCED and FLAG_FRAGMENT (FLAG_FRAGMENT alone adds nothing).
std::size_t header_size(std::uint8_t flags);

// Writes flags (unchanged), kind, sid, stamp; the sequence number when the header has one;
// the fragment block only when it has both; then the payload. The caller keeps the flag
// bits in step with the optional fields.
std::vector<std::uint8_t> encode_datagram(const DatagramHeader& header,
                                          std::span<const std::uint8_t> payload);

// An opened datagram split into its header and payload (a view into the opened bytes).
struct Datagram {
  DatagramHeader header;
  std::span<const std::uint8_t> payload;
};

// Reads the header that the flags call for; nullopt when the bytes are shorter than it.
std::optional<Datagram> decode_datagram(std::span<const std::uint8_t> plaintext);

}  // namespace hollimar::messages
