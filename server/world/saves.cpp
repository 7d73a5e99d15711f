// Position saves: when a rider moved, leaves, or the stable stops, and the retry of saves the
// database refused. A refused save leaves the rider's place marked unsaved, or, for a rider
// who left, in the world's pending saves, until a retry stores it. While saves fail, new ones
// join the retry pass instead of each waiting out the busy time-out on the engine's task: a
// database held by another process then costs one attempt a second, not one wait per rider.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/error.hpp"
#include "base/text.hpp"
#include "server/db/characters.hpp"
#include "server/world/world.hpp"

namespace hollimar::world {

namespace {

constexpr auto retry_period = std::chrono::seconds(1);

enum class Outcome { saved, busy, failed };

struct Attempt {
  Outcome outcome = Outcome::saved;
  std::string error;
};

Attempt write(const World& world, const PositionSave& save, db::BusyWait wait) {
  try {
    db::save_position(world.db, save.character_id, save.level, save.rider_pose, save.horse_id,
                      save.horse_pose, wait);
    return {};
  } catch (const sqlite::Error& e) {
    return {e.busy() ? Outcome::busy : Outcome::failed, error::chain_text()};
  } catch (...) {
    return {Outcome::failed, error::chain_text()};
  }
}

// A failing save is logged when it starts failing and when it goes through again, not at
// every retry.
void report(const Attempt& attempt, bool& failing, SessionId sid, std::string_view user) {
  if (attempt.outcome == Outcome::saved) {
    if (failing) {
      world_log().info("progress saved again", {{"sid", sid}, {"user", user}});
    } else {
      world_log().debug("progress saved", {{"sid", sid}});
    }
    failing = false;
  } else if (!failing) {
    world_log().warn(fmt::format("saving progress failed: {}", attempt.error), {{"sid", sid}});
    failing = true;
  }
}

// At stop nothing comes after: a save that fails now is lost.
void report_lost(const Attempt& attempt, SessionId sid, std::string_view user,
                 std::string_view full_name) {
  world_log().error(
      fmt::format("the progress of {} was not saved: {}", text::escape(full_name), attempt.error),
      {{"sid", sid}, {"user", user}});
}

PositionSave position_of(const Player& p) {
  return {p.character.id, std::max<std::uint32_t>(p.character.level, 1), p.character.pose,
          p.horse.id, p.horse.pose};
}

// The rider's last movement becomes the place held in memory, to be saved.
void take_movement(Player& p) {
  if (!p.moved) return;
  p.moved = false;
  if (!p.movement) return;
  const messages::EntityState& m = *p.movement;
  p.character.pose = to_stored_pose(m.motion_pose ? *m.motion_pose : m.pose);
  p.horse.pose = to_stored_pose(m.pose);
  p.unsaved = true;
}

Outcome save_player(World& world, SessionId sid, Player& p, db::BusyWait wait) {
  const Attempt attempt = write(world, position_of(p), wait);
  if (attempt.outcome == Outcome::saved) p.unsaved = false;
  report(attempt, p.save_failing, sid, p.user_name);
  return attempt.outcome;
}

void schedule_retry(World& world) {
  if (!world.save_retry_at) world.save_retry_at = world.clock->now() + retry_period;
}

bool anything_unsaved(const World& world) {
  return !world.pending_saves.empty() ||
         std::any_of(world.players.begin(), world.players.end(),
                     [](const auto& entry) { return entry.second.unsaved; });
}

}  // namespace

void save_progress(World& world, SessionId sid, Instant now) {
  Player* p = world.player(sid);
  if (!p) return;
  p->last_save = now;
  take_movement(*p);
  // While saves fail the retry pass takes this one too, behind the older ones.
  if (!p->unsaved || world.save_retry_at) return;
  if (save_player(world, sid, *p, db::BusyWait::timeout) != Outcome::saved) schedule_retry(world);
}

void retry_saves(World& world, Instant now) {
  if (!world.save_retry_at || now < *world.save_retry_at) return;
  bool busy = false;
  // Riders who left first: one who came back holds newer state than what they left.
  auto& pending = world.pending_saves;
  for (auto it = pending.begin(); it != pending.end() && !busy;) {
    const Attempt attempt = write(world, it->position, db::BusyWait::none);
    report(attempt, it->failing, it->sid, it->user_name);
    busy = attempt.outcome == Outcome::busy;
    it = attempt.outcome == Outcome::saved ? pending.erase(it) : std::next(it);
  }
  for (SessionId sid : sessions_by_filter(world, [](const Player& p) { return p.unsaved; })) {
    if (busy) break;
    Player& p = *world.player(sid);
    take_movement(p);
    busy = save_player(world, sid, p, db::BusyWait::none) == Outcome::busy;
  }
  world.save_retry_at.reset();
  if (anything_unsaved(world)) world.save_retry_at = now + retry_period;
}

void keep_unsaved(World& world, SessionId sid, const Player& player) {
  if (!player.unsaved) return;
  world.pending_saves.push_back(PendingSave{sid, player.account_id, player.user_name,
                                            player.full_name(), position_of(player),
                                            player.save_failing});
  world_log().info(
      fmt::format("the progress of {} is kept to be saved later", text::escape(player.full_name())),
      {{"sid", sid}, {"user", player.user_name}});
  schedule_retry(world);
}

void complete_pending_saves(World& world, std::uint32_t account_id) {
  auto& pending = world.pending_saves;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->account_id != account_id) {
      ++it;
      continue;
    }
    const Attempt attempt = write(world, it->position, db::BusyWait::none);
    report(attempt, it->failing, it->sid, it->user_name);
    // Still refused: the login reads the older place and takes this one over afterwards.
    if (attempt.outcome != Outcome::saved) return;
    it = pending.erase(it);
  }
}

void take_over_pending_saves(World& world, Player& player) {
  auto& pending = world.pending_saves;
  for (auto it = pending.begin(); it != pending.end();) {
    const PositionSave& save = it->position;
    if (it->account_id != player.account_id || save.character_id != player.character.id) {
      ++it;
      continue;
    }
    if (save.rider_pose) player.character.pose = save.rider_pose;
    player.character.level = std::max(player.character.level, save.level);
    player.unsaved = true;
    player.save_failing = player.save_failing || it->failing;
    // The player's own save covers a pending one of the same horse; one of another horse
    // stays, to be written before it.
    if (save.horse_id != player.horse.id) {
      ++it;
      continue;
    }
    if (save.horse_pose) player.horse.pose = save.horse_pose;
    it = pending.erase(it);
  }
}

void save_all_players(World& world) {
  const Instant now = world.clock->now();
  // One busy wait tells that the database is held; the rest are tried without one.
  db::BusyWait wait = db::BusyWait::timeout;
  const auto settle = [&](const Attempt& attempt, bool& failing, SessionId sid,
                          std::string_view user, std::string_view full_name) {
    if (attempt.outcome == Outcome::saved) return report(attempt, failing, sid, user);
    report_lost(attempt, sid, user, full_name);
    if (attempt.outcome == Outcome::busy) wait = db::BusyWait::none;
  };
  for (PendingSave& save : world.pending_saves) {
    settle(write(world, save.position, wait), save.failing, save.sid, save.user_name,
           save.full_name);
  }
  world.pending_saves.clear();
  for (SessionId sid : sessions_by_filter(world, [](const Player&) { return true; })) {
    Player& p = *world.player(sid);
    p.last_save = now;
    take_movement(p);
    if (!p.unsaved) continue;
    const Attempt attempt = write(world, position_of(p), wait);
    if (attempt.outcome == Outcome::saved) p.unsaved = false;
    settle(attempt, p.save_failing, sid, p.user_name, p.full_name());
  }
  world.save_retry_at.reset();
  if (anything_unsaved(world)) schedule_retry(world);
}

}  // namespace hollimar::world
