/*
 * Converts the two handshake records between structs and fixed-layout bytes, with each field at a
 * set offset. The encoders start from zeroed arrays, and that zero fill ends the names and fills
 * the gaps. The decoders test the size first, then read at the same offsets, so an offset must be
 * changed on both sides together.
 */
#include "proto/handshake.hpp"

#include <algorithm>
#include <cstring>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace hollimar::messages {

namespace {

// At most 63 bytes, so at least one NUL ends the field.
void put_name(std::uint8_t* field, std::string_view name) {
  const std::size_t n = std::min(name.size(), NAME_FIELD - 1);
  // Writes neither a terminator nor the rest of the field, so the field must already be zeroed, as
  // both encoders ensure.
  std::memcpy(field, name.data(), n);
}

// Up to the first NUL within the field (the whole field when there is none).
std::string get_name(const std::uint8_t* field) {
  const std::uint8_t* end = std::find(field, field + NAME_FIELD, std::uint8_t{0});
  return text::decode_lossy(std::span<const std::uint8_t>(field, end));
}

}  // namespace

std::array<std::uint8_t, CONNECT_REQUEST_SIZE> encode_connect_request(std::uint32_t token,
                                                                      std::string_view name,
                                                                      const AddressBlock& address,
                                                                      std::uint32_t version) {
  std::array<std::uint8_t, CONNECT_REQUEST_SIZE> out{};
  bytes::put_u32_at(out, 0, token);
  put_name(out.data() + 4, name);
  std::copy(address.begin(), address.end(), out.begin() + 68);
  bytes::put_u32_at(out, 76, version);
  return out;
}

std::optional<ConnectRequest> decode_connect_request(std::span<const std::uint8_t> payload) {
  // The size must match exactly here, whereas decode_connect_reply accepts a longer payload and
  // ignores what follows the record.
  if (payload.size() != CONNECT_REQUEST_SIZE) return std::nullopt;
  ConnectRequest req;
  req.token = bytes::u32_at(payload, 0);
  req.name = get_name(payload.data() + 4);
  std::copy_n(payload.begin() + 68, req.address.size(), req.address.begin());
  req.version = bytes::u32_at(payload, 76);
  return req;
}

std::array<std::uint8_t, CONNECT_REPLY_SIZE> encode_connect_reply(const ConnectReply& reply) {
  std::array<std::uint8_t, CONNECT_REPLY_SIZE> out{};
  put_name(out.data(), reply.stable_name);
  bytes::put_u16_at(out, 64, reply.fixed);
  bytes::put_u16_at(out, 66, reply.live_sessions);
  bytes::put_u16_at(out, 68, reply.sid);
  // The sid ends at byte 69 and this field starts at 72, so bytes 70 and 71 go out as zero.
  bytes::put_u32_at(out, 72, reply.conn_id);
  // The 32 key bytes fill offsets 76..107, right up to the status at 108.
  std::copy(reply.key_material.begin(), reply.key_material.end(), out.begin() + 76);
  bytes::put_u16_at(out, 108, reply.status);
  return out;
}

std::optional<ConnectReply> decode_connect_reply(std::span<const std::uint8_t> payload) {
  if (payload.size() < CONNECT_REPLY_SIZE) return std::nullopt;
  ConnectReply reply;
  reply.stable_name = get_name(payload.data());
  reply.fixed = bytes::u16_at(payload, 64);
  reply.live_sessions = bytes::u16_at(payload, 66);
  reply.sid = bytes::u16_at(payload, 68);
  reply.conn_id = bytes::u32_at(payload, 72);
  std::copy_n(payload.begin() + 76, reply.key_material.size(), reply.key_material.begin());
  reply.status = bytes::u16_at(payload, 108);
  return reply;
}

}  // namespace hollimar::messages
