#include "proto/handshake.hpp"

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

namespace hollimar::messages {

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// At most 63 bytes, so at least one NUL ends the field.
void put_name(std::uint8_t* field, std::string_view name) {
  const std::size_t n = std::min(name.size(), NAME_FIELD - 1);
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
  put_u32(out.data(), token);
  put_name(out.data() + 4, name);
  std::copy(address.begin(), address.end(), out.begin() + 68);
  put_u32(out.data() + 76, version);
  return out;
}

std::optional<ConnectRequest> decode_connect_request(std::span<const std::uint8_t> payload) {
  if (payload.size() != CONNECT_REQUEST_SIZE) return std::nullopt;
  ConnectRequest req;
  req.token = get_u32(payload.data());
  req.name = get_name(payload.data() + 4);
  std::copy_n(payload.begin() + 68, req.address.size(), req.address.begin());
  req.version = get_u32(payload.data() + 76);
  return req;
}

std::array<std::uint8_t, CONNECT_REPLY_SIZE> encode_connect_reply(const ConnectReply& reply) {
  std::array<std::uint8_t, CONNECT_REPLY_SIZE> out{};
  put_name(out.data(), reply.stable_name);
  put_u16(out.data() + 64, reply.fixed);
  put_u16(out.data() + 66, reply.live_sessions);
  put_u16(out.data() + 68, reply.sid);
  put_u32(out.data() + 72, reply.conn_id);
  std::copy(reply.key_material.begin(), reply.key_material.end(), out.begin() + 76);
  put_u16(out.data() + 108, reply.status);
  return out;
}

std::optional<ConnectReply> decode_connect_reply(std::span<const std::uint8_t> payload) {
  if (payload.size() < CONNECT_REPLY_SIZE) return std::nullopt;
  ConnectReply reply;
  reply.stable_name = get_name(payload.data());
  reply.fixed = get_u16(payload.data() + 64);
  reply.live_sessions = get_u16(payload.data() + 66);
  reply.sid = get_u16(payload.data() + 68);
  reply.conn_id = get_u32(payload.data() + 72);
  std::copy_n(payload.begin() + 76, reply.key_material.size(), reply.key_material.begin());
  reply.status = get_u16(payload.data() + 108);
  return reply;
}

}  // namespace hollimar::messages
