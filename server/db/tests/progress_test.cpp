/*
 * Exercises how a rider's progress is stored, changed and loaded. A fresh rider is made before
 * each test, rows are written by raw SQL or by the functions under test, and load_progress reads
 * them back as one StoredProgress. Comparing the whole value also catches rows that should not be
 * there.
 */
#include "server/db/progress.hpp"

#include <gtest/gtest.h>

#include "server/db/tests/db_test_support.hpp"

namespace hollimar::db {
namespace {

using testing::DbTest;

class ProgressTest : public DbTest {
 protected:
  void SetUp() override { rider = make_rider("anna"); }
  Rider rider;
};

TEST_F(ProgressTest, LoadsEveryPart) {
  const auto other = make_rider("bert", "Bert", "Jones");
  for (std::uint32_t id : {rider.character, other.character}) {
    // The last column is the count: the row with 0 must be missing from the result. The expected
    // order rises in the first value after the character id, unlike the insertion order.
    exec(
        "INSERT INTO items VALUES (?1, 2, 0, 11, 1), (?1, 1, 5, 12, 3), (?1, 1, 2, 13, 0), "
        "(?1, 0, 9, 14, 65535)",
        id);
    exec("INSERT INTO achievements VALUES (?1, 4, 10)", id);
    exec("INSERT INTO locations VALUES (?1, 6, 2, 5)", id);
    exec("INSERT INTO race_results VALUES (?1, 3, 50.5, 0), (?1, 3, 47.25, 0), (?1, 1, 61.0, 0)",
         id);
  }
  // Faster than the rider's 47.25, so a best taken without filtering by character would show up as
  // 10.0.
  exec("INSERT INTO race_results VALUES (?1, 3, 10.0, 0)", other.character);
  // Above 2,147,483,647, so a signed 32-bit step on the way would change the value.
  set_home_location(db, rider.character, 4'000'000'000u);

  StoredProgress expected;
  expected.items = {{14, 0, 9, 65535}, {12, 1, 5, 3}, {11, 2, 0, 1}};
  expected.achievements = {{4, 10}};
  expected.locations = {{6, 2, 5}};
  expected.race_bests = {{1, 61.0}, {3, 47.25}};
  expected.home_location = 4'000'000'000u;
  EXPECT_EQ(load_progress(db, rider.character), expected);
}

TEST_F(ProgressTest, NewRiderHasEmptyProgress) {
  EXPECT_EQ(load_progress(db, rider.character), StoredProgress{});
  // The two calls differ for an unknown character: loading throws, while setting the home location
  // changes nothing and reports no error.
  EXPECT_THROW(load_progress(db, 999), sqlite::Error);
  EXPECT_NO_THROW(set_home_location(db, 999, 5));
}

TEST_F(ProgressTest, OutOfRangeValueFailsTheWholeLoad) {
  // One value per row lies just or well outside its field, such as 256 for 8 bits or 70000 for 16
  // bits.
  const char* corruptions[] = {
      "INSERT INTO items VALUES (?1, 256, 0, 1, 1)",
      "INSERT INTO items VALUES (?1, 0, 0, 1, 70000)",
      "INSERT INTO achievements VALUES (?1, 65536, 1)",
      "INSERT INTO locations VALUES (?1, 1, 1, -1)",
      "INSERT INTO race_results VALUES (?1, 70000, 5.0, 0)",
  };
  for (const char* sql : corruptions) {
    SCOPED_TRACE(sql);
    exec(sql, rider.character);
    EXPECT_THROW(load_progress(db, rider.character), sqlite::ConversionError);
    // Emptying the tables makes sure the next failure comes from its own row.
    for (const char* table : {"items", "achievements", "locations", "race_results"}) {
      exec(std::string("DELETE FROM ") + table);
    }
  }
}

TEST_F(ProgressTest, AchievementProgressIsCapped) {
  EXPECT_EQ(add_achievement_progress(db, rider.character, 8, 10000), 10000);
  // 10000 + 60000 = 70000 no longer fits 16 bits, so the total stays at 65535 instead of wrapping
  // to 4464.
  EXPECT_EQ(add_achievement_progress(db, rider.character, 8, 60000), 65535);
  EXPECT_EQ(add_achievement_progress(db, rider.character, 8, 65535), 65535);
  // Adding 0 still creates the row, which the load below returns as {9, 0}.
  EXPECT_EQ(add_achievement_progress(db, rider.character, 9, 0), 0);
  EXPECT_EQ(load_progress(db, rider.character).achievements,
            (std::vector<StoredAchievement>{{8, 65535}, {9, 0}}));
}

TEST_F(ProgressTest, VisitsAndStars) {
  EXPECT_EQ(visit_location(db, rider.character, 5, 3), 3);
  EXPECT_EQ(visit_location(db, rider.character, 5, 65535), 65535);
  set_location_stars(db, rider.character, 6, 0x15);
  exec("UPDATE locations SET visits = 12 WHERE location_id = 5");
  // Stars are replaced, not merged: after all bits are set, 0x2 leaves just 0x2. The 12 visits
  // stay as they are.
  set_location_stars(db, rider.character, 5, 0xffffffffu);
  set_location_stars(db, rider.character, 5, 0x2);
  // Setting stars on the unvisited location 6 stored it with one visit, so adding 1 gives 2.
  EXPECT_EQ(visit_location(db, rider.character, 6, 1), 2);
  EXPECT_EQ(load_progress(db, rider.character).locations,
            (std::vector<StoredLocation>{{5, 12, 0x2}, {6, 2, 0x15}}));
}

}  // namespace
}  // namespace hollimar::db
