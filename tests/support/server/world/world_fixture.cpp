/*
 * Builds worlds for the world tests and reads back what they did. Database rows are made first,
 * because a world works on the same open database, clock and roster that the fixture keeps across
 * worlds. Messages the world produces pile up in its outbox and events in a channel; both are
 * drained into plain lists, so each read returns only what came since the last one. Helper
 * functions at the end make movement records with recognisable values.
 */
#include "tests/support/server/world/world_fixture.hpp"

#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/world/rules/rules.hpp"
#include "tests/support/server/db/rider.hpp"

namespace hollimar::world::testing {

void WorldTest::make_world(server::GameConfig config, catalog::Catalog catalog) {
  // Opened once and then kept, so a test can replace its world and find the accounts, riders and
  // horses of the earlier one still stored.
  if (!db) db = db::open(dir.path() / "hollimar.sqlite3");
  world = std::make_unique<World>(*db, std::move(config), std::move(catalog), make_events(),
                                  clock->now(), roster, game_rules(), clock);
}

Rider WorldTest::make_rider(std::string user_name, std::string first, std::string last,
                            std::string horse_name) {
  // user_name is copied here, not moved like the other names, because the returned Rider needs it
  // again below.
  const db::testing::MadeRider made =
      db::testing::make_rider(*db, {.user_name = user_name,
                                    .first_name = std::move(first),
                                    .last_name = std::move(last),
                                    .horse_name = std::move(horse_name),
                                    .money = 500});
  Rider r;
  r.user_name = user_name;
  r.account_id = made.account_id;
  r.character_id = made.character_id;
  r.horse_id = made.horse_id;
  r.ticket = db::issue_token(*db, db::TokenKind::ticket, made.account_id, 86400);
  ++riders_made_;
  return r;
}

std::uint32_t WorldTest::add_horse(const Rider& rider, std::string name, int stall, bool at_island,
                                   bool is_main, bool original) {
  // Insert and id lookup share one lock: last_insert_rowid() belongs to the connection, so another
  // insert in between would change the answer.
  return db->locked([&](sqlite::Connection& c) {
    c.execute(
        "INSERT INTO horses (character_id, name, labels_json, level, type_id, items_json, "
        "is_main, original, stall, at_island) VALUES (?1, ?2, '{}', 1, 2, '{}', ?3, ?4, ?5, ?6)",
        rider.character_id, name, is_main, original, stall, at_island);
    return static_cast<std::uint32_t>(c.single_value<std::int64_t>("SELECT last_insert_rowid()"));
  });
}

void WorldTest::set_horse_care(std::uint32_t horse_id, std::int64_t day, std::uint8_t flags,
                               std::uint8_t wellbeing) {
  db->locked([&](sqlite::Connection& c) {
    c.execute(
        "UPDATE horses SET care_day = ?2, care_flags = ?3, wellbeing = ?4, "
        "care_json = '[1,1,1,1,1]' WHERE id = ?1",
        horse_id, day, flags, wellbeing);
  });
  // A player in the world carries her own copy of the horse, which the update above does not
  // reach, so it is loaded again from the row.
  for (auto& entry : world->players) {
    Player& p = entry.second;
    if (p.horse.id == horse_id) p.horse = db::load_horse(*db, horse_id).value();
  }
}

EventSender WorldTest::make_events() {
  auto [tx, rx] = engine::make_event_channel(io.get_executor());
  // Replaces the receiver of an earlier world, whose unread events are lost with it.
  event_receiver.emplace(std::move(rx));
  return std::move(tx);
}

std::vector<engine::ServerEvent> WorldTest::events() {
  std::vector<engine::ServerEvent> out;
  while (event_receiver) {
    auto e = event_receiver->try_recv();
    if (!e) break;
    out.push_back(std::move(*e));
  }
  return out;
}

std::vector<Sent> WorldTest::take() {
  std::vector<Sent> out;
  for (engine::OutboxEntry& e : world->outbox()) {
    out.push_back(Sent{static_cast<int>(e.delivery), e.message_id, e.session, std::move(e.payload),
                       e.relayed, e.from, e.newest_only});
  }
  // The payloads were moved out above, so the entries left behind are of no further use and must
  // not be read by the next call.
  world->outbox().clear();
  return out;
}

// The motion pose lies one unit further along x than the pose, so x = 5 gives 6 there and a test
// can tell the two apart. With MOTION_NO_POSE it stays unset, and the argument 9 is set only for
// MOTION_WITH_ARG.
messages::EntityState movement(float x, float y, float z, std::uint8_t flags, std::uint8_t motion) {
  messages::EntityState s;
  s.flags = flags;
  s.motion = motion;
  if (motion != messages::MOTION_NO_POSE) {
    s.motion_pose = messages::Pose{{x + 1, y, z}, {0, 0, 0, 1}};
  }
  if (motion == messages::MOTION_WITH_ARG) s.motion_arg = 9;
  s.mode = 2;
  s.pose = messages::Pose{{x, y, z}, {0, 0.5f, 0, 0.5f}};
  s.scalar = 1.5f;
  s.unit_value = 0.25f;
  return s;
}

std::vector<std::uint8_t> movement_body(const messages::EntityState& s) {
  std::vector<std::uint8_t> out;
  messages::encode_entity_state(s, out);
  return out;
}

}  // namespace hollimar::world::testing
