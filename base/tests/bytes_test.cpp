/*
 * Checks 16-bit and 32-bit reads and writes, lowest byte first, at odd and even offsets, and
 * appends to a growing vector. Written bytes are compared with a literal array before being read
 * back, so a writer and a reader sharing one wrong order cannot agree unnoticed.
 */
#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace hollimar::bytes {
namespace {

// Distinct bytes with the top bit set in some, so a sign extension or a wrong shift shows.
constexpr std::array<std::uint8_t, 7> BUFFER{0x01, 0x80, 0xFF, 0x7F, 0x10, 0xFE, 0x02};

struct ReadCase {
  std::size_t at;
  std::uint16_t u16;
  std::uint32_t u32;
};

TEST(BytesTest, ReadsAtEveryPositionLowestByteFirst) {
  // Offset 3 is the last where four of the seven bytes remain.
  const ReadCase cases[] = {
      {0, 0x8001, 0x7FFF8001u},
      {1, 0xFF80, 0x107FFF80u},
      {2, 0x7FFF, 0xFE107FFFu},
      {3, 0x107F, 0x02FE107Fu},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(u16_at(BUFFER, c.at), c.u16) << "at " << c.at;
    EXPECT_EQ(u32_at(BUFFER, c.at), c.u32) << "at " << c.at;
  }
}

TEST(BytesTest, WritesOnlyTheirOwnBytes) {
  std::array<std::uint8_t, 8> buffer{};
  // The fill makes bytes 0 and 7 guards around the writes to 1-4 and 5-6.
  buffer.fill(0xAA);
  put_u32_at(buffer, 1, 0xDEADBEEF);
  put_u16_at(buffer, 5, 0x1234);
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 8>{0xAA, 0xEF, 0xBE, 0xAD, 0xDE, 0x34, 0x12, 0xAA}));
  EXPECT_EQ(u32_at(buffer, 1), 0xDEADBEEFu);
  EXPECT_EQ(u16_at(buffer, 5), 0x1234);
}

TEST(BytesTest, AppendsInTheSameOrderAsItReads) {
  std::vector<std::uint8_t> out{9};
  append_le(out, std::uint16_t{0xA1B2});
  append_le(out, std::uint32_t{0x01020304});
  append_le(out, std::uint8_t{0x77});
  EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 0xB2, 0xA1, 0x04, 0x03, 0x02, 0x01, 0x77}));
  EXPECT_EQ(u16_at(out, 1), 0xA1B2);
  EXPECT_EQ(u32_at(out, 3), 0x01020304u);
}

}  // namespace
}  // namespace hollimar::bytes
