// Login (message 13), the replacement of an older session of the same account, and the
// world's side of the end of a session.
#include <fmt/format.h>

#include "base/log_budget.hpp"
#include "base/text.hpp"
#include "server/db/accounts.hpp"
#include "server/world/world.hpp"

namespace hollimar::world {

namespace {

constexpr std::string_view UNKNOWN_USER = "unknown user or invalid ticket";
constexpr std::string_view USER_ID_MISMATCH = "user id does not match the account";
constexpr std::string_view NO_CHARACTER =
    "account has no character yet (create one in the game's setup screen)";

std::string database_error(const std::string& error) { return "database error: " + error; }

std::uint16_t free_entity_id(const World& world) {
  std::unordered_set<std::uint16_t> taken;
  for (const auto& [sid, p] : world.players) taken.insert(p.entity_id);
  for (std::uint32_t id = 1; id <= 0xFFFE; ++id) {
    if (!taken.contains(static_cast<std::uint16_t>(id))) return static_cast<std::uint16_t>(id);
  }
  return 1;
}

}  // namespace

void reject_login(World& world, SessionId sid, std::uint32_t code, std::string_view reason) {
  // A bare handshake can send a login a datagram: the refusals are one limited kind.
  world_log().limited().log_as("login rejected", log::Level::warn,
                               fmt::format("login rejected: {}", reason),
                               {{"sid", sid}, {"code", code}});
  // The event's record is charged as this one is: to the rider once its ticket is accepted,
  // else to the sender's address.
  const log::Party* party = log::ActingFor::current();
  world.emit(engine::event::LoginRejected{std::string(reason), party ? *party : log::Party{}});
  world.send(sid, messages::LoginResult{code});
}

void login(World& world, SessionId sid, const messages::Login& record, Instant received) {
  if (world.players.contains(sid)) {
    world_log().limited().debug("duplicate login on an authenticated session ignored",
                                {{"sid", sid}});
    return;
  }

  const auto found = db::attempt([&] { return db::account_by_name(world.db, record.user_name); });
  if (!found) return reject_login(world, sid, 1, database_error(found.error()));
  if (!*found) return reject_login(world, sid, 1, UNKNOWN_USER);
  const db::AccountRow& account = **found;

  if (!world.config.open_logins) {
    const auto owner = db::attempt(
        [&] { return db::account_for_token(world.db, db::TokenKind::ticket, record.ticket); });
    if (!owner) return reject_login(world, sid, 1, database_error(owner.error()));
    if (!*owner || **owner != account.id) return reject_login(world, sid, 1, UNKNOWN_USER);
  }
  // From here, the ticket accepted, the records are the account's: one rider logging in again
  // and again from fresh sessions spends one budget. Before, they are the sender's, so a login
  // naming another rider spends nothing of hers.
  const log::ActingFor rider(log::Party::rider(account.username));

  if (record.user_id != 0 && record.user_id != account.id) {
    return reject_login(world, sid, 1, USER_ID_MISMATCH);
  }

  // A place the rider left unsaved goes in first, so the rider is read as she left.
  complete_pending_saves(world, account.id);
  auto loaded = db::attempt([&] { return db::load_character(world.db, account.id); });
  if (!loaded) return reject_login(world, sid, 1, database_error(loaded.error()));
  if (!*loaded) return reject_login(world, sid, 3, NO_CHARACTER);
  db::CharacterRow& character = **loaded;

  const auto horses = db::attempt([&] { return db::load_horses(world.db, character.id); });
  if (!horses) return reject_login(world, sid, 1, database_error(horses.error()));
  const db::HorseRow* active = nullptr;
  const db::HorseRow* original = nullptr;
  for (const db::HorseRow& h : *horses) {
    if (!active && !h.at_island) active = &h;
    if (!original && h.original) original = &h;
  }
  if (!active) return reject_login(world, sid, 3, NO_CHARACTER);

  // Each accepted login replaces the account's other sessions, spawned or not.
  for (SessionId old :
       sessions_by_filter(world, [&](const Player& p) { return p.account_id == account.id; })) {
    world_log().info(fmt::format("replacing older session of {}", text::escape(account.username)),
                     {{"old", old}});
    world.send(old, messages::Notice{messages::NOTICE_LOGGED_IN_ELSEWHERE,
                                     std::string(messages::LOGGED_IN_ELSEWHERE_TEXT)});
    session_ended(world, old);
    world.end_session(old);
  }

  Player p;
  p.user_name = account.username;
  p.account_id = account.id;
  p.character = std::move(character);
  p.horse = *active;
  p.original_horse_name = original ? original->name : active->name;
  p.last_save = received;
  p.logged_in_at = received;
  p.state_sent_at = received;
  p.spawn_at = server::saturating_deadline(received, world.config.spawn_delay());
  p.entity_id = free_entity_id(world);
  // Places still pending, also one an older session just left, are newer than the rows read.
  take_over_pending_saves(world, p);

  world_log().info("login accepted", {{"sid", sid},
                                      {"entity_id", p.entity_id},
                                      {"user", p.user_name},
                                      {"character", p.character.id}});
  world.send(sid, messages::LoginResult{0});
  world.players.emplace(sid, std::move(p));
}

void session_ended(World& world, SessionId sid) {
  const Instant now = world.clock->now();
  save_progress(world, sid, now);
  auto it = world.players.find(sid);
  if (it == world.players.end()) return;
  Player p = std::move(it->second);
  world.players.erase(it);

  const std::uint64_t minutes = clock::whole_seconds_between(p.logged_in_at, now) / 60;
  world_log().info("player left", {{"sid", sid}, {"user", p.user_name}, {"minutes", minutes}});
  keep_unsaved(world, sid, p);
  world.emit(engine::event::PlayerLeft{p.user_name});
  if (p.in_world) {
    world.send_to_all(in_world_sessions(world), messages::RiderLeft{p.entity_id});
  }
  publish_roster(world);
}

}  // namespace hollimar::world
