// The spawn of a rider whose login delay ran out. It runs several rules (quest rewards and
// the quest list, horse care), so it sits with them; the tick reaches it through the rules.
#include <fmt/format.h>

#include "base/text.hpp"
#include "server/db/progress.hpp"
#include "server/db/quests.hpp"
#include "server/world/records.hpp"
#include "server/world/rules/horses.hpp"
#include "server/world/rules/quests.hpp"
#include "server/world/rules/rules.hpp"

namespace hollimar::world {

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

  // Encoded once: every rider already in the world receives the same two bodies.
  const messages::Encoded intro(
      build_character_record(*p, world.config, false, world.started, *world.clock));
  const messages::Encoded states(state_list(*p));

  world.send(sid, own);
  for (SessionId other : other_in_world_sessions(world, sid)) {
    const Player& o = world.players.at(other);
    world.send(sid, build_character_record(o, world.config, false, world.started, *world.clock));
    world.send(sid, state_list(o));
    world.send(other, intro);
    world.send(other, states);
    world_log().info("riders introduced to each other", {{"sid", sid}, {"other", other}});
  }
  publish_roster(world);
}

}  // namespace hollimar::world
