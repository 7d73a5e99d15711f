// The game world: which sessions have logged in, the rider and active horse each plays,
// whether the rider has entered the world, its last movement, and the roster. Owned by the
// engine task and reached only through the hooks below; everything it sends goes into its
// outbox, one entry per recipient, which the engine drains after each call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "proto/client_messages.hpp"
#include "proto/server_messages.hpp"
#include "server/db/characters.hpp"
#include "server/db/handle.hpp"
#include "server/gamedata/catalog.hpp"
#include "server/gamedata/game_config.hpp"
#include "server/net/engine_hooks.hpp"
#include "server/net/events.hpp"
#include "server/world/relay_budget.hpp"
#include "server/world/roster.hpp"

namespace hollimar::world {

using clock::Instant;
using engine::SessionId;

// One logged-in session: in the world, or still waiting for its spawn.
struct Player {
  std::string user_name;  // as stored with the account
  std::uint32_t account_id = 0;
  db::CharacterRow character;
  db::HorseRow horse;  // the active horse
  std::string original_horse_name;
  Instant last_save{};
  Instant logged_in_at{};
  Instant state_sent_at{};
  std::optional<Instant> spawn_at;
  std::optional<messages::EntityState> movement;
  std::uint16_t entity_id = 0;
  bool in_world = false;
  bool moved = false;
  // The place held in memory is not in the database yet: taken from a movement and not saved,
  // or carried over from a save the rider left pending.
  bool unsaved = false;
  // The last attempt to save failed and was logged; the next success is logged too.
  bool save_failing = false;
  // What this rider's chat, values, actor syncs and horse changes may make the stable send to
  // the other riders; and, apart, what its movement may.
  RelayBudget relay_budget;
  RelayBudget movement_budget{RelayBudget::Kind::movement};
  // Her horse switches (HORSE_SWITCHES); a refusal counts with the relay budget's.
  rate::Allowance horse_switches;

  // First name, one space, last name.
  std::string full_name() const;
};

// What one position save writes: the rider's level (never lowered) and the rider's and the
// active horse's poses (none keeps the stored one).
struct PositionSave {
  std::uint32_t character_id = 0;
  std::uint32_t level = 1;
  std::optional<db::StoredPose> rider_pose;
  std::uint32_t horse_id = 0;
  std::optional<db::StoredPose> horse_pose;
};

// The unsaved place of a rider who left while saving it failed, kept until a retry stores it.
struct PendingSave {
  SessionId sid = 0;  // the session that left
  std::uint32_t account_id = 0;
  std::string user_name;
  std::string full_name;
  PositionSave position;
  bool failing = false;  // as Player::save_failing
};

using engine::EventSender;

class World;
struct DispatchRow;

// The rule areas sit above the world core, which calls them only through these; whoever
// builds a world hands them in (game_rules() in rules/rules.hpp).
struct Rules {
  // The message table's row of an id; nullptr for an id without one.
  const DispatchRow* (*row)(std::uint8_t id) = nullptr;
  // A logged-in rider's spawn once its login delay ran out.
  void (*spawn)(World& world, SessionId sid) = nullptr;
  // The local day changed to `day`.
  void (*new_day)(World& world, std::int64_t day) = nullptr;
  engine::HostActionResult (*host_action)(World& world,
                                          const engine::AdminCommand& command) = nullptr;
};

class World final : public engine::WorldHooks {
 public:
  // `clock` defaults to the host's clocks and time zone.
  World(db::Db db, server::GameConfig config, catalog::Catalog catalog, EventSender events,
        Instant started, std::shared_ptr<Roster> roster, Rules rules,
        std::shared_ptr<const clock::Clock> clock = nullptr);

  // The engine's hooks; each forwards to the world function of the same name.
  void handle_message(SessionId session, std::uint8_t message_id,
                      std::span<const std::uint8_t> payload, Instant received) override;
  void tick(Instant now) override;
  void session_ended(SessionId session) override;
  std::optional<SessionId> find_session_by_user_name(std::string_view user_name) const override;
  std::size_t count_players_in_world() const override;
  void save_all_players() override;
  engine::HostActionResult run_host_action(const engine::AdminCommand& command) override;
  std::optional<log::Party> log_party(SessionId session) const override;
  bool refuses_unread(SessionId session, std::uint8_t message_id,
                      std::size_t payload_bytes) const override;
  engine::Outbox& outbox() override { return outbox_; }

  server::GameConfig config;
  Instant started;
  db::Db db;
  catalog::Catalog catalog;
  EventSender events;
  std::unordered_map<SessionId, Player> players;
  std::shared_ptr<Roster> roster;
  std::unordered_set<std::uint32_t> missing_quests;
  // Saves of riders who left while the database refused them, oldest first.
  std::vector<PendingSave> pending_saves;
  // When the next pass over failed saves is due; none while every save went through.
  std::optional<Instant> save_retry_at;
  std::int64_t today = 0;
  // The wall-clock second the tick last looked at the local day: it can only change with it.
  std::optional<std::int64_t> day_checked_at;
  std::shared_ptr<const clock::Clock> clock;
  Rules rules;

  // Outbox helpers: one entry per recipient, each message under its body's id.
  template <messages::ServerMessage M>
  void send(SessionId to, const M& message) {
    queue(engine::OutboxEntry::reliable(to, M::ID, encode(message)));
  }
  // Encodes once; `reliable` false sends unsequenced (movement).
  template <messages::ServerMessage M>
  void send_to_all(std::span<const SessionId> to, const M& message, bool reliable = true) {
    const stream::Bytes body = encode(message);
    for (SessionId sid : to) {
      queue(reliable ? engine::OutboxEntry::reliable(sid, M::ID, body)
                     : engine::OutboxEntry::unreliable(sid, M::ID, body));
    }
  }
  // The message of the rider of session `from` passed on to each of `to` under `id`: left out
  // for a session whose client is behind with its acknowledgements, the heaviest senders' first
  // (engine::OutboxEntry::relay).
  void relay_to_all(SessionId from, std::span<const SessionId> to, std::uint8_t id,
                    const stream::Bytes& body, bool reliable) {
    for (SessionId sid : to) queue(engine::OutboxEntry::relay(from, sid, id, body, reliable));
  }
  // The same for a state of the rider of whom only the newest counts (her horse): a session
  // that it is left out for gets the newest it missed once it has caught up
  // (engine::OutboxEntry::relay_state).
  void relay_state_to_all(SessionId from, std::span<const SessionId> to, std::uint8_t id,
                          const stream::Bytes& body) {
    for (SessionId sid : to) queue(engine::OutboxEntry::relay_state(from, sid, id, body));
  }
  void end_session(SessionId sid);
  // Sends a server event; a channel without receivers drops it.
  void emit(engine::ServerEvent event);

  Player* player(SessionId sid);
  const Player* player(SessionId sid) const;

 private:
  void queue(engine::OutboxEntry entry) { outbox_.push_back(std::move(entry)); }

  // Entries queued since the engine's last drain, in the order they were produced.
  engine::Outbox outbox_;
};

// ---- hooks called by the engine ----
void handle_message(World& world, SessionId sid, std::uint8_t id,
                    std::span<const std::uint8_t> payload, Instant received);
// Whether the world drops a message of `id` from the session without reading its body: its
// sender is no rider in the world where the message table asks for one, or the rider's relay
// budget has no room for one more message of `payload_bytes` (the relayed body is about the
// size of the body received), or a horse switch her allowance of switches. Only asks: it
// counts, records and takes nothing (dispatch.cpp, beside the table's dispatcher).
bool refuses_unread(const World& world, SessionId sid, std::uint8_t id, std::size_t payload_bytes);
void tick(World& world, Instant now);
void session_ended(World& world, SessionId sid);
std::optional<SessionId> find_session_by_user_name(const World& world, std::string_view name);
std::size_t count_players_in_world(const World& world);
void save_all_players(World& world);

// ---- lookups and operations for the handlers ----

// Whom the session's records are written for (base/log_budget.hpp): its rider's account once
// logged in, else whoever the caller acts for already (the engine names the sender's address).
log::Party log_party(const World& world, SessionId sid);

// (character id, full name) of the session's spawned rider; none otherwise.
std::optional<std::pair<std::uint32_t, std::string>> player_name(const World& world, SessionId sid);
// The rider's horse by id: the in-memory active horse, else the database row when it belongs
// to this rider.
std::optional<db::HorseRow> load_horse(World& world, SessionId sid, std::uint32_t horse_id);
// Stores a changed row of the active horse (its pose stays the one held in memory).
void active_horse(World& world, SessionId sid, const db::HorseRow& row);
// Saves the rider's and the active horse's position when the rider moved since the last save.
// While saves fail, the save is left to the retry pass instead (see retry_saves).
void save_progress(World& world, SessionId sid, Instant now);
// At most once a second while saves fail: tries the pending and unsaved saves again, in that
// order, each without waiting for a busy database; the first busy one ends the pass.
void retry_saves(World& world, Instant now);
// The world's side of a session's end for its saves: an unsaved place of the leaving rider
// joins the pending saves.
void keep_unsaved(World& world, SessionId sid, const Player& player);
// At a login, before the rider is read: tries the saves the account's rider left pending, so
// the read sees them.
void complete_pending_saves(World& world, std::uint32_t account_id);
// At a login, after older sessions ended: the new player takes over the places still pending
// for its rider (the newer state), to be saved as its own.
void take_over_pending_saves(World& world, Player& player);

using levels::LevelInfo;
using levels::LevelOf;
// The level of xp by the settings' rider or horse table.
LevelInfo level_for_xp(const server::GameConfig& config, std::uint32_t xp, LevelOf table);
// The level function the reward store receives.
std::uint32_t level_lookup(const server::GameConfig& config, std::uint32_t xp, LevelOf table);

// Default places of a rider and its horse that have never been saved.
db::StoredPose default_rider_pose();
db::StoredPose default_horse_pose();

// Poses as stored in the database and as carried in game messages.
db::StoredPose to_stored_pose(const messages::Pose& pose);
messages::Pose from_stored_pose(const db::StoredPose& pose);

// The state the rider shows to other riders.
messages::EntityState visible_state(const Player& player);
// That state as a message-24 body with one entry.
messages::EntityStates state_list(const Player& player);

RosterEntry roster_entry(const World& world, const Player& player);
std::vector<RosterEntry> online_riders(const World& world);
// Rebuilds the shared roster from the riders in the world, sorted by user name.
void publish_roster(World& world);

// The sessions of the players that pass `keep`, in the players map's order.
template <typename Pred>
std::vector<SessionId> sessions_by_filter(const World& world, Pred keep) {
  std::vector<SessionId> out;
  for (const auto& [sid, p] : world.players) {
    if (keep(p)) out.push_back(sid);
  }
  return out;
}
std::vector<SessionId> in_world_sessions(const World& world);
std::vector<SessionId> other_in_world_sessions(const World& world, SessionId sid);
std::optional<SessionId> find_session_by_character_id(const World& world,
                                                      std::uint32_t character_id);

// Wallet and stable-care setters of the in-memory rider.
void set_wallet(World& world, SessionId sid, std::uint32_t currency, std::int32_t value);
void set_stable_care_until(World& world, SessionId sid, std::int64_t until);

// u32 values to u16 values in order, dropping values above 65535.
std::vector<std::uint16_t> to_u16_list(std::span<const std::uint32_t> values);

// ---- login and the end of a session ----
void login(World& world, SessionId sid, const messages::Login& record, Instant received);
void reject_login(World& world, SessionId sid, std::uint32_t code, std::string_view reason);

// "0x" and two upper-case hexadecimal digits.
std::string opcode_text(std::uint8_t id);

// The world's target. A record of a message the world drops, ignores or declines (a body
// cut short, an unknown id, an item the catalog lacks) goes to its limited twin, as any
// rule's does: a client can send such a message as often as it likes. What the game does
// (logins, saves, payments, a rider's coming and going) stays on the plain target.
const log::Target& world_log();

}  // namespace hollimar::world
