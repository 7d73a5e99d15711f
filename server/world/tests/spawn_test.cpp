#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/log_budget.hpp"
#include "server/db/progress.hpp"
#include "server/net/reliability.hpp"
#include "server/net/session_table.hpp"
#include "server/world/records.hpp"
#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

using namespace std::chrono_literals;

// Byte 14 of a player record is its own flag; the character id follows.
std::uint8_t own_flag(const Sent& s) { return s.payload.at(14); }
std::uint32_t record_character(const Sent& s) {
  Body b(s.payload);
  for (int i = 0; i < 15; ++i) b.u8();
  return b.u32();
}

// The single entry of a message-24 body.
std::pair<std::uint16_t, messages::EntityState> single_state(const Sent& s) {
  EXPECT_EQ(s.id, server_id::ENTITY_STATES);
  Body b(s.payload);
  EXPECT_EQ(b.u8(), 1);
  const std::uint16_t entity = b.u16();
  auto state = messages::decode_entity_state(b.reader);
  EXPECT_TRUE(state.has_value());
  EXPECT_EQ(b.remaining(), 0u);
  return {entity, state.value_or(messages::EntityState{})};
}

TEST_F(WorldTest, SpawnComesAtTheFirstTickAfterTheDelay) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  login(1, anna);
  take();
  advance(1490ms);
  tick();
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(world->player(1)->in_world);
  advance(10ms);
  tick();
  EXPECT_TRUE(world->player(1)->in_world);
  EXPECT_FALSE(world->player(1)->spawn_at);
  EXPECT_FALSE(take().empty());
  // Spawned once only.
  advance(2s);
  tick();
  for (const Sent& s : take()) EXPECT_NE(s.id, server_id::PLAYER_RECORD);
}

TEST_F(WorldTest, ZeroSpawnDelaySpawnsAtTheNextTick) {
  server::GameConfig config;
  config.spawn_delay_ms = 0;
  make_world(config);
  login(1, make_rider("anna", "Anna", "Berg"));
  tick();
  EXPECT_TRUE(world->player(1)->in_world);
}

TEST_F(WorldTest, HugeSpawnDelayNeverOverflows) {
  server::GameConfig config;
  config.spawn_delay_ms = UINT64_MAX;
  make_world(config);
  login(1, make_rider("anna", "Anna", "Berg"));
  advance(24h);
  tick();
  EXPECT_FALSE(world->player(1)->in_world);
}

TEST_F(WorldTest, FirstRiderGetsOnlyItsOwnRecord) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  login(1, anna);
  take();
  (void)events();
  advance(1500ms);
  tick();
  const auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, server_id::PLAYER_RECORD);
  EXPECT_EQ(sent[0].to, 1u);
  EXPECT_EQ(sent[0].delivery, 0);
  EXPECT_EQ(own_flag(sent[0]), 1);
  EXPECT_EQ(record_character(sent[0]), anna.character_id);

  const auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(
      engine::to_json(ev[0]),
      R"({"type":"player_joined","username":"anna","character":"Anna Berg","horse":"Blaze"})");
  EXPECT_TRUE(logs.has({"INFO", "spawning Anna Berg with Blaze", "sid=1", "new_game=false"}));
  const auto r = roster->snapshot();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].full_name, "Anna Berg");
  EXPECT_EQ(r[0].horse_name, "Blaze");
}

TEST_F(WorldTest, SecondRiderIsIntroducedBothWays) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor");
  enter(1, anna);
  login(2, ben);
  take();
  advance(1500ms);
  tick();
  const auto sent = take();
  ASSERT_EQ(sent.size(), 7u);
  // Own record, the first rider's record and state to the newcomer; then the newcomer's record
  // and state to the first rider. All reliable. The same tick's snapshot pass follows: both
  // states had last gone out at login, 1.5 s before.
  EXPECT_EQ(sent[5].delivery, 1);
  EXPECT_EQ(sent[6].delivery, 1);
  EXPECT_EQ(sent[5].id, server_id::ENTITY_STATES);
  EXPECT_EQ(sent[6].id, server_id::ENTITY_STATES);
  EXPECT_EQ(sent[0].to, 2u);
  EXPECT_EQ(sent[0].id, server_id::PLAYER_RECORD);
  EXPECT_EQ(own_flag(sent[0]), 1);
  EXPECT_EQ(record_character(sent[0]), ben.character_id);
  EXPECT_EQ(sent[1].to, 2u);
  EXPECT_EQ(sent[1].id, server_id::PLAYER_RECORD);
  EXPECT_EQ(own_flag(sent[1]), 0);
  EXPECT_EQ(record_character(sent[1]), anna.character_id);
  EXPECT_EQ(sent[2].to, 2u);
  EXPECT_EQ(single_state(sent[2]).first, 1);
  EXPECT_EQ(sent[3].to, 1u);
  EXPECT_EQ(sent[3].id, server_id::PLAYER_RECORD);
  EXPECT_EQ(own_flag(sent[3]), 0);
  EXPECT_EQ(record_character(sent[3]), ben.character_id);
  EXPECT_EQ(sent[4].to, 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sent[i].delivery, 0);

  // A rider who never moved shows its stored poses, here the defaults.
  const auto [entity, state] = single_state(sent[4]);
  EXPECT_EQ(entity, 2);
  EXPECT_EQ(state.motion, 0);
  ASSERT_TRUE(state.motion_pose);
  EXPECT_FLOAT_EQ(state.motion_pose->position[0], -152.054f);
  EXPECT_FLOAT_EQ(state.pose.position[2], -400.309f);
  EXPECT_TRUE(logs.has({"INFO", "riders introduced to each other", "sid=2", "other=1"}));

  const auto r = roster->snapshot();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].user_name, "anna");
  EXPECT_EQ(r[1].user_name, "ben");
}

TEST_F(WorldTest, RosterIsSortedByBytesAndCountsOnlineTime) {
  const Rider zed = make_rider("Zed", "Zed", "Last");
  const Rider amy = make_rider("amy", "Amy", "First");
  clock->set_unix_seconds(1'700'000'000);
  enter(1, amy);
  advance(90s);
  enter(2, zed);
  const auto r = roster->snapshot();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].user_name, "Zed");  // capital letters sort before small ones
  EXPECT_EQ(r[1].user_name, "amy");
  // At the rebuild the wall clock reads 93 s on; amy logged in 93 s before it, Zed 1.5 s.
  EXPECT_EQ(r[1].online_since, 1'700'000'000u);
  EXPECT_EQ(r[0].online_since, 1'700'000'000u + 93u - 1u);
}

struct AutosaveCase {
  std::uint64_t setting;
  std::chrono::seconds interval;
};

class Autosave : public WorldTest, public ::testing::WithParamInterface<AutosaveCase> {};

TEST_P(Autosave, SavesMovedRidersAfterTheInterval) {
  server::GameConfig config;
  config.autosave_secs = GetParam().setting;
  make_world(config);
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor");
  enter(1, anna);
  enter(2, ben);
  save_progress(*world, 1, clock->now());  // the interval counts from here
  save_progress(*world, 2, clock->now());
  send(1, client_id::MOVEMENT, movement_body(movement(10, 20, 30, 0, 0)));
  advance(GetParam().interval - 10ms);
  tick();
  EXPECT_FALSE(db::load_character(*db, anna.account_id)->pose);
  advance(10ms);
  tick();
  const auto saved = db::load_character(*db, anna.account_id)->pose;
  ASSERT_TRUE(saved);
  EXPECT_FLOAT_EQ(saved->pos[0], 11);  // the motion pose is the rider's
  EXPECT_FLOAT_EQ(db::load_horse(*db, anna.horse_id)->pose->pos[0], 10);
  EXPECT_TRUE(logs.has({"DEBUG", "progress saved", "sid=1"}));
  // The rider who did not move is never saved.
  EXPECT_FALSE(db::load_character(*db, ben.account_id)->pose);
  EXPECT_FALSE(logs.has({"progress saved", "sid=2"}));
}

INSTANTIATE_TEST_SUITE_P(Settings, Autosave,
                         ::testing::Values(AutosaveCase{0, 5s}, AutosaveCase{3, 5s},
                                           AutosaveCase{5, 5s}, AutosaveCase{30, 30s}));

TEST_F(WorldTest, SnapshotsGoOutOncePerSecondUnreliably) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  enter(1, anna);
  // Alone: nothing is sent, yet the state counts as sent.
  advance(1s);
  tick();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(world->player(1)->state_sent_at, clock->now());

  const Rider ben = make_rider("ben", "Ben", "Moor");
  enter(2, ben);
  advance(500ms);
  tick();
  EXPECT_TRUE(take().empty());  // both states went out at ben's spawn tick
  advance(1s);
  tick();
  auto sent = take();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    EXPECT_EQ(s.id, server_id::ENTITY_STATES);
    EXPECT_EQ(s.delivery, 1);
    const auto [entity, state] = single_state(s);
    EXPECT_EQ(entity, s.to == 1u ? 2 : 1);
  }
  advance(999ms);
  tick();
  EXPECT_TRUE(take().empty());
}

TEST_F(WorldTest, NewCharacterIntroSendsLevelZeroOnlyToTheRiderItself) {
  server::GameConfig config;
  config.new_character_intro = true;
  make_world(config);
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor");
  enter(1, ben);
  login(2, anna);
  take();
  advance(1500ms);
  tick();
  EXPECT_TRUE(logs.has({"spawning Anna Berg with Blaze", "new_game=true"}));
  const auto sent = take();
  ASSERT_GE(sent.size(), 5u);
  // The level follows the character id, two names and the xp.
  const auto level_of = [](const Sent& s) {
    Body b(s.payload);
    for (int i = 0; i < 19; ++i) b.u8();
    b.text();
    b.text();
    b.u32();
    return b.u32();
  };
  EXPECT_EQ(level_of(sent[0]), 0u);  // own record
  EXPECT_EQ(level_of(sent[3]), 1u);  // as ben sees her
}

TEST_F(WorldTest, DayChangeMovesToday) {
  const std::int64_t before = world->today;
  clock->advance(24h);
  tick();
  EXPECT_EQ(world->today, before + 1);
  // Only equality counts: a clock set back to an earlier date is a day change too.
  clock->set_unix_seconds(clock->unix_seconds() - 2 * 86400);
  tick();
  EXPECT_EQ(world->today, before - 1);
}

}  // namespace
}  // namespace hollimar::world::testing

namespace hollimar::world::testing {
namespace {

// Spawns a rider alone in the world; the own record of a rider without progress is the
// yardstick for what progress adds.
class SpawnProgressTest : public WorldTest {
 protected:
  std::vector<Sent> spawn_alone(const Rider& rider) {
    login(1, rider);
    take();
    advance(std::chrono::milliseconds(1500));
    tick();
    return take();
  }
  std::size_t record_size_without_progress() {
    return messages::encode(build_character_record(*world->player(1), world->config, true,
                                                   world->started, *clock))
        .size();
  }
};

TEST_F(SpawnProgressTest, SpawnRestoresTheStoredProgress) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  db->locked([&](sqlite::Connection& c) {
    c.execute(
        "INSERT INTO items (character_id, item_id, container, slot, count) "
        "VALUES (?1, 10, 0, 1, 2), (?1, 11, 0, 0, 1), (?1, 12, 1, 0, 0)",
        anna.character_id);
    c.execute("UPDATE characters SET home_location = 42 WHERE id = ?1", anna.character_id);
  });
  db::add_achievement_progress(*db, anna.character_id, 7, 3);
  db::visit_location(*db, anna.character_id, 5, 1);
  const auto sent = spawn_alone(anna);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(logs.has({"DEBUG", "progress restored", "sid=1", "items=2", "quests=0",
                        "achievements=1", "locations=1", "factions=0"}));
  // Two items of 6 bytes, one achievement of 4 and one location of 8 beyond an empty record.
  EXPECT_EQ(sent[0].payload.size(), record_size_without_progress() + 2 * 6 + 4 + 8);
}

TEST_F(SpawnProgressTest, UnreadableProgressSpawnsWithEmptyProgress) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  db->locked([&](sqlite::Connection& c) {
    // A count that does not fit its field makes the whole read fail.
    c.execute(
        "INSERT INTO items (character_id, item_id, container, slot, count) "
        "VALUES (?1, 10, 0, 1, 70000)",
        anna.character_id);
  });
  const auto sent = spawn_alone(anna);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(world->player(1)->in_world);
  EXPECT_TRUE(logs.has({"WARN", "loading progress failed; spawning with empty progress: "}));
  EXPECT_EQ(sent[0].payload.size(), record_size_without_progress());
}

// The most a client's session holds unacknowledged in honest play: a spawn into a full world
// (every other rider's record and state, each rider with long names), the rider's own record
// with a full stable and a large inventory and progress. Everything a spawn sends goes out in one
// flush, before any acknowledgement can come back, so the whole of it waits in the resend queue
// at once; the queue's bounds keep four times that and more.
TEST_F(WorldTest, ASpawnIntoAFullWorldFillsAQuarterOfTheResendQueueAtMost) {
  // Letters only, as names are; `n` picks them.
  const auto name = [](std::size_t n, std::size_t length) {
    std::string s(length, 'a');
    for (std::size_t i = 0; i < length && n != 0; ++i, n /= 26)
      s[i] = static_cast<char>('a' + n % 26);
    s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
  };
  const auto user = [&](std::size_t n) { return "rider" + name(n, 4); };
  // Riders spawn at the next tick, and the clock stands still, so no snapshot goes out between
  // the spawns.
  server::GameConfig config;
  config.spawn_delay_ms = 0;
  make_world(config);
  const SessionId last = engine::MAX_SESSIONS;
  for (SessionId sid = 1; sid < last; ++sid) {
    enter(sid, make_rider(user(sid), name(sid, 32), name(sid + 1, 32), name(sid, 64)));
  }
  const Rider full = make_rider(user(last), name(last, 32), name(last + 1, 32), name(last, 64));
  for (int stall = 1; stall <= 9; ++stall) add_horse(full, name(1000U + stall, 64), stall, false);
  for (int i = 0; i < 32; ++i) add_horse(full, name(2000U + i, 64), 0, true);
  db->locked([&](sqlite::Connection& c) {
    // 1,024 items in 16 containers of 64 slots, 1,024 achievements and locations, a result in
    // 256 competitions, 64 factions.
    c.execute(
        "INSERT INTO items (character_id, container, slot, item_id, count) WITH RECURSIVE "
        "n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1024) "
        "SELECT ?1, i / 64, i % 64, 100 + i, 5 FROM n",
        full.character_id);
    c.execute(
        "INSERT INTO achievements (character_id, achievement_id, progress) WITH RECURSIVE "
        "n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1024) "
        "SELECT ?1, 1 + i, 1000 FROM n",
        full.character_id);
    c.execute(
        "INSERT INTO locations (character_id, location_id, visits, star_mask) WITH RECURSIVE "
        "n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1024) "
        "SELECT ?1, 1 + i, 50, 7 FROM n",
        full.character_id);
    c.execute(
        "INSERT INTO race_results (character_id, competition_id, seconds, finished_at) WITH "
        "RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 256) "
        "SELECT ?1, 1 + i, 60.5, 1700000000 FROM n",
        full.character_id);
    c.execute(
        "INSERT INTO factions (character_id, faction_id, reputation) WITH RECURSIVE "
        "n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 64) "
        "SELECT ?1, 1 + i, 500 FROM n",
        full.character_id);
  });
  login(last, full);
  advance(std::chrono::milliseconds(world->config.spawn_delay_ms));
  tick();

  // What the session's resend queue holds when none of it is acknowledged yet.
  engine::SessionReliability queue;
  std::size_t largest = 0;
  for (const Sent& s : take()) {
    if (s.to != last || s.delivery != 0) continue;
    largest = std::max(largest, s.payload.size());
    engine::build_reliable(queue, s.id, s.payload, 0, 0, engine::Instant{});
  }
  // 532 datagrams and 131,177 bytes when written; the largest message is the rider's own
  // record, 20,581 bytes.
  RecordProperty("datagrams", std::to_string(queue.resend_queue.size()));
  RecordProperty("bytes", std::to_string(queue.resend_bytes));
  RecordProperty("largest_message", std::to_string(largest));
  EXPECT_GE(queue.resend_queue.size(), 2 * (last - 1));  // every other rider: record and state
  EXPECT_LE(queue.resend_queue.size() * 4, engine::RESEND_QUEUE_LIMIT);
  EXPECT_LE(queue.resend_bytes * 4, engine::RESEND_BYTES_LIMIT);
}

// The honest peak of one rider's records: a spawn into a full world introduces it to every
// other rider, a record each (27 KiB for 255 riders), all from its own budget. With the budgets
// the stable runs on every one is written and nothing is counted as left out; a rider's burst
// of 24 KiB wrote 225 of 249.
TEST_F(WorldTest, ASpawnIntoAFullWorldIsWrittenWhole) {
  server::GameConfig config;
  config.spawn_delay_ms = 0;
  make_world(config);
  // User names as long as the rules allow, so every record naming one is as long as it gets.
  const auto user = [](std::size_t n) { return fmt::format("{:0>32}", n); };
  const SessionId last = engine::MAX_SESSIONS;
  const auto first = [](std::size_t n) { return fmt::format("Rider{}", n); };
  for (SessionId sid = 1; sid < last; ++sid) enter(sid, make_rider(user(sid), first(sid), "Berg"));
  logs.clear();
  login(last, make_rider(user(last), first(last), "Berg"));
  tick();
  EXPECT_EQ(logs.count({"riders introduced to each other", fmt::format("sid={} ", last)}),
            last - 1);
  log::tell_budget_counts();
  EXPECT_TRUE(logs.find("left out").empty()) << logs.find("left out").at(0);
}

}  // namespace
}  // namespace hollimar::world::testing
