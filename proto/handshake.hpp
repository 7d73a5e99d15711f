// The connect handshake records: the client's 80-byte connect request (datagram kind 1) and
// the server's 112-byte connect reply (kind 2), both sealed with the handshake key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/crypto.hpp"

namespace hollimar::messages {

inline constexpr std::size_t CONNECT_REQUEST_SIZE = 80;
inline constexpr std::size_t CONNECT_REPLY_SIZE = 112;
// The only protocol version the server accepts.
inline constexpr std::uint32_t PROTOCOL_VERSION = 96;
// Connect reply statuses: 0 when accepted and when the server is full.
inline constexpr std::uint16_t CONNECT_STATUS_OK = 0;
inline constexpr std::uint16_t CONNECT_STATUS_VERSION_MISMATCH = 255;
// The fixed u16 at offset 64 of every reply.
inline constexpr std::uint16_t CONNECT_REPLY_FIXED = 256;
// Names are NUL-padded 64-byte fields of which at most 63 bytes are used.
inline constexpr std::size_t NAME_FIELD = 64;

using AddressBlock = std::array<std::uint8_t, 8>;
// What the self-test client sends as its address block: 127.0.0.1 and four zeros.
inline constexpr AddressBlock LOOPBACK_ADDRESS_BLOCK = {127, 0, 0, 1, 0, 0, 0, 0};

struct ConnectRequest {
  std::uint32_t token = 0;
  std::string name;  // up to the first NUL, invalid UTF-8 replaced
  AddressBlock address{};
  std::uint32_t version = 0;
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

struct ConnectReply {
  std::string stable_name;
  std::uint16_t fixed = CONNECT_REPLY_FIXED;  // offset 64
  std::uint16_t live_sessions = 0;            // offset 66: before the requester was added
  std::uint16_t sid = 0;                      // NO_SID when refused
  std::uint32_t conn_id = 0;                  // 0 when refused
  crypto::KeyMaterial key_material{};
  std::uint16_t status = CONNECT_STATUS_OK;
  friend bool operator==(const ConnectReply&, const ConnectReply&) = default;
};

// The 80 bytes of a request; a name longer than 63 bytes is cut to 63, the rest is zero.
std::array<std::uint8_t, CONNECT_REQUEST_SIZE> encode_connect_request(std::uint32_t token,
                                                                      std::string_view name,
                                                                      const AddressBlock& address,
                                                                      std::uint32_t version);

// A request payload of exactly 80 bytes; anything else is not a connect request.
std::optional<ConnectRequest> decode_connect_request(std::span<const std::uint8_t> payload);

// The 112 bytes of a reply (the stable name cut to 63 bytes; unlisted bytes zero).
std::array<std::uint8_t, CONNECT_REPLY_SIZE> encode_connect_reply(const ConnectReply& reply);

// Reads the first 112 bytes of a reply payload; nullopt when it is shorter.
std::optional<ConnectReply> decode_connect_reply(std::span<const std::uint8_t> payload);

}  // namespace hollimar::messages
