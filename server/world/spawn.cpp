// The world's timed work, run by the engine every 10 ms: spawns whose login delay ran out,
// autosave of riders who moved, the one-second entity-state snapshots and the day change.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/text.hpp"
#include "server/db/progress.hpp"
#include "server/db/quests.hpp"
#include "server/world/records.hpp"
#include "server/world/rules/horses.hpp"
#include "server/world/rules/quests.hpp"
#include "server/world/world.hpp"

namespace hollimar::world {

namespace {

std::chrono::nanoseconds elapsed(Instant from, Instant to) {
  return to > from ? to - from : std::chrono::nanoseconds::zero();
}

std::vector<std::uint8_t> state_list(const Player& p) {
  return single_state_list(p.entity_id, visible_state(p));
}

void spawn(World& world, SessionId sid) {
  Player* p = world.player(sid);
  if (!p) return;
  // 1. Late quest rewards; an empty catalog (no client data) knows no reward to pay.
  if (!world.catalog.is_empty()) quests::pay_late_rewards(world, sid);

  // 2. The active horse's care rolled over to the world's day (no message: the record below
  // carries it).
  horses::roll_over_care(world, sid, p->horse, world.today);

  // 3. The quest list, with repeatable quests completed on an earlier day available again.
  const std::vector<db::QuestListEntry> quest_list = quests::spawn_quest_list(world, sid);

  // 4. The faction list; a failed read lists none, and the progress read below reports a
  // store that fails.
  std::vector<db::FactionListEntry> faction_list;
  if (auto rows = db::attempt([&] { return db::load_factions(world.db, p->character.id); })) {
    faction_list = quests::faction_entries(*rows, world.catalog);
  }

  p->spawn_at.reset();
  p->in_world = true;

  messages::PlayerRecord own =
      build_character_record(*p, world.config, true, world.started, *world.clock);
  auto stored = db::attempt([&] { return db::load_progress(world.db, p->character.id); });
  if (stored) {
    db::StoredProgress& progress = *stored;
    progress.quests = quest_list;
    progress.factions = faction_list;
    world_log().debug("progress restored", {{"sid", sid},
                                            {"items", progress.items.size()},
                                            {"quests", progress.quests.size()},
                                            {"achievements", progress.achievements.size()},
                                            {"locations", progress.locations.size()},
                                            {"factions", progress.factions.size()}});
    apply_progress(own, progress);
  } else {
    world_log().warn(
        fmt::format("loading progress failed; spawning with empty progress: {}", stored.error()),
        {{"sid", sid}});
  }

  const bool new_game = p->character.level == 0 && world.config.new_character_intro;
  world_log().info(
      fmt::format("spawning {} with {}", text::escape(p->full_name()), text::escape(p->horse.name)),
      {{"sid", sid}, {"new_game", new_game}});
  world.emit(engine::event::PlayerJoined{p->user_name, p->full_name(), p->horse.name});

  const std::vector<std::uint8_t> intro = messages::encode_player(
      build_character_record(*p, world.config, false, world.started, *world.clock));
  const std::vector<std::uint8_t> states = state_list(*p);

  world.send(sid, messages::server_id::PLAYER_RECORD, messages::encode_player(own));
  for (SessionId other : other_in_world_sessions(world, sid)) {
    const Player& o = world.players.at(other);
    world.send(sid, messages::server_id::PLAYER_RECORD,
               messages::encode_player(
                   build_character_record(o, world.config, false, world.started, *world.clock)));
    world.send(sid, messages::server_id::ENTITY_STATES, state_list(o));
    world.send(other, messages::server_id::PLAYER_RECORD, intro);
    world.send(other, messages::server_id::ENTITY_STATES, states);
    world_log().info("riders introduced to each other", {{"sid", sid}, {"other", other}});
  }
  publish_roster(world);
}

void snapshot(World& world, SessionId sid, Instant now) {
  Player* p = world.player(sid);
  if (!p) return;
  const std::vector<SessionId> others = other_in_world_sessions(world, sid);
  p->state_sent_at = now;
  if (others.empty()) return;
  world.send_to_all(others, messages::server_id::ENTITY_STATES, state_list(*p), false);
}

}  // namespace

void tick(World& world, Instant now) {
  for (SessionId sid : sessions_by_filter(
           world, [&](const Player& p) { return p.spawn_at && *p.spawn_at <= now; })) {
    spawn(world, sid);
  }

  const auto interval = world.config.autosave_interval();
  for (SessionId sid : sessions_by_filter(world, [&](const Player& p) {
         return p.moved && elapsed(p.last_save, now) >= interval;
       })) {
    save_progress(world, sid, now);
  }

  for (SessionId sid : sessions_by_filter(world, [&](const Player& p) {
         return p.in_world && p.state_sent_at <= now &&
                now - p.state_sent_at >= std::chrono::seconds(1);
       })) {
    snapshot(world, sid, now);
  }

  // A tick comes every 10 ms; the local day is looked up once per wall-clock second.
  const std::int64_t second = world.clock->unix_seconds();
  if (second == world.day_checked_at) return;
  world.day_checked_at = second;
  const std::int64_t day = world.clock->local_day(second);
  if (day != world.today) {
    world.today = day;
    horses::roll_over_day(world, day);
  }
}

}  // namespace hollimar::world
