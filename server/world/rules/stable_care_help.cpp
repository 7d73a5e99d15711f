/*
 * Sells days of stable care for star coins. The handler checks the days and the price against the
 * world's rider, loads the horses, works out each one's state of today in memory, then hands the
 * new end day, the price and the horses to the store in one call. The world's rider and the reply
 * follow only once the store has answered with a new balance, so a refusal before that leaves the
 * world as it was. After the rider check, each refusal takes the same path: a log record and a
 * reply of one number.
 */
#include "server/world/rules/stable_care_help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "base/text.hpp"
#include "proto/message_ids.hpp"
#include "proto/server_messages.hpp"
#include "server/db/stable.hpp"
#include "server/world/rules/horses.hpp"
#include "server/world/rules/inventory.hpp"

namespace hollimar::horses {

namespace {

// Kept as 64 bits so that the clamps below work on 64-bit values throughout.
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t REFUSED = 1;

// The horse's care state of today under help bought now: the days since its care day pass
// as they would have without new help (help already paid counts up to yesterday), then it
// is fully cared for today.
db::HorseRow cared_for_today(db::HorseRow row, std::int64_t today, std::int64_t paid_until) {
  // The cap at yesterday leaves today to the lines below: on day 100, help paid until 105 is
  // passed as 99, while 0 stays 0.
  row = care_roll_over(std::move(row), today, std::min(paid_until, today - 1));
  // A horse whose flags are already complete after the roll-over gets no second point for the same
  // day. The sum is made as an int, so the limit applies before the value is narrowed.
  if (row.care_flags != ALL_CARE_DONE) {
    row.care_flags = ALL_CARE_DONE;
    row.wellbeing = static_cast<std::uint8_t>(std::min<int>(row.wellbeing + 1, MAX_WELLBEING));
  }
  row.care = {};
  return row;
}

}  // namespace

std::int32_t care_help_day_price(const World& world) {
  const catalog::CatalogItem* item = world.catalog.item(CARE_HELP_ITEM);
  if (item && item->price[1] > 0) return inventory::whole_coins(item->price[1]);
  // A negative setting would turn a purchase into a payout, hence the floor of 0; at 0 the help is
  // free.
  return std::max(world.config.stable_care_star_coins, 0);
}

void stable_care_help_refused(std::string_view rider, SessionId sid, std::uint32_t days,
                              std::int64_t left, World& world, std::string_view reason) {
  horses_log().info(
      fmt::format("{} could not buy stable care help: {}", text::escape(rider), reason),
      {{"sid", sid}, {"days", days}, {"left", left}});
  world.send(sid, messages::server_id::STABLE_CARE_HELP,
             world::u32_list_bytes(std::array{REFUSED}));
}

void handle_stable_care_help(World& world, SessionId sid, std::uint32_t days) {
  const auto rider = world::player_name(world, sid);
  // The player is dereferenced below without a check of its own and relies on this return.
  if (!rider) return;
  const auto& [rider_id, full_name] = *rider;
  const world::Player& player = *world.player(sid);
  const std::int32_t star_money = player.character.star_money;
  const std::int64_t until = player.character.stable_care_until;
  const std::int64_t today = world.clock->today();
  // Days already paid, today included; no difference here can overflow.
  const std::int64_t left = until >= today ? std::min(until - today, I32_MAX) + 1 : 0;
  // Runs before the day limit is checked, so the days may be any 32-bit value. Clamping them first
  // keeps the product within 64 bits, and the outer clamp lets the price be narrowed for the
  // store.
  const std::int64_t price =
      std::min(std::min<std::int64_t>(days, I32_MAX) * care_help_day_price(world), I32_MAX);
  const auto refused = [&](std::string_view reason) {
    stable_care_help_refused(full_name, sid, days, left, world, reason);
  };
  // With help paid until four days from now, left is 5: 25 more days are accepted, 26 are refused.
  if (days == 0 || left + days > CARE_HELP_MAX_DAYS) return refused("more than 30 days ahead");
  if (star_money < price) return refused("not enough star coins");
  // Running help is extended, lapsed help starts today. On day 100, 3 days give 102 when help
  // ended on 90, and 107 when it runs until 104.
  const std::int64_t new_until = std::max(until, today - 1) + days;

  const auto stored = db::attempt([&] { return db::load_horses(world.db, rider_id); });
  if (!stored) {
    horses_log().warn(fmt::format("loading the horses failed: {}", stored.error()), {{"sid", sid}});
    return refused("database error");
  }
  std::vector<db::HorseRow> horses;
  for (const db::HorseRow& row : *stored) {
    // The world holds the main horse's current state.
    std::optional<db::HorseRow> horse =
        row.is_main ? world::load_horse(world, sid, row.id) : std::optional(row);
    // A horse the world does not return is left out of both the store call and the reply.
    if (!horse) continue;
    // Help paid earlier does not count for a horse on Horse Island, but today's new care still
    // does.
    const std::int64_t paid = horse->at_island ? 0 : until;
    horses.push_back(cared_for_today(std::move(*horse), today, paid));
  }

  const auto paid = db::attempt([&] {
    return db::buy_stable_care(world.db, rider_id, new_until, static_cast<std::int32_t>(price),
                               horses);
  });
  if (!paid) {
    horses_log().warn(fmt::format("saving the stable care help failed: {}", paid.error()),
                      {{"sid", sid}});
    return refused("database error");
  }
  // The store has the last word on the balance, even when the world's copy passed the check above.
  if (!paid->has_value()) return refused("not enough star coins");
  horses_log().info(fmt::format("{} bought stable care help", text::escape(full_name)),
                    {{"sid", sid}, {"days", days}, {"price", price}, {"horses", horses.size()}});
  world::set_stable_care_until(world, sid, new_until);
  // Takes the balance the store returned instead of subtracting the price from the world's copy.
  world::set_wallet(world, sid, 1, **paid);
  std::vector<messages::CareHelpHorse> reply;
  for (const db::HorseRow& horse : horses) {
    world::active_horse(world, sid, horse);
    reply.push_back({horse.id, horse.wellbeing});
  }
  world.send(sid, messages::server_id::STABLE_CARE_HELP, messages::encode_care_help(days, reply));
}

}  // namespace hollimar::horses
