/*
 * Turns progress reports from a client into stored values and replies. The storing handlers look
 * up the session's player, stop silently when there is none, then run one database call inside
 * db::attempt and log a warning if it fails. They differ after a failure: achievements and visits
 * stay unanswered because their replies carry the value the store returned, while stars and the
 * home location can still be answered from the report itself. The transport and balance handlers
 * use no database at all.
 */
#include "server/world/rules/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "proto/server_messages.hpp"
#include "server/db/progress.hpp"

namespace hollimar::progress {

namespace {

// Ids are compared with this at 32 bits before they are cast to 16. Without the check, 65536 would
// wrap to 0 and be booked under another id.
constexpr std::uint32_t MAX_ID = 0xFFFF;

// The comparison with the cap happens before the narrowing. Narrowing first would turn an amount
// of 65537 into 1.
std::uint16_t capped(std::uint32_t amount) {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(amount, db::progress_cap));
}

std::uint32_t star_coins(const world::Player& player) {
  return static_cast<std::uint32_t>(player.character.star_money);
}

}  // namespace

const log::Target& progress_log() {
  static const log::Target target("hollimar_server::progress");
  return target;
}

void handle_achievement(World& world, SessionId sid, const messages::U32s<2>& report) {
  const world::Player* p = world.player(sid);
  const auto [achievement, amount] = report;
  if (!p || achievement > MAX_ID) return;
  const auto stored = db::attempt([&] {
    return db::add_achievement_progress(world.db, p->character.id,
                                        static_cast<std::uint16_t>(achievement), capped(amount));
  });
  if (!stored) {
    progress_log().warn(fmt::format("saving achievement failed: {}", stored.error()),
                        {{"sid", sid}});
    return;
  }
  // Sends the value the store returned, which can differ from the reported amount.
  world.send(sid, messages::AchievementReply{achievement, *stored});
}

void handle_location_visited(World& world, SessionId sid, const messages::U32s<2>& report) {
  const world::Player* p = world.player(sid);
  const auto [location, count] = report;
  if (!p || location > MAX_ID) return;
  const auto visits = db::attempt([&] {
    return db::visit_location(world.db, p->character.id, static_cast<std::uint16_t>(location),
                              capped(count));
  });
  if (!visits) {
    progress_log().warn(fmt::format("saving location failed: {}", visits.error()), {{"sid", sid}});
    return;
  }
  progress_log().info("location discovered",
                      {{"sid", sid}, {"location", location}, {"visits", *visits}});
  world.send(sid, messages::LocationVisitedReply{location, *visits});
}

void handle_location_stars(World& world, SessionId sid, const messages::U32s<2>& report) {
  const world::Player* p = world.player(sid);
  const auto [location, stars] = report;
  if (!p || location > MAX_ID) return;
  const auto saved = db::attempt([&] {
    // Unlike the amounts above, the stars go to the store unclamped and at full width, since
    // cutting a mask to a maximum would change which bits are set.
    db::set_location_stars(world.db, p->character.id, static_cast<std::uint16_t>(location), stars);
  });
  if (!saved) {
    progress_log().warn(fmt::format("saving stars failed: {}", saved.error()), {{"sid", sid}});
  }
  world.send(sid, messages::LocationStarsReply{location, stars});
}

void handle_transport(World& world, SessionId sid, const messages::U32s<3>& report) {
  const auto [from, to, currency] = report;
  progress_log().info("transport",
                      {{"sid", sid}, {"from", from}, {"to", to}, {"currency", currency}});
  world.send(sid, messages::TransportReply{from, to, currency});
}

void handle_home_location(World& world, SessionId sid, std::uint32_t location) {
  const world::Player* p = world.player(sid);
  if (!p) return;
  // The location is passed on as 32 bits with no range check, because nothing here narrows it.
  const auto saved =
      db::attempt([&] { db::set_home_location(world.db, p->character.id, location); });
  if (!saved) {
    progress_log().warn(fmt::format("saving home location failed: {}", saved.error()),
                        {{"sid", sid}});
  }
  world.send(sid, messages::HomeLocationReply{location, star_coins(*p)});
}

void handle_star_coin_balance(World& world, SessionId sid) {
  const world::Player* p = world.player(sid);
  if (!p) return;
  world.send(sid, messages::StarCoinBalance{star_coins(*p)});
}

}  // namespace hollimar::progress
