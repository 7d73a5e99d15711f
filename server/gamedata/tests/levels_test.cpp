#include "server/gamedata/levels.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <vector>

namespace hollimar::levels {
namespace {

const LevelTable DEFAULT = {0,     300,   900,   1800,  3000,  4500,  6500,  9000,  12000, 15500,
                            19500, 24000, 29000, 35000, 42000, 50000, 59000, 69000, 80000, 92000};

struct LevelCase {
  LevelTable table;
  std::uint32_t xp;
  LevelInfo expected;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
  *os << c.table.thresholds().size() << " thresholds, xp " << c.xp;
}

class LevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelTest, LevelFloorAndNext) {
  const auto& c = GetParam();
  EXPECT_EQ(c.table.for_xp(c.xp), c.expected) << "xp " << c.xp;
  EXPECT_EQ(c.table.level(c.xp), c.expected.level) << "xp " << c.xp;
}

TEST(LevelTableTest, DefaultsAreTheGamesTwentyLevels) {
  EXPECT_EQ(LevelTable::defaults(), DEFAULT);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, LevelTest,
    ::testing::Values(
        LevelCase{DEFAULT, 0, {1, 0, 300}}, LevelCase{DEFAULT, 299, {1, 0, 300}},
        LevelCase{DEFAULT, 300, {2, 300, 900}}, LevelCase{DEFAULT, 91999, {19, 80000, 92000}},
        LevelCase{DEFAULT, 92000, {20, 92000, 92000}},
        LevelCase{DEFAULT, std::numeric_limits<std::uint32_t>::max(), {20, 92000, 92000}},
        // An empty table: level 1, floor and next 0.
        LevelCase{{}, 500, {1, 0, 0}},
        // A first threshold above xp still gives level 1 with that threshold as floor.
        LevelCase{{100, 200}, 50, {1, 100, 200}},
        // Counting stops at the first threshold above xp; later ones are not looked at.
        LevelCase{{0, 500, 100, 50}, 120, {1, 0, 500}},
        LevelCase{{0, 500, 100, 50}, 600, {4, 50, 50}}));

}  // namespace
}  // namespace hollimar::levels
