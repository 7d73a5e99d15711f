/*
 * Turns a datagram header and payload into bytes and back. Encoding is steered by the optional
 * fields, decoding by the flag bits alone, through the header size they imply. The two agree only
 * if the caller sets both alike: with FLAG_SEQUENCED set but no sequence, the decoder would take
 * the first four payload bytes for the number.
 */
#include "proto/datagram.hpp"

#include "proto/stream.hpp"

namespace hollimar::messages {

std::size_t header_size(std::uint8_t flags) {
  if ((flags & FLAG_SEQUENCED) == 0) return 8;
  return (flags & FLAG_FRAGMENT) != 0 ? 20 : 12;
}

std::vector<std::uint8_t> encode_datagram(const DatagramHeader& header,
                                          std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(20 + payload.size());
  stream::write_u8(out, header.flags);
  stream::write_u8(out, header.kind);
  stream::write_u16(out, header.sid);
  stream::write_u32(out, header.stamp);
  if (header.sequence) {
    stream::write_u32(out, *header.sequence);
    if (header.fragment) {
      stream::write_u32(out, header.fragment->group);
      stream::write_u16(out, header.fragment->count);
      stream::write_u16(out, header.fragment->index);
    }
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<Datagram> decode_datagram(std::span<const std::uint8_t> plaintext) {
  // Must precede the header_size call, which reads the flags byte.
  if (plaintext.empty()) return std::nullopt;
  const std::size_t size = header_size(plaintext[0]);
  if (plaintext.size() < size) return std::nullopt;
  // The length is checked above, so none of these reads can fail.
  stream::Reader r(plaintext);
  Datagram d;
  d.header.flags = *stream::read_u8(r);
  d.header.kind = *stream::read_u8(r);
  d.header.sid = *stream::read_u16(r);
  d.header.stamp = *stream::read_u32(r);
  if (size >= 12) d.header.sequence = *stream::read_u32(r);
  if (size == 20) {
    FragmentBlock f;
    f.group = *stream::read_u32(r);
    f.count = *stream::read_u16(r);
    f.index = *stream::read_u16(r);
    d.header.fragment = f;
  }
  // The payload is not copied, so the bytes behind plaintext must outlive the returned Datagram.
  d.payload = plaintext.subspan(size);
  return d;
}

}  // namespace hollimar::messages
