/*
 * Checks how stored rows and a player's live state become horse and player records, in a full form
 * for the rider itself and a reduced one for other riders. Each test starts from the same fixed
 * sample horse or player and changes a few fields to show one rule at a time. The size helpers add
 * up the expected length by hand, and tests compare it with what messages::encode really produces.
 * Stored progress is a separate step: apply_progress fills a record that build_character_record
 * has already made, so it must come second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/world/records.hpp"
#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

// Tests depend on these exact values: 900 xp sits right on a level threshold, care_day 1000 has to
// match the day a test passes in, and character_id 7 is the owner id seen in the reduced shape.
db::HorseRow sample_horse() {
  db::HorseRow h;
  h.id = 40;
  h.character_id = 7;
  h.name = "Comet";
  h.xp = 900;
  h.type_id = 5;
  h.look.body = "Body_2";
  h.look.saddle = "Saddle_9";
  h.care = {1.5f, -2.5f, std::numeric_limits<float>::quiet_NaN(),
            std::numeric_limits<float>::infinity(), 3.0f};
  h.stall = 3;
  h.care_flags = 5;
  h.care_day = 1000;
  h.wellbeing = 12;
  return h;
}

TEST(HorseRecordBuild, OwnShape) {
  const server::GameConfig config;
  db::HorseRow h = sample_horse();
  const messages::Pose pose{{1, 2, 3}, {0, 0, 0, 1}};
  // The last argument is the current day; 1000 equals the horse's care_day, so the stored flags
  // count as today's.
  messages::HorseRecord r = build_horse_record(h, config, true, pose, 1000);
  EXPECT_EQ(r.shape, 0);
  EXPECT_EQ(r.stall, 3);
  EXPECT_EQ(r.level, 3u);  // xp exactly at the third threshold
  EXPECT_EQ(r.level_floor, 900u);
  EXPECT_EQ(r.next_level, 1800u);
  // Only four of the five stored values reach the record. 1.5 passes unchanged, while -2.5, NaN
  // and infinity each become 0, so no negative or non-finite number is sent.
  EXPECT_EQ(r.care, (std::array<float, 4>{1.5f, 0.0f, 0.0f, 0.0f}));
  // The stored 12 does not go out as it is; the record holds 7.
  EXPECT_EQ(r.wellbeing, 7);
  EXPECT_EQ(r.care_flags_today, 5);
  EXPECT_EQ(r.type_id, 5u);
  EXPECT_EQ(r.look[0], "Body_2");
  EXPECT_EQ(r.look[2], "Saddle_9");
  EXPECT_EQ(r.pose, pose);

  // Another day's flags are not sent; the main horse and island horses have no stall.
  EXPECT_EQ(build_horse_record(h, config, true, pose, 1001).care_flags_today, 0);
  h.is_main = true;
  EXPECT_EQ(build_horse_record(h, config, true, pose, 1000).stall, 0);
  // Cleared again so that at_island alone accounts for the missing stall in the next check.
  h.is_main = false;
  h.at_island = true;
  EXPECT_EQ(build_horse_record(h, config, true, pose, 1000).stall, 0);
  // An original horse is sent as shape 1 instead of 0, and a stored type of 0 is replaced by the
  // configured horse type.
  h.original = true;
  h.type_id = 0;
  r = build_horse_record(h, config, true, pose, 1000);
  EXPECT_EQ(r.shape, 1);
  EXPECT_EQ(r.type_id, config.horse_type_id);
}

TEST(HorseRecordBuild, OtherShapeAndLevels) {
  server::GameConfig config;
  db::HorseRow h = sample_horse();
  messages::HorseRecord r = build_horse_record(h, config, false, {}, 0);
  EXPECT_EQ(r.shape, messages::HORSE_OTHER_SHAPE);
  EXPECT_EQ(r.owner_character_id, 7u);

  h.xp = 100000;  // above the top threshold
  r = build_horse_record(h, config, true, {}, 0);
  EXPECT_EQ(r.level, 20u);
  EXPECT_EQ(r.level_floor, 92000u);
  // At the top level there is no further threshold, so next_level repeats the floor: 100000 xp
  // gives level 20 with 92000 for both.
  EXPECT_EQ(r.next_level, 92000u);

  // Without level thresholds the 100000 xp no longer matters: the level is 1 and both bounds are
  // 0.
  config.horse_level_xp = {};
  r = build_horse_record(h, config, true, {}, 0);
  EXPECT_EQ(r.level, 1u);
  EXPECT_EQ(r.level_floor, 0u);
  EXPECT_EQ(r.next_level, 0u);
}

// Pose and movement stay unset, so records built from this player use the default places until a
// test sets them. The 350 xp lies between the thresholds 300 and 900, which makes the rider level
// 2.
Player sample_player() {
  Player p;
  p.user_name = "anna";
  p.account_id = 3;
  p.character.id = 7;
  p.character.account_id = 3;
  p.character.first_name = "Anna";
  p.character.last_name = "Berg";
  p.character.xp = 350;
  p.character.money = 500;
  p.character.star_money = 25;
  p.character.look.face = "Face_1";
  p.horse = sample_horse();
  p.original_horse_name = "First";
  p.entity_id = 4;
  return p;
}

// Sizes from the wire layout: the fixed parts plus the texts.
std::size_t look_bytes(const auto& texts) {
  // Each text takes a 4-byte length followed by its characters, so an empty one still costs 4
  // bytes.
  std::size_t n = 0;
  for (const std::string& t : texts) n += 4 + t.size();
  return n;
}
// Counted apart from the encoder, so a change to the horse layout must be made here too. The two
// shapes differ only in their leading part, 35 bytes against 4.
std::size_t horse_size(const messages::HorseRecord& h) {
  return (h.own_shape() ? 35 : 4) + 4 + 4 + h.name.size() + 4 + 4 + 12 + 8 + look_bytes(h.look) +
         1 + 1 + 4;
}
// The first 15 bytes end with the own flag at offset 14, which the tests read directly. Both
// shapes share everything up to and including the horse; only the tail differs.
std::size_t player_size(const messages::PlayerRecord& r) {
  std::size_t n = 15 + 4 + 4 + r.first_name.size() + 4 + r.last_name.size() + 12 + 16 + 8 +
                  look_bytes(r.look) + 1 + 12 + 8 + 2 + horse_size(r.horse);
  if (!r.own) return n + 8;
  const auto& o = *r.own;
  n += 4 + 12 * 4;  // own block
  // Every list costs 4 bytes even when empty, plus a fixed size per entry: 6 for an item, 4 for an
  // achievement, 5 for a faction, 6 for a quest, 8 for a location and 6 for a race best.
  n += 4 + o.original_horse_name.size() + 4 + 6 * o.items.size() + 4 + 4 * o.achievements.size() +
       4 + 5 * o.factions.size() + 4 + 6 * o.quests.size() + 4 + 4 + 8 * o.locations.size() + 4 +
       6 * o.race_bests.size() + 14 + 8 + 64;
  return n;
}

TEST(PlayerRecordBuild, OwnShapeCarriesTheOwnBlockAtTheDefaultPlace) {
  // Tuesday 2024-03-12, 14:45:30 local time (UTC+1).
  clock::ManualClock clock(1710251130, 3600);
  // server_ms is the time since this start, so 2500 ms back must give 2500.
  const Instant started = clock.now() - std::chrono::milliseconds(2500);
  const server::GameConfig config;
  const Player p = sample_player();
  const messages::PlayerRecord r = build_character_record(p, config, true, started, clock);
  EXPECT_EQ(r.entity_id, 4);
  EXPECT_EQ(r.subscription, 70);
  EXPECT_EQ(r.character_id, 7u);
  EXPECT_EQ(r.level, 2u);
  EXPECT_EQ(r.level_floor, 300u);
  EXPECT_EQ(r.next_level, 900u);
  EXPECT_EQ(r.look[0], "Face_1");
  // Never moved, nothing stored: the default rider and horse places.
  EXPECT_EQ(r.pose.position, (stream::Vec3{-152.054f, 25.939f, -417.942f}));
  EXPECT_EQ(r.horse.pose.position, (stream::Vec3{-150.466f, 26.5f, -400.309f}));
  EXPECT_TRUE(r.horse.own_shape());
  // Stops the test here if the own block is absent, since the lines below dereference it.
  ASSERT_TRUE(r.own);
  EXPECT_EQ(r.own->account_id, 3u);
  EXPECT_EQ(r.own->money, 500);
  EXPECT_EQ(r.own->star_money, 25);
  EXPECT_EQ(r.own->server_ms, 2500u);
  EXPECT_EQ(r.own->hour, 14u);
  EXPECT_EQ(r.own->minute, 45u);
  EXPECT_EQ(r.own->second, 30u);
  // The fraction counts whole minutes only: 14 + 45/60 = 14.75, and the 30 seconds add nothing.
  EXPECT_FLOAT_EQ(r.own->hour_fraction, 14.75f);
  EXPECT_EQ(r.own->weekday, 2u);
  EXPECT_EQ(r.own->day_of_month, 12u);
  EXPECT_EQ(r.own->release_version, 225u);
  EXPECT_EQ(r.own->original_horse_name, "First");
  EXPECT_TRUE(r.own->items.empty());
  EXPECT_EQ(r.own->home_location, 0u);

  const auto bytes = messages::encode(r);
  EXPECT_EQ(bytes.size(), player_size(r));
  EXPECT_EQ(bytes.at(14), 1);  // own flag
}

TEST(PlayerRecordBuild, OtherShapeHasNoOwnPartAndEightZeroBytesOfTail) {
  clock::ManualClock clock;
  const Player p = sample_player();
  const messages::PlayerRecord r =
      build_character_record(p, server::GameConfig{}, false, clock.now(), clock);
  EXPECT_FALSE(r.own);
  EXPECT_FALSE(r.horse.own_shape());
  EXPECT_EQ(r.horse.owner_character_id, 7u);
  const auto bytes = messages::encode(r);
  EXPECT_EQ(bytes.size(), player_size(r));
  EXPECT_EQ(bytes.at(14), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 8, bytes.end()),
            std::vector<std::uint8_t>(8, 0));
}

TEST(PlayerRecordBuild, StoredProgressFillsOnlyTheOwnTail) {
  clock::ManualClock clock;
  const Player p = sample_player();
  db::StoredProgress progress;
  progress.items = {{10, 0, 1, 2}, {11, 1, 0, 1}};
  progress.achievements = {{7, 3}};
  progress.quests = {{300, 2, 1, 4}, {301, 1, 0, 0}, {302, 3, 0, 0}};
  progress.locations = {{5, 1, 6}};
  progress.race_bests = {{2, 61.25}};
  progress.factions = {{4, 900, 2}};
  progress.home_location = 42;

  messages::PlayerRecord own =
      build_character_record(p, server::GameConfig{}, true, clock.now(), clock);
  // Measured before apply_progress, which changes the record in place.
  const std::size_t empty_size = messages::encode(own).size();
  apply_progress(own, progress);
  ASSERT_TRUE(own.own);
  EXPECT_EQ(own.own->home_location, 42u);
  ASSERT_EQ(own.own->quests.size(), 3u);
  EXPECT_EQ(own.own->quests[0].days, 4u);
  ASSERT_EQ(own.own->race_bests.size(), 1u);
  EXPECT_FLOAT_EQ(own.own->race_bests[0].seconds, 61.25f);
  const auto bytes = messages::encode(own);
  EXPECT_EQ(bytes.size(), player_size(own));
  // Two items, one achievement, three quests, one location, one race best and one faction add 12 +
  // 4 + 18 + 8 + 6 + 5 = 53 bytes. The home location adds none, because its field is there even
  // when it is 0.
  EXPECT_EQ(bytes.size(), empty_size + 2 * 6 + 4 + 3 * 6 + 8 + 6 + 5);

  // Another rider's view never carries progress.
  messages::PlayerRecord other =
      build_character_record(p, server::GameConfig{}, false, clock.now(), clock);
  const auto before = messages::encode(other);
  apply_progress(other, progress);
  EXPECT_EQ(messages::encode(other), before);
}

// Without movement the stored poses are used; once there is movement it wins over them, though
// they are still set here.
TEST(PlayerRecordBuild, MovementDecidesThePoses) {
  clock::ManualClock clock;
  Player p = sample_player();
  p.character.pose = db::StoredPose{{1, 2, 3}, {0, 0, 0, 1}};
  p.horse.pose = db::StoredPose{{4, 5, 6}, {0, 1, 0, 0}};
  messages::PlayerRecord r =
      build_character_record(p, server::GameConfig{}, false, clock.now(), clock);
  EXPECT_EQ(r.pose.position, (stream::Vec3{1, 2, 3}));
  EXPECT_EQ(r.horse.pose.position, (stream::Vec3{4, 5, 6}));

  p.movement = movement(10, 20, 30, 0, 0);  // with a motion pose
  r = build_character_record(p, server::GameConfig{}, false, clock.now(), clock);
  // The rider takes the motion pose, one further along x than the horse's 10; without a motion
  // pose, as below, it shares the horse's position.
  EXPECT_EQ(r.pose.position, (stream::Vec3{11, 20, 30}));
  EXPECT_EQ(r.horse.pose.position, (stream::Vec3{10, 20, 30}));

  p.movement = movement(10, 20, 30, 0, 10);  // without one
  r = build_character_record(p, server::GameConfig{}, false, clock.now(), clock);
  EXPECT_EQ(r.pose.position, (stream::Vec3{10, 20, 30}));
}

// Level 0 needs three things together: the intro setting, the rider's own view and a stored level
// of 0. Each later check drops one of them and gets level 2, as 350 xp gives.
TEST(PlayerRecordBuild, NewCharacterIntroZeroesOnlyTheOwnLevel) {
  clock::ManualClock clock;
  server::GameConfig config;
  config.new_character_intro = true;
  Player p = sample_player();
  p.character.level = 0;
  EXPECT_EQ(build_character_record(p, config, true, clock.now(), clock).level, 0u);
  EXPECT_EQ(build_character_record(p, config, false, clock.now(), clock).level, 2u);
  p.character.level = 2;
  EXPECT_EQ(build_character_record(p, config, true, clock.now(), clock).level, 2u);
  config.new_character_intro = false;
  p.character.level = 0;
  EXPECT_EQ(build_character_record(p, config, true, clock.now(), clock).level, 2u);
}

}  // namespace
}  // namespace hollimar::world::testing
