// Payload stream primitives of the game protocol: a bounds-checked reading cursor, appending
// writers and the fixed encodings of texts, positions, rotations and unit floats.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace hollimar::stream {

// The one error of every payload reader. `at` is where the failing element begins (for a
// text or byte block: just after its length prefix); `needed` is how many more bytes it
// needed (for an over-long text: its declared length).
struct Truncated {
  std::uint64_t at = 0;
  std::uint64_t needed = 0;
  friend bool operator==(const Truncated&, const Truncated&) = default;
};

template <typename T>
using Result = std::expected<T, Truncated>;

// "payload ended early at byte {at} (needed {needed} more)"
std::string describe_truncated(const Truncated& t);
// "Truncated { at: 3, needed: 1 }", for log records.
std::string debug_text(const Truncated& t);

// A Truncated carried through an error chain (its message is the display text).
class TruncatedError : public error::Error {
 public:
  explicit TruncatedError(Truncated t);
  const Truncated& truncated() const { return truncated_; }

 private:
  Truncated truncated_;
};

// The longest text a reader accepts (a declared length above it is refused as Truncated): a
// declared length alone cannot make a reader reserve more.
inline constexpr std::uint32_t MAX_TEXT_BYTES = 65536;

using Bytes = std::vector<std::uint8_t>;
// x, y, z.
using Vec3 = std::array<float, 3>;
// Four components in stored order, each in [-1, 1] on the wire.
using Rotation = std::array<float, 4>;

// Reading cursor: a borrowed byte slice and a position. Reads never go past the end; a read
// that fails leaves the position after the last part it could read.
struct Reader {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;

  explicit Reader(std::span<const std::uint8_t> bytes) : data(bytes) {}
  std::size_t remaining() const { return pos < data.size() ? data.size() - pos : 0; }
};

// Quantisation of one rotation component or unit float (single precision): clamp to
// [-1, 1], times 32767, toward zero; NaN becomes 0, so -32768 is never written.
std::int16_t quantise_unit(float v);
// The inverse: i16 / 32767 (so -32768 reads as slightly below -1).
float dequantise_unit(std::int16_t q);

// Writers: append to the end of `out`; they cannot fail.
void write_u8(Bytes& out, std::uint8_t v);
void write_u16(Bytes& out, std::uint16_t v);
void write_i16(Bytes& out, std::int16_t v);
void write_u32(Bytes& out, std::uint32_t v);
void write_i32(Bytes& out, std::int32_t v);
void write_f32(Bytes& out, float v);
// Each value as a u32, one after another: the one writer of a list of u32 values.
void write_u32s(Bytes& out, std::span<const std::uint32_t> values);
// u32 byte length, then the bytes (a text is written as its UTF-8 bytes).
void write_bytes(Bytes& out, std::span<const std::uint8_t> bytes);
void write_bytes(Bytes& out, std::string_view text);
void write_vec3(Bytes& out, const Vec3& v);
void write_rotation(Bytes& out, const Rotation& r);
void write_unit(Bytes& out, float v);

// A body of the values alone, 4 bytes each.
Bytes u32_bytes(std::span<const std::uint32_t> values);
Bytes u32_bytes(std::initializer_list<std::uint32_t> values);

// Readers.
Result<std::uint8_t> read_u8(Reader& r);
Result<std::uint16_t> read_u16(Reader& r);
Result<std::int16_t> read_i16(Reader& r);
Result<std::uint32_t> read_u32(Reader& r);
Result<std::int32_t> read_i32(Reader& r);
Result<float> read_f32(Reader& r);
// u32 length (at most MAX_TEXT_BYTES), then that many bytes decoded as UTF-8 with every
// invalid sequence replaced by U+FFFD.
Result<std::string> read_string(Reader& r);
Result<Vec3> read_vec3(Reader& r);
Result<Rotation> read_rotation(Reader& r);
Result<float> read_unit(Reader& r);
// Exactly `count` u32 values, or the first Truncated (no partial list).
Result<std::vector<std::uint32_t>> read_u32_list(Reader& r, std::size_t count);

}  // namespace hollimar::stream
