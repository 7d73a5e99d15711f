/*
 * Reads and writes the primitive values of the payload format, integers and floats in
 * little-endian order. Fixed-width reads go through one bounds check that moves the cursor only on
 * success; signed integers and floats reuse the unsigned reads and reinterpret the bits. Texts,
 * vectors, rotations and lists are built from those reads and stop at the first failure, with the
 * cursor after the parts already read. Writers append to the caller's buffer and keep no state of
 * their own.
 */
#include "proto/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace hollimar::stream {

std::string describe_truncated(const Truncated& t) {
  return fmt::format("payload ended early at byte {} (needed {} more)", t.at, t.needed);
}

std::string debug_text(const Truncated& t) {
  return fmt::format("Truncated {{ at: {}, needed: {} }}", t.at, t.needed);
}

TruncatedError::TruncatedError(Truncated t) : error::Error(describe_truncated(t)), truncated_(t) {}

std::int16_t quantise_unit(float v) {
  // NaN fails both comparisons of the clamp below, and converting it to an integer would be
  // undefined.
  if (std::isnan(v)) return 0;
  float c = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
  c *= 32767.0f;
  // The clamp above keeps c within [-32767, 32767]; the second clamp states the i16 range
  // so the conversion can never be out of range.
  c = c < -32768.0f ? -32768.0f : (c > 32767.0f ? 32767.0f : c);
  // For example 0.5 becomes 16383.5 and is stored as 16383, which reads back slightly below 0.5.
  return static_cast<std::int16_t>(c);  // toward zero
}

float dequantise_unit(std::int16_t q) { return static_cast<float>(q) / 32767.0f; }

namespace {

template <typename T>
Result<T> take_le(Reader& r) {
  // Signed and float readers take the unsigned type of the same width and bit_cast it.
  static_assert(std::is_unsigned_v<T>);
  const std::size_t left = r.remaining();
  if (left < sizeof(T)) {
    // The cursor stays at the start of the element. A u32 read at position 4 of a 6-byte payload
    // has 2 bytes left and gives at 4, needed 2.
    return std::unexpected(Truncated{r.pos, sizeof(T) - left});
  }
  const T v = bytes::le_at<T>(r.data, r.pos);
  r.pos += sizeof(T);
  return v;
}

}  // namespace

void write_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void write_u16(Bytes& out, std::uint16_t v) { bytes::append_le(out, v); }
void write_i16(Bytes& out, std::int16_t v) {
  bytes::append_le(out, std::bit_cast<std::uint16_t>(v));
}
void write_u32(Bytes& out, std::uint32_t v) { bytes::append_le(out, v); }
void write_i32(Bytes& out, std::int32_t v) {
  bytes::append_le(out, std::bit_cast<std::uint32_t>(v));
}
void write_f32(Bytes& out, float v) { bytes::append_le(out, std::bit_cast<std::uint32_t>(v)); }

void write_u32s(Bytes& out, std::span<const std::uint32_t> values) {
  for (std::uint32_t v : values) write_u32(out, v);
}

Bytes u32_bytes(std::span<const std::uint32_t> values) {
  Bytes out;
  out.reserve(4 * values.size());
  write_u32s(out, values);
  return out;
}

Bytes u32_bytes(std::initializer_list<std::uint32_t> values) {
  return u32_bytes(std::span<const std::uint32_t>(values.begin(), values.size()));
}

void write_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  write_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_bytes(Bytes& out, std::string_view text) {
  // The explicit byte span selects the other overload; passing the string_view on would call this
  // one again.
  write_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void write_vec3(Bytes& out, const Vec3& v) {
  for (float c : v) write_f32(out, c);
}

void write_rotation(Bytes& out, const Rotation& r) {
  for (float c : r) write_i16(out, quantise_unit(c));
}

void write_unit(Bytes& out, float v) { write_i16(out, quantise_unit(v)); }

Result<std::uint8_t> read_u8(Reader& r) { return take_le<std::uint8_t>(r); }
Result<std::uint16_t> read_u16(Reader& r) { return take_le<std::uint16_t>(r); }
Result<std::uint32_t> read_u32(Reader& r) { return take_le<std::uint32_t>(r); }

Result<std::int16_t> read_i16(Reader& r) {
  auto v = take_le<std::uint16_t>(r);
  if (!v) return std::unexpected(v.error());
  return std::bit_cast<std::int16_t>(*v);
}

Result<std::int32_t> read_i32(Reader& r) {
  auto v = take_le<std::uint32_t>(r);
  if (!v) return std::unexpected(v.error());
  return std::bit_cast<std::int32_t>(*v);
}

Result<float> read_f32(Reader& r) {
  auto v = take_le<std::uint32_t>(r);
  if (!v) return std::unexpected(v.error());
  return std::bit_cast<float>(*v);
}

Result<std::string> read_string(Reader& r) {
  auto n = read_u32(r);
  if (!n) return std::unexpected(n.error());
  // Tested before the remaining bytes, so a length of 65537 is refused even when the whole text is
  // there. The cursor already stands after the prefix, which is why a text at the start of a
  // payload reports at 4.
  if (*n > MAX_TEXT_BYTES) return std::unexpected(Truncated{r.pos, *n});
  const std::size_t left = r.remaining();
  if (*n > left) return std::unexpected(Truncated{r.pos, *n - left});
  auto bytes = r.data.subspan(r.pos, *n);
  r.pos += *n;
  return text::decode_lossy(bytes);
}

Result<Vec3> read_vec3(Reader& r) {
  Vec3 v{};
  for (float& c : v) {
    auto f = read_f32(r);
    // A failure in z leaves the cursor at z, not at the start of the vector, so the caller cannot
    // simply retry the whole read.
    if (!f) return std::unexpected(f.error());
    c = *f;
  }
  return v;
}

Result<Rotation> read_rotation(Reader& r) {
  Rotation rot{};
  for (float& c : rot) {
    auto q = read_i16(r);
    if (!q) return std::unexpected(q.error());
    c = dequantise_unit(*q);
  }
  return rot;
}

Result<float> read_unit(Reader& r) {
  auto q = read_i16(r);
  if (!q) return std::unexpected(q.error());
  return dequantise_unit(*q);
}

Result<std::vector<std::uint32_t>> read_u32_list(Reader& r, std::size_t count) {
  std::vector<std::uint32_t> values;
  if (count == 0) return values;
  // Reserve only what the payload can hold, so a hostile count cannot allocate much.
  values.reserve(std::min(count, r.remaining() / 4 + 1));
  for (std::size_t i = 0; i < count; ++i) {
    auto v = read_u32(r);
    if (!v) return std::unexpected(v.error());
    values.push_back(*v);
  }
  return values;
}

}  // namespace hollimar::stream
