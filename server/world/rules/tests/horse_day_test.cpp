// Horse care at the spawn (the active horse rolled over to the world's day, no message 59)
// and at the day change (every in-world rider's home horses rolled over, one 59 each).
#include <gtest/gtest.h>

#include <map>

#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

using namespace std::chrono_literals;

class HorseDayTest : public WorldTest {
 protected:
  db::HorseRow stored(std::uint32_t horse_id) { return db::load_horse(*db, horse_id).value(); }
  // Messages 59 of the outbox as (session, horse id) to (flags, wellbeing).
  std::map<std::pair<SessionId, std::uint32_t>, std::pair<int, int>> care_messages() {
    std::map<std::pair<SessionId, std::uint32_t>, std::pair<int, int>> out;
    for (const Sent& s : take()) {
      if (s.id != server_id::CARE_VALUES) continue;
      EXPECT_EQ(s.delivery, 0);
      Body b(s.payload);
      const std::uint32_t horse = b.u32();
      const int flags = b.u8();
      const int wellbeing = static_cast<int>(b.u32());
      EXPECT_TRUE(out.emplace(std::pair{s.to, horse}, std::pair{flags, wellbeing}).second);
    }
    return out;
  }
};

TEST_F(HorseDayTest, SpawnRollsTheActiveHorseOverWithoutAMessage) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const std::int64_t today = world->today;
  set_horse_care(anna.horse_id, today - 2, 15, 7);
  login(1, anna);
  advance(1500ms);
  tick();
  EXPECT_TRUE(care_messages().empty());
  const db::HorseRow horse = stored(anna.horse_id);
  EXPECT_EQ(horse.care_day, today);
  EXPECT_EQ(horse.care_flags, 0);
  EXPECT_EQ(horse.wellbeing, 6);  // full care the first day, none the second
  EXPECT_EQ(world->player(1)->horse, horse);
}

TEST_F(HorseDayTest, SpawnUsesTheWorldsDayNotTheClocks) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const std::int64_t today = world->today;
  set_horse_care(anna.horse_id, today - 1, 15, 7);
  login(1, anna);
  // Midnight passes between the login and the spawn; the spawn's tick sees the new day after
  // spawning, so the horse is rolled over twice and announced once.
  clock->set_unix_seconds(clock->start_of_local_day(today + 1) + 5);
  advance(1500ms);
  tick();
  EXPECT_EQ(world->today, today + 1);
  const auto sent = care_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.begin()->first, (std::pair{SessionId{1}, anna.horse_id}));
  EXPECT_EQ(sent.begin()->second, (std::pair{0, 6}));
  EXPECT_EQ(stored(anna.horse_id).care_day, today + 1);
}

TEST_F(HorseDayTest, DayChangeAnnouncesEachRolledOverHomeHorseOnce) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor", "Comet");
  const std::int64_t today = world->today;
  const std::int64_t next = today + 1;
  const std::uint32_t star = add_horse(anna, "Star", 1, false);
  const std::uint32_t isle = add_horse(anna, "Isle", 0, true);
  const std::uint32_t later = add_horse(anna, "Later", 2, false);
  const std::uint32_t dusk = add_horse(ben, "Dusk", 1, false);
  set_horse_care(star, today - 1, 0, 7);
  set_horse_care(isle, today - 1, 0, 7);
  set_horse_care(later, next, 3, 5);  // dusk keeps care day 0: its first roll-over
  set_horse_care(dusk, 0, 0, 3);
  enter(1, anna);
  enter(2, ben);
  world->player(2)->character.stable_care_until = next;  // ben's horses are cared for

  const db::HorseRow isle_before = stored(isle);
  const db::HorseRow later_before = stored(later);
  advance(24h);
  tick();
  EXPECT_EQ(world->today, next);
  const auto sent = care_messages();
  const std::map<std::pair<SessionId, std::uint32_t>, std::pair<int, int>> want{
      {{1, anna.horse_id}, {0, 6}},  // a day without care
      {{1, star}, {0, 5}},           // two days without care
      {{2, ben.horse_id}, {15, 7}},
      {{2, dusk}, {15, 4}},
  };
  EXPECT_EQ(sent, want);
  for (const auto& [key, care] : want) {
    const db::HorseRow horse = stored(key.second);
    EXPECT_EQ(horse.care_day, next) << key.second;
    EXPECT_EQ(horse.care_flags, care.first) << key.second;
    EXPECT_EQ(horse.wellbeing, care.second) << key.second;
  }
  EXPECT_EQ(stored(isle), isle_before);
  EXPECT_EQ(stored(later), later_before);
  EXPECT_EQ(world->player(1)->horse.care_day, next);
  EXPECT_EQ(world->player(2)->horse.care_flags, 15);

  // Once a day: the next tick of the same day sends nothing.
  advance(10ms);
  tick();
  EXPECT_TRUE(care_messages().empty());
}

// The ridden horse is rolled over from the world's copy, not its row; a care save that fails
// is logged, and the horse is still announced and rolled over in the world.
TEST_F(HorseDayTest, DayChangeRollsTheWorldsActiveHorseAndAnnouncesItWhenTheSaveFails) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const std::int64_t today = world->today;
  enter(1, anna);
  const db::HorseRow row = stored(anna.horse_id);  // rolled over to today at the spawn
  ASSERT_EQ(row.care_day, today);
  Player& p = *world->player(1);
  p.horse.care_flags = 15;  // all of today's care, not yet in the row
  p.horse.wellbeing = 5;
  db->locked([](sqlite::Connection& c) {
    c.execute(
        "CREATE TRIGGER keep_care BEFORE UPDATE OF care_json ON horses "
        "BEGIN SELECT RAISE(ABORT, 'care is kept'); END");
  });
  logs.clear();
  advance(24h);
  tick();
  // Full care yesterday: 5 + 1 - 1; the row's state (no care, wellbeing 7) would give 6.
  const std::map<std::pair<SessionId, std::uint32_t>, std::pair<int, int>> want{
      {{1, anna.horse_id}, {0, 5}}};
  EXPECT_EQ(care_messages(), want);
  EXPECT_EQ(p.horse.care_day, today + 1);
  EXPECT_EQ(p.horse.wellbeing, 5);
  EXPECT_EQ(stored(anna.horse_id), row);
  EXPECT_EQ(logs.count({"WARN hollimar_server::horses: saving horse care failed: ", "sid=1",
                        "horse=" + std::to_string(anna.horse_id)}),
            1u);
}

TEST_F(HorseDayTest, RidersWhoseHorsesCannotBeLoadedAreSkipped) {
  enter(1, make_rider("anna", "Anna", "Berg"));
  enter(2, make_rider("ben", "Ben", "Moor"));
  db->locked([](sqlite::Connection& c) { c.execute("DROP TABLE horses"); });
  logs.clear();
  advance(24h);
  tick();
  EXPECT_TRUE(care_messages().empty());
  for (const char* sid : {"sid=1", "sid=2"}) {
    EXPECT_EQ(logs.count({"WARN hollimar_server::horses: loading the horses failed: ", sid}), 1u)
        << sid;
  }
}

}  // namespace
}  // namespace hollimar::world::testing
