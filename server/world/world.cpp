/*
 * Holds the world object that the engine drives, and the lookups and small state changes shared by
 * the message handlers. The hooks mostly forward to free functions that take the World, and those
 * find a session's Player in the players map. A session can be in that map before its rider has
 * spawned, so name and character lookups, counts and the roster also check in_world. Messages are
 * not sent directly but queued in the outbox. The setters here change memory only; writing to the
 * database is a separate step.
 */
#include "server/world/world.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/log_budget.hpp"
#include "platform/clock.hpp"

namespace hollimar::world {

// The target is built on the first call and lives until the program ends, so callers may keep the
// reference.
const log::Target& world_log() {
  static const log::Target target("hollimar_server::world");
  return target;
}

std::string Player::full_name() const { return character.first_name + " " + character.last_name; }

// The members of Rules default to null, and spawn, new_day and host_action are called without a
// check, so the caller must fill them in before the world runs.
World::World(db::Db db_handle, server::GameConfig game_config, catalog::Catalog client_catalog,
             EventSender event_sender, Instant start, std::shared_ptr<Roster> shared_roster,
             Rules rule_set, std::shared_ptr<const clock::Clock> time_source)
    : config(std::move(game_config)),
      started(start),
      db(std::move(db_handle)),
      catalog(std::move(client_catalog)),
      events(std::move(event_sender)),
      roster(std::move(shared_roster)),
      clock(time_source ? std::move(time_source) : clock::shared_system_clock()),
      rules(rule_set) {
  // Without a shared roster the world gets one of its own, so publish_roster can use the pointer
  // unchecked.
  if (!roster) roster = std::make_shared<Roster>();
  // Set in the body because `today` is declared before `clock`: an initializer for it would run
  // before the clock exists. Starting with the current day keeps the first tick from reporting a
  // day change that did not happen.
  today = clock->today();
  if (config.open_logins) {
    world_log().warn("open logins are on: game logins are accepted without checking their ticket");
  }
}

// Only queues the request, behind whatever is already in the outbox, so messages queued earlier
// come before it.
void World::end_session(SessionId sid) { queue(engine::OutboxEntry::end_session(sid)); }

void World::emit(engine::ServerEvent event) { events.send(std::move(event)); }

// The pointer leads into the map. It survives the insertion of other sessions but dangles once
// this session is erased, so look it up again after a call that may end sessions.
Player* World::player(SessionId sid) {
  auto it = players.find(sid);
  return it == players.end() ? nullptr : &it->second;
}

const Player* World::player(SessionId sid) const {
  auto it = players.find(sid);
  return it == players.end() ? nullptr : &it->second;
}

// ---- hooks ----

void World::handle_message(SessionId session, std::uint8_t message_id,
                           std::span<const std::uint8_t> payload, Instant received) {
  // The party is fixed before the message is handled. During a login the session has no player
  // yet, so the records go to the party the caller already acts for.
  const log::ActingFor party(world::log_party(*this, session));
  world::handle_message(*this, session, message_id, payload, received);
}

bool World::refuses_unread(SessionId session, std::uint8_t message_id,
                           std::size_t payload_bytes) const {
  return world::refuses_unread(*this, session, message_id, payload_bytes);
}

// The `world::` qualifier is needed: inside the class the plain name would find this member, not
// the free function.
void World::tick(Instant now) { world::tick(*this, now); }

void World::session_ended(SessionId session) {
  // Looked up before the session is ended, while the rider's name can still be read from the map.
  const log::ActingFor party(world::log_party(*this, session));
  world::session_ended(*this, session);
}

std::optional<log::Party> World::log_party(SessionId session) const {
  if (const Player* p = player(session)) return log::Party::rider(p->user_name);
  return std::nullopt;
}

// Tries the session's rider first, then the party of the enclosing scope, and last an empty party,
// so it gives a usable value for an unknown session too.
log::Party log_party(const World& world, SessionId sid) {
  if (auto rider = world.log_party(sid)) return *rider;
  const log::Party* current = log::ActingFor::current();
  return current ? *current : log::Party{};
}

std::optional<SessionId> World::find_session_by_user_name(std::string_view user_name) const {
  return world::find_session_by_user_name(*this, user_name);
}

std::size_t World::count_players_in_world() const { return world::count_players_in_world(*this); }

void World::save_all_players() { world::save_all_players(*this); }

engine::HostActionResult World::run_host_action(const engine::AdminCommand& command) {
  return rules.host_action(*this, command);
}

// Folds A-Z by hand, so the result does not depend on the locale and bytes of multi-byte
// characters are left alone. Riders who have not spawned are not found.
std::optional<SessionId> find_session_by_user_name(const World& world, std::string_view name) {
  const auto lower = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (const auto& [sid, p] : world.players) {
    // The equal size is also a precondition of the comparison below, which takes no end for the
    // second name and would read past a shorter one.
    if (!p.in_world || p.user_name.size() != name.size()) continue;
    if (std::equal(name.begin(), name.end(), p.user_name.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      return sid;
    }
  }
  return std::nullopt;
}

std::size_t count_players_in_world(const World& world) {
  return static_cast<std::size_t>(std::count_if(world.players.begin(), world.players.end(),
                                                [](const auto& e) { return e.second.in_world; }));
}

// ---- lookups ----

std::optional<std::pair<std::uint32_t, std::string>> player_name(const World& world,
                                                                 SessionId sid) {
  const Player* p = world.player(sid);
  if (!p || !p->in_world) return std::nullopt;
  return std::pair{p->character.id, p->full_name()};
}

// Returns a copy in each case, so changing the result does not change the world; a changed row of
// the active horse goes back through active_horse.
std::optional<db::HorseRow> load_horse(World& world, SessionId sid, std::uint32_t horse_id) {
  const Player* p = world.player(sid);
  if (!p) return std::nullopt;
  // The copy in memory can be newer than the stored row, so it takes precedence and spares a
  // query.
  if (horse_id == p->horse.id) return p->horse;
  auto row = db::attempt([&] { return db::load_horse(world.db, horse_id); });
  if (!row) {
    world_log().warn(fmt::format("loading a horse failed: {}", row.error()),
                     {{"sid", sid}, {"horse_id", horse_id}});
    return std::nullopt;
  }
  // The result has two layers: the attempt can fail, handled above, or succeed without finding a
  // row. A horse of another character is treated like a missing one.
  if (!*row || (*row)->character_id != p->character.id) return std::nullopt;
  return std::move(*row);
}

void active_horse(World& world, SessionId sid, const db::HorseRow& row) {
  Player* p = world.player(sid);
  if (!p || row.id != p->horse.id) return;
  // The pose is set aside first, because assigning the row replaces the whole horse. The row may
  // have been read before the last movement was saved, and its pose would put the horse back to an
  // older place.
  std::optional<db::StoredPose> pose = std::move(p->horse.pose);
  p->horse = row;
  p->horse.pose = std::move(pose);
}

LevelInfo level_for_xp(const server::GameConfig& config, std::uint32_t xp, LevelOf table) {
  return config.level_table(table).for_xp(xp);
}

std::uint32_t level_lookup(const server::GameConfig& config, std::uint32_t xp, LevelOf table) {
  return level_for_xp(config, xp, table).level;
}

db::StoredPose default_rider_pose() {
  return db::StoredPose{{-152.054f, 25.939f, -417.942f}, {0.0f, -0.0052f, 0.0f, 1.0f}};
}

db::StoredPose default_horse_pose() {
  return db::StoredPose{{-150.466f, 26.5f, -400.309f}, {0.0f, 0.7083f, 0.0f, -0.7059f}};
}

db::StoredPose to_stored_pose(const messages::Pose& pose) {
  return db::StoredPose{pose.position, pose.rotation};
}

messages::Pose from_stored_pose(const db::StoredPose& pose) {
  return messages::Pose{pose.pos, pose.rot};
}

// Once a movement has arrived, it is the whole source of the state. Until then the state is put
// together from the stored poses, or the defaults, with everything else zero or empty.
messages::EntityState visible_state(const Player& player) {
  if (player.movement) {
    // Works on a copy, so the stored movement keeps its flags as received.
    messages::EntityState s = *player.movement;
    s.flags = static_cast<std::uint8_t>(s.flags & ~0x04u);
    return s;
  }
  messages::EntityState s{};
  s.flags = 0;
  s.motion = 0;
  s.motion_arg = std::nullopt;
  s.mode = 0;
  s.scalar = 0;
  s.unit_value = 0;
  // The rider's place goes into motion_pose and the horse's into pose; swapping them would show
  // each at the other's place.
  s.motion_pose =
      from_stored_pose(player.character.pose ? *player.character.pose : default_rider_pose());
  s.pose = from_stored_pose(player.horse.pose ? *player.horse.pose : default_horse_pose());
  return s;
}

messages::EntityStates state_list(const Player& player) {
  messages::EntityStates list;
  list.entries.push_back({player.entity_id, visible_state(player)});
  return list;
}

RosterEntry roster_entry(const World& world, const Player& player) {
  RosterEntry e;
  e.user_name = player.user_name;
  e.full_name = player.full_name();
  e.horse_name = player.horse.name;
  // A clock set before 1970 gives negative seconds, which would turn into a huge number when made
  // unsigned, so they count as 0.
  const auto wall =
      static_cast<std::uint64_t>(std::max<std::int64_t>(world.clock->unix_seconds(), 0));
  const std::uint64_t online =
      clock::whole_seconds_between(player.logged_in_at, world.clock->now());
  // The login time is held as an Instant, not as wall-clock time, so it is worked out backwards:
  // at wall second 1000 with 40 seconds online the result is 960. The check keeps the unsigned
  // subtraction from wrapping.
  e.online_since = wall > online ? wall - online : 0;
  return e;
}

std::vector<RosterEntry> online_riders(const World& world) {
  std::vector<RosterEntry> out;
  for (const auto& [sid, p] : world.players) {
    if (p.in_world) out.push_back(roster_entry(world, p));
  }
  return out;
}

// Builds the complete list and replaces the old one, so riders who left drop out without being
// removed one by one. A change to a rider shows in the roster only after the next call.
void publish_roster(World& world) {
  std::vector<RosterEntry> entries = online_riders(world);
  std::stable_sort(entries.begin(), entries.end(), [](const RosterEntry& a, const RosterEntry& b) {
    // Byte order: compare as unsigned characters.
    return std::lexicographical_compare(a.user_name.begin(), a.user_name.end(), b.user_name.begin(),
                                        b.user_name.end(), [](char x, char y) {
                                          // Where char is signed, byte 0xC3 would be -61 and sort
                                          // before "a"; as unsigned it is 195 and comes after "z".
                                          return static_cast<unsigned char>(x) <
                                                 static_cast<unsigned char>(y);
                                        });
  });
  world.roster->replace(std::move(entries));
}

// The ids are copied out, so a caller may add or end sessions while going through them. Such a
// caller should expect that an id no longer has a player.
std::vector<SessionId> in_world_sessions(const World& world) {
  return sessions_by_filter(world, [](const Player& p) { return p.in_world; });
}

// The given session need not be in the world itself; it is merely left out if it is.
std::vector<SessionId> other_in_world_sessions(const World& world, SessionId sid) {
  std::vector<SessionId> out;
  for (const auto& [other, p] : world.players) {
    if (p.in_world && other != sid) out.push_back(other);
  }
  return out;
}

std::optional<SessionId> find_session_by_character_id(const World& world,
                                                      std::uint32_t character_id) {
  for (const auto& [sid, p] : world.players) {
    if (p.in_world && p.character.id == character_id) return sid;
  }
  return std::nullopt;
}

// Negative amounts are stored as 0, so -5 empties the purse. A currency other than 0 or 1 changes
// nothing, and neither does an unknown session.
void set_wallet(World& world, SessionId sid, std::uint32_t currency, std::int32_t value) {
  Player* p = world.player(sid);
  if (!p) return;
  const std::int32_t v = std::max(value, 0);
  if (currency == 0) {
    p->character.money = v;
  } else if (currency == 1) {
    p->character.star_money = v;
  }
}

void set_stable_care_until(World& world, SessionId sid, std::int64_t until) {
  if (Player* p = world.player(sid)) p->character.stable_care_until = until;
}

std::vector<std::uint16_t> to_u16_list(std::span<const std::uint32_t> values) {
  std::vector<std::uint16_t> out;
  out.reserve(values.size());
  for (std::uint32_t v : values) {
    // Values that do not fit are dropped, not cut: 65536 cut to 16 bits would become 0 and pass
    // for another id.
    if (v <= 0xFFFF) out.push_back(static_cast<std::uint16_t>(v));
  }
  return out;
}

// fmt prints an 8-bit unsigned value as a number, not a character, so 13 gives "0x0D", padded to
// two digits.
std::string opcode_text(std::uint8_t id) { return fmt::format("0x{:02X}", id); }

}  // namespace hollimar::world
