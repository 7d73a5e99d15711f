/*
 * Exercises a little-endian byte codec: the writers append to a vector, and the readers advance a
 * Reader's `pos`, returning a value or a Truncated with the offset of the failed read and the
 * number of missing bytes. A failed scalar read leaves `pos` where that scalar began, while parts
 * of a larger value read before it stay consumed. Strings carry a 32-bit length prefix, lists take
 * their count from the caller, and rotations are stored as 16-bit fractions of 32767.
 */
#include "proto/stream.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace hollimar::stream {
namespace {

using B = std::vector<std::uint8_t>;

// Builds length prefixes and list items with the writer under test; its byte order is pinned
// separately against literal bytes below.
B le32(std::uint32_t v) {
  B out;
  write_u32(out, v);
  return out;
}

B concat(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `needed` is the shortfall, not the size of the read: starting at 2 in four bytes leaves two, so
// the error is {2, 2}. The offset counts from the start of the buffer, not from where reading
// began.
TEST(StreamRead, U32TruncationTable) {
  struct Case {
    B bytes;
    std::size_t start;
    Truncated want;
  };
  const Case cases[] = {
      {{}, 0, {0, 4}},           {{1, 2, 3}, 0, {0, 1}},       {{1}, 0, {0, 3}},
      {{9, 9, 1, 2}, 2, {2, 2}}, {{9, 9, 9, 9, 9}, 5, {5, 4}},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    r.pos = c.start;
    auto v = read_u32(r);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), c.want) << debug_text(c.want);
    // The cursor has not moved, so the bytes that were there remain unread.
    EXPECT_EQ(r.pos, c.start);
  }
}

TEST(StreamRead, ScalarsAreLittleEndian) {
  // The reads below share one cursor, so their order must follow this layout: four bytes, then FE
  // FF as 0xFFFE, which is -2, then 0x3F800000, the bits of 1.0f. That uses up ten bytes, so the
  // next read fails at 10.
  const B bytes{0x01, 0x02, 0x03, 0x04, 0xFE, 0xFF, 0x00, 0x00, 0x80, 0x3F};
  Reader r(bytes);
  EXPECT_EQ(*read_u32(r), 0x04030201u);
  EXPECT_EQ(*read_i16(r), -2);
  EXPECT_EQ(*read_f32(r), 1.0f);
  EXPECT_EQ(r.pos, bytes.size());
  EXPECT_EQ(read_u8(r).error(), (Truncated{10, 1}));
}

TEST(StreamWrite, ScalarsAreLittleEndian) {
  B out;
  write_u8(out, 0xAB);
  write_u16(out, 0x1234);
  write_i16(out, -2);
  write_u32(out, 0xDEADBEEF);
  write_i32(out, -1);
  write_f32(out, 1.0f);
  // The values are packed without padding: 1 + 2 + 2 + 4 + 4 + 4 gives 17 bytes, lowest byte first
  // in each.
  EXPECT_EQ(out, (B{0xAB, 0x34, 0x12, 0xFE, 0xFF, 0xEF, 0xBE, 0xAD, 0xDE, 0xFF, 0xFF, 0xFF, 0xFF,
                    0x00, 0x00, 0x80, 0x3F}));
}

// A body may hold up to 65536 bytes. A longer claim is refused with the whole claimed length as
// `needed`, even when enough bytes follow; a permitted length that runs short reports the
// difference, so 10 with 6 behind needs 4. A cut prefix leaves the cursor at 0, but once the
// prefix is read a failure leaves it at 4.
TEST(StreamText, LengthLimitAndShortfalls) {
  struct Case {
    const char* name;
    B bytes;
    std::optional<Truncated> want;  // none: reads whole
    std::size_t pos_after;
  };
  const Case cases[] = {
      {"empty", {}, Truncated{0, 4}, 0},
      {"two prefix bytes", {5, 0}, Truncated{0, 2}, 0},
      {"exactly 65536", concat(le32(65536), B(65536, 'a')), std::nullopt, 65540},
      {"65537 with enough behind", concat(le32(65537), B(70000, 'a')), Truncated{4, 65537}, 4},
      {"65537 alone", le32(65537), Truncated{4, 65537}, 4},
      {"huge prefix", le32(0xFFFFFFFF), Truncated{4, 0xFFFFFFFF}, 4},
      {"10 with 6 behind", concat(le32(10), B(6, 'x')), Truncated{4, 4}, 4},
      {"zero length", le32(0), std::nullopt, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.bytes);
    auto s = read_string(r);
    if (c.want) {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), *c.want);
    } else {
      ASSERT_TRUE(s.has_value());
      // Taking off the four prefix bytes gives the body length. This holds because the successful
      // bodies are plain ASCII; replacing invalid bytes would change the size.
      EXPECT_EQ(s->size(), c.pos_after - 4);
    }
    EXPECT_EQ(r.pos, c.pos_after);
  }
}

TEST(StreamText, InvalidUtf8IsReplacedNotRefused) {
  struct Case {
    B body;
    std::string want;
  };
  // EF BF BD is U+FFFD, the replacement character. In the second case C3 opens a two-byte sequence
  // that 'b' cannot continue, so C3 alone is replaced and 'b' survives. Its literal is split
  // because 'b' is a hexadecimal digit and would extend the \xBD escape. The explicit length 3
  // keeps the embedded NUL.
  const Case cases[] = {
      {{0xFF}, "\xEF\xBF\xBD"},
      {{'a', 0xC3, 'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {{0xC3, 0xA9}, "\xC3\xA9"},
      {{'h', 0, 'i'}, std::string("h\0i", 3)},
  };
  for (const auto& c : cases) {
    B bytes;
    write_bytes(bytes, std::span<const std::uint8_t>(c.body));
    Reader r(bytes);
    auto s = read_string(r);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.want);
  }
}

TEST(StreamText, WriteThenReadRoundTrips) {
  B out;
  write_bytes(out, std::string_view("Hüf"));
  write_bytes(out, std::string_view(""));
  // The prefix counts UTF-8 bytes, not letters: ü takes two, so "Hüf" is written with length 4. An
  // empty string is its prefix alone.
  EXPECT_EQ(out, (B{4, 0, 0, 0, 'H', 0xC3, 0xBC, 'f', 0, 0, 0, 0}));
  Reader r(out);
  EXPECT_EQ(*read_string(r), "Hüf");
  EXPECT_EQ(*read_string(r), "");
}

// Input is limited to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5 and so 16383,
// and 0.99999 gives 32766, not 32767. NaN becomes 0. Limits and NaN must be dealt with before the
// conversion, since casting an out-of-range float to an integer is undefined.
TEST(StreamRotation, QuantisationTable) {
  struct Case {
    float in;
    std::int16_t want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {2.0f, 32767},  {-2.0f, -32767}, {0.5f, 16383},    {-0.5f, -16383}, {nan, 0},
      {-nan, 0},      {1.0f, 32767},   {-1.0f, -32767},  {0.0f, 0},       {inf, 32767},
      {-inf, -32767}, {1e30f, 32767},  {-1e30f, -32767}, {1e-9f, 0},      {0.99999f, 32766},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quantise_unit(c.in), c.want) << c.in;
  }
}

TEST(StreamRotation, WriteGivesExampleBytes) {
  B out;
  // Each component takes two bytes, low byte first: -32767 is 0x8001 and appears as 01 80.
  write_rotation(out, {2.0f, -2.0f, 0.5f, std::numeric_limits<float>::quiet_NaN()});
  // 32767, -32767, 16383, 0
  EXPECT_EQ(out, (B{0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F, 0x00, 0x00}));
}

// Decoding divides by 32767 and does not clamp, so -32768 comes out slightly below -1. Code using
// a received rotation cannot assume its components stay within -1..1.
TEST(StreamRotation, ReadIsExactAtTheEnds) {
  B bytes;
  write_i16(bytes, 32767);
  write_i16(bytes, -32767);
  write_i16(bytes, -32768);
  write_i16(bytes, 0);
  Reader r(bytes);
  auto rot = read_rotation(r);
  ASSERT_TRUE(rot.has_value());
  EXPECT_EQ((*rot)[0], 1.0f);
  EXPECT_EQ((*rot)[1], -1.0f);
  EXPECT_LT((*rot)[2], -1.0f);
  EXPECT_FLOAT_EQ((*rot)[2], -1.0000305f);
  EXPECT_EQ((*rot)[3], 0.0f);
}

// Cutting toward zero can lose almost a whole step, so the bound is 1/32767 rather than half of
// that.
TEST(StreamRotation, RoundTripStaysWithinOneStep) {
  for (int i = -1000; i <= 1000; ++i) {
    const float v = static_cast<float>(i) / 1000.0f;
    B out;
    write_unit(out, v);
    Reader r(out);
    const float back = *read_unit(r);
    EXPECT_LE(std::fabs(back - v), 1.0f / 32767.0f) << v;
  }
}

TEST(StreamRotation, ReencodingEveryI16ReproducesIt) {
  // Decoded values written again give the received bytes back, except -32768 (-32767).
  for (int q = -32768; q <= 32767; ++q) {
    // The counter is an int because a 16-bit one could never pass 32767 and end the loop.
    const float v = dequantise_unit(static_cast<std::int16_t>(q));
    // With an encoder that cuts, a decoded value scaling to just under its integer would lose a
    // step; running through the full 16-bit range rules that out. -32768 decodes below -1 and is
    // limited to -32767.
    ASSERT_EQ(quantise_unit(v), q == -32768 ? -32767 : q) << q;
  }
}

// Components are read one by one. With five bytes two are consumed, and the third has one of its
// two bytes, giving {4, 1} with the cursor at 4.
TEST(StreamRotation, TruncationPositions) {
  struct Case {
    std::size_t size;
    Truncated want;
    std::size_t pos_after;
  };
  const Case cases[] = {
      {0, {0, 2}, 0},
      {1, {0, 1}, 0},
      {5, {4, 1}, 4},
      {7, {6, 1}, 6},
  };
  for (const auto& c : cases) {
    const B bytes(c.size, 0);
    Reader r(bytes);
    auto rot = read_rotation(r);
    ASSERT_FALSE(rot.has_value());
    EXPECT_EQ(rot.error(), c.want) << c.size;
    EXPECT_EQ(r.pos, c.pos_after);
  }
}

// Unlike rotations, these are stored as full floats, so -152.054 is neither limited nor rounded.
// NaN never equals itself and -0.0 equals 0.0, hence the isnan and signbit checks.
TEST(StreamVec3, CopiesBitPatternsAndTruncatesPerComponent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  B out;
  write_vec3(out, {-152.054f, nan, -0.0f});
  ASSERT_EQ(out.size(), 12u);
  Reader r(out);
  auto v = read_vec3(r);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0], -152.054f);
  EXPECT_TRUE(std::isnan((*v)[1]));
  EXPECT_TRUE(std::signbit((*v)[2]));

  // Nine bytes hold two components and one byte of the third, so three are missing at offset 8.
  const B short_bytes(9, 0);
  Reader s(short_bytes);
  auto bad = read_vec3(s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (Truncated{8, 3}));
  EXPECT_EQ(s.pos, 8u);
}

// A count of zero succeeds even on an empty buffer. A shortfall is reported for the first element
// that does not fit, not for the rest of the list.
TEST(StreamU32List, CountsAndShortfalls) {
  const B bytes = concat(le32(7), le32(8));
  {
    Reader r(B{});
    auto l = read_u32_list(r, 0);
    ASSERT_TRUE(l.has_value());
    EXPECT_TRUE(l->empty());
  }
  {
    Reader r(bytes);
    EXPECT_EQ(*read_u32_list(r, 2), (std::vector<std::uint32_t>{7, 8}));
  }
  {
    Reader r(bytes);
    auto l = read_u32_list(r, 3);
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error(), (Truncated{8, 4}));
  }
  {
    // A hostile count does not allocate for it.
    Reader r(bytes);
    // The error equals that for a count of 3. The byte size of such a list would not even fit in
    // size_t, so the count cannot be multiplied out first.
    auto l = read_u32_list(r, std::numeric_limits<std::size_t>::max());
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error(), (Truncated{8, 4}));
  }
}

TEST(StreamU32List, WriterAppendsEachValueLittleEndian) {
  const std::vector<std::uint32_t> two = {1, 0x01020304};
  EXPECT_EQ(u32_bytes(two), (B{1, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_EQ(u32_bytes({}), B{});
  // The byte already present must survive, and no count is written ahead of the values; the reader
  // has to learn it elsewhere.
  B out{0xAA};
  write_u32s(out, two);
  EXPECT_EQ(out, (B{0xAA, 1, 0, 0, 0, 4, 3, 2, 1}));
  const B three = u32_bytes({7, 0xFFFFFFFF, 0});
  Reader r(three);
  EXPECT_EQ(*read_u32_list(r, 3), (std::vector<std::uint32_t>{7, 0xFFFFFFFF, 0}));
}

TEST(StreamTruncated, DisplayAndDebugTexts) {
  const Truncated t{14, 1};
  EXPECT_EQ(describe_truncated(t), "payload ended early at byte 14 (needed 1 more)");
  EXPECT_EQ(debug_text(t), "Truncated { at: 14, needed: 1 }");
  // Catching by the base type shows that general handlers see the readable text, while the cast
  // still recovers the offsets; a reference dynamic_cast throws if the type is wrong.
  try {
    throw TruncatedError(t);
  } catch (const error::Error& e) {
    EXPECT_STREQ(e.what(), "payload ended early at byte 14 (needed 1 more)");
    EXPECT_EQ(dynamic_cast<const TruncatedError&>(e).truncated(), t);
  }
}

}  // namespace
}  // namespace hollimar::stream
