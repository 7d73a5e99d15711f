// The care roll-over of one horse as a table of rows before and after, and its save through
// the world (roll_over_care).
#include <gtest/gtest.h>

#include <limits>

#include "server/db/characters.hpp"
#include "server/world/rules/horses.hpp"
#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

// The day a case rolls over to unless it sets its own. Stored days are written relative to it, so
// D - 3 is a horse last rolled over three days earlier. It lies far above 0, the care day of a
// horse that was never rolled over.
constexpr std::int64_t D = 739'000;
// The largest day the type can hold: one step past it would overflow, and a rule that walked there
// day by day from day 1 would never finish.
constexpr std::int64_t FAR_AHEAD = std::numeric_limits<std::int64_t>::max();
// Five different values, none of them zero, so a roll-over that clears the care can be told from
// one that leaves it alone.
const db::CareValues SOME_CARE{0.5f, 1, 2, 3, 4};

// The cases fill this by position, as in {D - 3, 0, 7}, so the order of the fields matters.
struct Care {
  std::int64_t day = 0;
  std::uint8_t flags = 0;
  std::uint8_t wellbeing = 0;
  bool zeroed = false;  // after: the care values were cleared
};

struct RollCase {
  std::string name{};
  friend void PrintTo(const RollCase& c, std::ostream* os) { *os << c.name; }
  Care before{};
  std::int64_t day = D;
  // Last day of paid care, itself included. Left at 0 it lies before the care days of the cases
  // around D and pays for nothing.
  std::int64_t paid = 0;
  bool island = false;
  Care after{};
};

class CareRollOver : public ::testing::TestWithParam<RollCase> {};

TEST_P(CareRollOver, MovesWellbeingWithTheCareOfTheMissedDays) {
  const RollCase& c = GetParam();
  db::HorseRow row;
  row.id = 4;
  row.name = "Blaze";
  row.at_island = c.island;
  row.care = SOME_CARE;
  row.care_day = c.before.day;
  row.care_flags = c.before.flags;
  row.wellbeing = c.before.wellbeing;
  // Starting from a copy of the input means the id, name and island flag are compared too, so a
  // rule that touched one of them fails the case.
  db::HorseRow want = row;
  want.care_day = c.after.day;
  want.care_flags = c.after.flags;
  want.wellbeing = c.after.wellbeing;
  // Only cases whose new day is itself paid set this. Care paid up to D - 1 covers the missed days
  // but leaves the values as they were.
  if (c.after.zeroed) want.care = {};
  EXPECT_EQ(horses::care_roll_over(row, c.day, c.paid), want);
}

// A missed day without care costs one wellbeing but never takes it below 4; a day with flags 15 or
// paid care costs nothing. A paid new day adds one, up to 7. So 5 at D - 3 with care paid to D + 5
// stays 5 over the missed days and ends at 6, while the same horse on the island drops to 4 and
// stops.
INSTANTIATE_TEST_SUITE_P(
    Rule, CareRollOver,
    ::testing::Values(
        RollCase{.name = "YesterdayFullyCaredKeepsWellbeing",
                 .before = {D - 1, 15, 7},
                 .after = {D, 0, 7}},
        RollCase{.name = "YesterdayUncaredCostsOne", .before = {D - 1, 0, 7}, .after = {D, 0, 6}},
        RollCase{.name = "ThreeDaysCostThree", .before = {D - 3, 0, 7}, .after = {D, 0, 4}},
        RollCase{.name = "NeglectStopsAtFour", .before = {D - 10, 0, 7}, .after = {D, 0, 4}},
        RollCase{.name = "BelowFourNeverFalls", .before = {D - 3, 0, 2}, .after = {D, 0, 2}},
        RollCase{.name = "PaidCareCountsAsFullCare",
                 .before = {D - 3, 0, 5},
                 .paid = D + 5,
                 .after = {D, 15, 6, true}},
        RollCase{.name = "PaidCareThatEndedYesterday",
                 .before = {D - 3, 0, 7},
                 .paid = D - 1,
                 .after = {D, 0, 7}},
        RollCase{.name = "PaidCareThatEndedBeforeTheCareDayCountsNothing",
                 .before = {D - 3, 0, 7},
                 .paid = D - 4,
                 .after = {D, 0, 4}},
        RollCase{.name = "HorseIslandIsNeverPaid",
                 .before = {D - 3, 0, 5},
                 .paid = D + 5,
                 .island = true,
                 .after = {D, 0, 4}},
        RollCase{.name = "FirstRollOverKeepsWellbeing", .before = {0, 9, 3}, .after = {D, 0, 3}},
        RollCase{.name = "FirstRollOverWithPaidCare",
                 .before = {0, 0, 3},
                 .paid = D,
                 .after = {D, 15, 4, true}},
        RollCase{.name = "PaidCareNeverPassesSeven",
                 .before = {D - 1, 15, 7},
                 .paid = D,
                 .after = {D, 15, 7, true}},
        RollCase{.name = "TodayIsUnchanged", .before = {D, 3, 5}, .after = {D, 3, 5}},
        RollCase{.name = "ALaterDayIsUnchanged",
                 .before = {D + 2, 3, 5},
                 .paid = D + 9,
                 .after = {D + 2, 3, 5}},
        // Stored days far apart: no step of the rule overflows.
        RollCase{.name = "FarFutureDayWithEndlessCare",
                 .before = {1, 0, 6},
                 .day = FAR_AHEAD,
                 .paid = FAR_AHEAD,
                 .after = {FAR_AHEAD, 15, 7, true}},
        RollCase{.name = "FarFutureDayWithNegativePaidDay",
                 .before = {1, 15, 6},
                 .day = FAR_AHEAD,
                 .paid = std::numeric_limits<std::int64_t>::min(),
                 .after = {FAR_AHEAD, 0, 4}},
        RollCase{.name = "StoredWellbeingAboveSevenComesBack",
                 .before = {D - 1, 15, 200},
                 .after = {D, 0, 7}}));

class RollOverCare : public WorldTest {
 protected:
  RollOverCare() {
    anna = make_rider("anna", "Anna", "Berg");
    enter(1, anna);
    // The spawn has already rolled the active horse over to this day, so each test sets care_day
    // back before it expects a roll-over.
    today = world->today;
  }
  Rider anna;
  std::int64_t today = 0;
};

TEST_F(RollOverCare, StoresTheRolledRowWithTheRidersStableCare) {
  // The paid day is taken from the session's character, not from the row handed in.
  world->player(1)->character.stable_care_until = today;
  db::HorseRow row = *db::load_horse(*db, anna.horse_id);
  // Changed in this copy only. The stored row is still at today, so the checks below show that the
  // row passed in is rolled over and then saved.
  row.care_day = today - 1;
  row.wellbeing = 5;
  const auto rolled = horses::roll_over_care(*world, 1, row, today);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->care_flags, 15);
  EXPECT_EQ(rolled->wellbeing, 6);  // 5 + 1 - 1 for yesterday, then + 1 for the paid day
  EXPECT_EQ(db::load_horse(*db, anna.horse_id), rolled);
  EXPECT_EQ(world->player(1)->horse.wellbeing, 6);  // the active horse follows
  EXPECT_TRUE(take().empty());

  // Already today's: nothing stored, nothing returned.
  db::HorseRow later = *rolled;
  // A wellbeing unlike the stored one makes an unwanted save visible: the row would read 1 instead
  // of 6.
  later.wellbeing = 1;
  EXPECT_EQ(horses::roll_over_care(*world, 1, later, today), std::nullopt);
  EXPECT_EQ(db::load_horse(*db, anna.horse_id)->wellbeing, 6);
}

TEST_F(RollOverCare, AFailedSaveIsLoggedAndStillReachesTheWorld) {
  db::HorseRow row = world->player(1)->horse;
  row.care_day = today - 2;
  db->locked([](sqlite::Connection& c) { c.execute("DROP TABLE horses"); });
  logs.clear();
  // The rolled row comes back even though it could not be stored, so a result does not prove that
  // the database has it.
  const auto rolled = horses::roll_over_care(*world, 1, row, today);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(world->player(1)->horse.care_day, today);
  EXPECT_TRUE(logs.has({"WARN hollimar_server::horses: saving horse care failed: ", "sid=1",
                        "horse=" + std::to_string(anna.horse_id)}));
}

TEST_F(RollOverCare, ASessionWithoutARiderRollsOverUnpaid) {
  db::HorseRow row = *db::load_horse(*db, anna.horse_id);
  row.care_day = today - 1;
  row.wellbeing = 7;
  // Nobody entered as session 9, so there is no stable care to read and the day is unpaid: 7 - 1 =
  // 6, with flags 0. The row is still saved.
  const auto rolled = horses::roll_over_care(*world, 9, row, today);
  ASSERT_TRUE(rolled);
  EXPECT_EQ(rolled->care_flags, 0);
  EXPECT_EQ(rolled->wellbeing, 6);
  EXPECT_EQ(db::load_horse(*db, anna.horse_id)->wellbeing, 6);
}

}  // namespace
}  // namespace hollimar::world::testing
