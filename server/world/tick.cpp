// The world's timed work, run by the engine every 10 ms: spawns whose login delay ran out,
// autosave of riders who moved and the retry of refused saves, the one-second entity-state
// snapshots and the day change.
// The spawn and the day change are the rules' (World::rules).
#include <chrono>

#include "base/log_budget.hpp"
#include "server/world/world.hpp"

namespace hollimar::world {

namespace {

std::chrono::nanoseconds elapsed(Instant from, Instant to) {
  return to > from ? to - from : std::chrono::nanoseconds::zero();
}

void snapshot(World& world, SessionId sid, Instant now) {
  Player* p = world.player(sid);
  if (!p) return;
  const std::vector<SessionId> others = other_in_world_sessions(world, sid);
  p->state_sent_at = now;
  if (others.empty()) return;
  world.send_to_all(others, state_list(*p), false);
}

}  // namespace

void tick(World& world, Instant now) {
  for (SessionId sid : sessions_by_filter(
           world, [&](const Player& p) { return p.spawn_at && *p.spawn_at <= now; })) {
    // A spawn's records are its rider's, who logged in to cause it.
    const log::ActingFor rider(log_party(world, sid));
    world.rules.spawn(world, sid);
  }

  const auto interval = world.config.autosave_interval();
  for (SessionId sid : sessions_by_filter(world, [&](const Player& p) {
         return p.moved && elapsed(p.last_save, now) >= interval;
       })) {
    save_progress(world, sid, now);
  }
  retry_saves(world, now);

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
    world.rules.new_day(world, day);
  }
}

}  // namespace hollimar::world
