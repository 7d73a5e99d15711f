/*
 * Exercises the storing of race results and the best times derived from them. Recording a result
 * returns the bests as they stood before it: the rider's own, then those of the day, the week and
 * the month across riders. The ranking instead takes one best per rider in a competition. Lower
 * times are better throughout.
 */
#include "server/db/races.hpp"

#include <gtest/gtest.h>

#include "server/db/characters.hpp"
#include "server/db/tests/db_test_support.hpp"

namespace hollimar::db {
namespace {

using testing::DbTest;

// Day, week and month start on different instants.
constexpr std::int64_t month = 1'000'000;
constexpr std::int64_t week = 1'500'000;
constexpr std::int64_t day = 1'800'000;

class RacesTest : public DbTest {
 protected:
  // Fixes the period starts, so a test varies just the rider, the competition, the time and the
  // instant.
  RaceBests record(std::uint32_t character, std::uint16_t competition, float seconds,
                   std::int64_t at) {
    return record_race_result(db, character, competition, seconds, at, day, week, month);
  }
};

TEST_F(RacesTest, BestsBeforeEachResult) {
  const auto anna = make_rider("anna").character;
  const auto bert = make_rider("bert", "Bert", "Jones").character;
  EXPECT_EQ(record(anna, 3, 50.5f, day + 10), RaceBests{});
  // Bert has no result of his own yet, while Anna's 50.5 leads all three periods. Her first call
  // above returned nothing because a result is not part of its own bests.
  EXPECT_EQ(record(bert, 3, 60.0f, day + 20), (RaceBests{std::nullopt, 50.5f, 50.5f, 50.5f}));
  EXPECT_EQ(record(anna, 3, 50.5f, day + 30), (RaceBests{50.5f, 50.5f, 50.5f, 50.5f}));
  // Another competition stands on its own.
  EXPECT_EQ(record(anna, 4, 10.0f, day + 40), RaceBests{});
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM race_results"), 4);
}

TEST_F(RacesTest, PeriodsStartInclusive) {
  const auto anna = make_rider("anna").character;
  const auto bert = make_rider("bert", "Bert", "Jones").character;
  // Times get slower as periods get shorter, so each period has a different best and a mixed-up or
  // exclusive boundary changes the answer.
  record(anna, 1, 30.0f, month - 1);  // before every period
  record(anna, 1, 40.0f, month);      // this month
  record(anna, 1, 45.0f, week);       // this week
  record(anna, 1, 48.0f, day);        // today, exactly at its start
  EXPECT_EQ(record(bert, 1, 50.0f, day + 5), (RaceBests{std::nullopt, 48.0f, 45.0f, 40.0f}));
  EXPECT_EQ(record(bert, 1, 50.0f, day + 6), (RaceBests{50.0f, 48.0f, 45.0f, 40.0f}));
  // Anna's own best is 30.0, from before the month began: the personal best has no time limit.
  EXPECT_EQ(record(anna, 1, 50.0f, day + 7), (RaceBests{30.0f, 48.0f, 45.0f, 40.0f}));
}

TEST_F(RacesTest, FailureStoresNothing) {
  // Rider 999 does not exist, and the failed call must leave no row behind.
  EXPECT_THROW(record(999, 1, 10.0f, day), sqlite::Error);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM race_results"), 0);
}

TEST_F(RacesTest, RankingOrder) {
  const auto c = make_rider("cleo", "Cleo", "Brown").character;
  const auto a = make_rider("anna").character;
  const auto b = make_rider("bert", "Bert", "Jones").character;
  // Dora's 1.0 would lead the ranking, but her character is reset below and must drop out. Bert's
  // 1.0 belongs to competition 3 and must not count here either.
  const auto gone = make_rider("dora", "Dora", "Gray");
  record(b, 2, 41.5f, 0);
  record(a, 2, 39.0f, 0);
  record(a, 2, 45.0f, 0);
  record(c, 2, 41.5f, 0);
  record(gone.character, 2, 1.0f, 0);
  record(b, 3, 1.0f, 0);
  reset_character(db, gone.account);
  // Equal bests go by ascending character id: Cleo was created before Bert.
  ASSERT_LT(c, b);
  EXPECT_EQ(race_ranking(db, 2),
            (std::vector<RankingRow>{
                {"Anna Smith", a, 39.0f}, {"Cleo Brown", c, 41.5f}, {"Bert Jones", b, 41.5f}}));
  EXPECT_TRUE(race_ranking(db, 9).empty());
}

}  // namespace
}  // namespace hollimar::db
