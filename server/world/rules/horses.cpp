/*
 * Keeps the daily care of horses and the services paid in star coins: vet visits, training, and
 * help that cares for the whole stable for a number of days. The care rules sit in care_roll_over
 * and mark_care_done, which work on a row alone; the handlers apply them to horses loaded through
 * the world. A row's flags belong to its care day, so it must be rolled over to today before a
 * task is marked. For a paid service the database call comes first, and the world's wallet and
 * horse change only when it succeeded.
 */
#include "server/world/rules/horses.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "base/text.hpp"
#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"
#include "proto/server_messages.hpp"
#include "server/db/handle.hpp"
#include "server/db/stable.hpp"
#include "server/world/rules/inventory.hpp"

namespace hollimar::horses {

namespace {

using levels::LevelOf;

// Neglect alone never takes wellbeing below this.
constexpr std::int64_t NEGLECT_FLOOR = 4;
// Slots 0 to 3 are tasks; the fifth care value, at index 4, has no task.
constexpr std::uint32_t CARE_TASKS = 4;
// The trainer raises no horse from this level on.
constexpr std::uint32_t MAX_TRAINED_LEVEL = 15;

// A stored balance as the replies carry it.
std::uint32_t coins(std::int32_t balance) {
  // A negative balance would turn into a huge unsigned number, so it is sent as 0.
  return static_cast<std::uint32_t>(std::max(balance, 0));
}

// Marks the care tasks of `tasks` done on the horse's care day; the task that completes the
// day's care raises wellbeing by one (at most 7). True when this completed it.
bool mark_care_done(db::HorseRow& row, std::uint8_t tasks) {
  const std::uint8_t before = row.care_flags;
  row.care_flags = static_cast<std::uint8_t>(before | tasks);
  // Only the step from incomplete to complete counts, so repeating a task on the same day cannot
  // raise wellbeing again.
  if (before == ALL_CARE_DONE || row.care_flags != ALL_CARE_DONE) return false;
  row.wellbeing = static_cast<std::uint8_t>(std::min<int>(row.wellbeing + 1, MAX_WELLBEING));
  return true;
}

std::int64_t stable_care_of(const World& world, SessionId sid) {
  const world::Player* p = world.player(sid);
  // Without a player the answer is 0, which care_roll_over reads as no help paid.
  return p ? p->character.stable_care_until : 0;
}

// Held in 64 bits so that the sums compared with it are done in 64 bits as well.
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// The horse's care state of today under help bought now: the days since its care day pass
// as they would have without new help (help already paid counts up to yesterday, never on
// Horse Island), then it is fully cared for today.
db::HorseRow cared_for_today(db::HorseRow row, std::int64_t today, std::int64_t paid_until) {
  // Capped at yesterday, so the roll-over itself does not complete today's care; the next line
  // does that for every horse alike.
  row = care_roll_over(std::move(row), today, std::min(paid_until, today - 1));
  // This also covers a horse on Horse Island, which the roll-over gives no help. A horse already
  // done today gains nothing more.
  mark_care_done(row, ALL_CARE_DONE);
  row.care = {};
  return row;
}

// The rider's horses in the store's order, the main horse as the world holds it now; none
// when they cannot be read (logged).
std::optional<std::vector<db::HorseRow>> current_horses(World& world, SessionId sid,
                                                        std::uint32_t rider_id) {
  const auto stored = db::attempt([&] { return db::load_horses(world.db, rider_id); });
  if (!stored) {
    horses_log().warn(fmt::format("loading the horses failed: {}", stored.error()), {{"sid", sid}});
    return std::nullopt;
  }
  std::vector<db::HorseRow> horses;
  for (const db::HorseRow& row : *stored) {
    // A main horse that the world cannot load is left out of the list; its stored row is not used
    // in its place.
    std::optional<db::HorseRow> horse =
        row.is_main ? world::load_horse(world, sid, row.id) : std::optional(row);
    if (horse) horses.push_back(std::move(*horse));
  }
  return horses;
}

}  // namespace

const log::Target& horses_log() {
  static const log::Target target("hollimar_server::horses");
  return target;
}

// Moves a row to `day` and settles the days in between: one point back if the care day itself was
// covered, one point off for each day not paid for. With care day 10, wellbeing 6, tasks undone
// and help paid up to 11, rolling to day 13 gives bonus 1, covered 1 and missed 2, so wellbeing
// becomes 5.
db::HorseRow care_roll_over(db::HorseRow row, std::int64_t day, std::int64_t stable_care_until) {
  // A row already at this day or a later one is left alone, so a second call on the same day
  // changes nothing.
  if (row.care_day >= day) return row;
  const std::int64_t paid = row.at_island ? 0 : stable_care_until;
  // A row without a care day yet has no past to settle: it keeps its wellbeing and just starts on
  // `day`.
  if (row.care_day > 0) {
    // Offsets the one day that `missed` holds at least. Going from a finished day 10 to day 11 is
    // therefore 1 - 1 = 0, and the point earned on day 10 stays.
    const std::int64_t bonus = row.care_flags == ALL_CARE_DONE || paid >= row.care_day ? 1 : 0;
    // Paid days after the care day up to yesterday; both ends lie above the care day, so no
    // difference below can overflow whatever the stored days are.
    const std::int64_t covered = paid > row.care_day ? std::min(day - 1, paid) - row.care_day : 0;
    const std::int64_t missed = (day - row.care_day) - covered;  // at least 1
    const std::int64_t wellbeing = row.wellbeing;
    // A horse already below the floor keeps its value: at wellbeing 2 the lower bound is 2, so
    // neglect neither lowers it nor lifts it to 4.
    const std::int64_t floor = std::min(wellbeing, NEGLECT_FLOOR);
    const std::int64_t value = wellbeing + bonus - missed;
    row.wellbeing =
        static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, floor, MAX_WELLBEING));
  }
  row.care_flags = 0;
  row.care_day = day;
  // Help that reaches `day` does the new day's tasks at once, which can raise wellbeing by one.
  // This must follow the clearing of the flags, or a day finished before would hide the new one.
  if (paid >= day) {
    mark_care_done(row, ALL_CARE_DONE);
    row.care = {};
  }
  return row;
}

std::optional<db::HorseRow> roll_over_care(World& world, SessionId sid, db::HorseRow row,
                                           std::int64_t day) {
  // None tells the caller that the row was current already, so nothing was saved and there is
  // nothing to send.
  if (row.care_day >= day) return std::nullopt;
  row = care_roll_over(std::move(row), day, stable_care_of(world, sid));
  save_horse_care(world, sid, row);
  return row;
}

void save_horse_care(World& world, SessionId sid, const db::HorseRow& row) {
  const auto saved = db::attempt([&] { db::save_horse_care(world.db, row); });
  if (!saved) {
    horses_log().warn(fmt::format("saving horse care failed: {}", saved.error()),
                      {{"sid", sid}, {"horse", row.id}});
  }
  // The row is handed to the world even when saving failed, so the session goes on with the new
  // values.
  world::active_horse(world, sid, row);
}

// The rider and active horse that the vet or the trainer serves: none when the session has
// no spawned rider or its horse cannot be loaded.
struct Customer {
  // Copies taken before any payment, so they still show the old state after the world has been
  // updated.
  std::uint32_t character_id = 0;
  std::string full_name;
  std::int32_t before = 0;  // the world's star coins before paying
  std::int64_t stable_care_until = 0;
  // As loaded, with no roll-over to today applied.
  db::HorseRow horse;
};

std::optional<Customer> customer(World& world, SessionId sid) {
  auto rider = world::player_name(world, sid);
  if (!rider) return std::nullopt;
  // at() relies on player_name having found a rider for this session just above.
  const world::Player& p = world.players.at(sid);
  auto horse = world::load_horse(world, sid, p.horse.id);
  if (!horse) return std::nullopt;
  return Customer{rider->first, std::move(rider->second), p.character.star_money,
                  p.character.stable_care_until, std::move(*horse)};
}

// ---- Message 54 ----

void handle_vet(World& world, SessionId sid) {
  const std::optional<Customer> c = customer(world, sid);
  if (!c) return;
  const db::HorseRow& horse = c->horse;
  // A negative setting counts as a free visit.
  const std::int32_t price = std::max(world.config.horse_care_star_coins, 0);
  const std::int64_t today = world.clock->today();

  // Refused, the horse is answered as today's roll-over left it; that is stored by the next
  // care operation or day change.
  db::HorseRow result = care_roll_over(horse, today, c->stable_care_until);
  // Built from the loaded horse and not from `result`: the vet sets every care field outright, so
  // the missed days do not matter.
  db::HorseRow cared = horse;
  cared.care_flags = ALL_CARE_DONE;
  cared.wellbeing = MAX_WELLBEING;
  cared.care = {};
  cared.care_day = today;

  // Stays at the old balance unless the payment goes through, so a refusal or a database error
  // still gets a truthful reply.
  std::int32_t balance = c->before;
  // Three outcomes: an error when the database failed, an empty value when the coins do not
  // suffice, otherwise the new balance.
  const auto paid =
      db::attempt([&] { return db::pay_vet(world.db, c->character_id, cared, price); });
  if (!paid) {
    horses_log().warn(fmt::format("saving the vet visit failed: {}", paid.error()), {{"sid", sid}});
  } else if (!*paid) {
    horses_log().info(fmt::format("{} cannot pay the vet", text::escape(c->full_name)),
                      {{"sid", sid}, {"price", price}, {"star", c->before}});
  } else {
    horses_log().info(fmt::format("the vet looked after {}'s {}", text::escape(c->full_name),
                                  text::escape(horse.name)),
                      {{"sid", sid}, {"horse", horse.id}, {"price", price}});
    balance = **paid;
    world::set_wallet(world, sid, 1, balance);
    world::active_horse(world, sid, cared);
    result = cared;
  }
  world.send(sid, messages::VetReply{result.care_flags, result.wellbeing, coins(balance)});
}

// ---- Message 56 ----

void handle_training(World& world, SessionId sid) {
  const std::optional<Customer> c = customer(world, sid);
  if (!c) return;
  const db::HorseRow& horse = c->horse;
  const std::string& full_name = c->full_name;
  const std::int32_t before = c->before;

  const levels::LevelTable& table = world.config.horse_level_xp;
  const world::LevelInfo now = world::level_for_xp(world.config, horse.xp, LevelOf::horse);
  // The price grows with the level: at 5 coins a level, a horse at level 3 costs 15. It is worked
  // out in 64 bits and capped, so the cast to 32 bits below keeps its value.
  const std::int64_t price = std::min<std::int64_t>(
      std::int64_t{std::max(world.config.horse_trainer_star_coins, 0)} * now.level, INT32_MAX);
  // The horse as it stands; this goes out unchanged when training is refused or fails.
  messages::TrainingReply reply{now.level, horse.xp, now.floor, now.next, coins(before)};

  // The second test also guards the index into the thresholds below.
  if (now.level >= MAX_TRAINED_LEVEL || now.level >= table.thresholds().size()) {
    horses_log().info(
        fmt::format("{}'s {} is fully trained", text::escape(full_name), text::escape(horse.name)),
        {{"sid", sid}, {"level", now.level}});
  } else {
    // The entry at index `level` is the xp of the next level: a level 3 horse gets entry 3 and is
    // stored as level 4. Its xp is set to that threshold, not added to.
    const std::uint32_t xp = table.thresholds()[now.level];
    const auto paid = db::attempt([&] {
      return db::train_horse(world.db, c->character_id, horse.id, xp, now.level + 1,
                             static_cast<std::int32_t>(price));
    });
    if (!paid) {
      horses_log().warn(fmt::format("saving the training failed: {}", paid.error()),
                        {{"sid", sid}});
    } else if (!*paid) {
      horses_log().info(fmt::format("{} cannot pay the trainer", text::escape(full_name)),
                        {{"sid", sid}, {"price", price}, {"star", before}});
    } else {
      const world::LevelInfo trained = world::level_for_xp(world.config, xp, LevelOf::horse);
      horses_log().info(
          fmt::format("the trainer raised {}'s {}", text::escape(full_name),
                      text::escape(horse.name)),
          {{"sid", sid}, {"horse", horse.id}, {"level", trained.level}, {"price", price}});
      db::HorseRow raised = horse;
      raised.xp = xp;
      raised.level = trained.level;
      world::active_horse(world, sid, raised);
      world::set_wallet(world, sid, 1, **paid);
      reply = {trained.level, xp, trained.floor, trained.next, coins(**paid)};
    }
  }
  world.send(sid, reply);
}

// ---- Message 58 ----

void handle_care_task(World& world, SessionId sid, const messages::CareTask& task) {
  if (!world::player_name(world, sid)) return;
  // The slot is checked before it is used as an index and as a shift; a bad slot and an unknown
  // horse end in the same warning.
  const auto horse =
      task.slot < CARE_TASKS ? world::load_horse(world, sid, task.horse_id) : std::nullopt;
  if (!horse) {
    horses_log().limited().warn("care task for an unknown slot or a horse that is not hers",
                                {{"sid", sid}, log::Field::display("task", debug_text(task))});
    return;
  }
  // Yesterday's flags must be cleared first, or today's task would be added to them.
  db::HorseRow row = care_roll_over(*horse, world.clock->today(), stable_care_of(world, sid));
  row.care[task.slot] = 0;
  // Slot 2 sets the flag with value 4. A task done twice is still saved and answered, but earns no
  // second point.
  if (mark_care_done(row, static_cast<std::uint8_t>(1u << task.slot))) {
    horses_log().info(fmt::format("{} is fully cared for today", text::escape(row.name)),
                      {{"sid", sid}, {"horse", row.id}, {"wellbeing", unsigned{row.wellbeing}}});
  }
  save_horse_care(world, sid, row);
  world.send(sid, messages::CareValues{row.id, row.care_flags, row.wellbeing});
}

// ---- Message 60 ----

void handle_care_values(World& world, SessionId sid, const messages::CareReport& report) {
  if (!world::player_name(world, sid)) return;
  // Such a value could not be stored and read back; the report is dropped whole.
  if (!std::ranges::all_of(report.values, [](float v) { return std::isfinite(v); })) return;
  // The row is not rolled over here: the values change, while the care day, flags and wellbeing
  // stay as they were.
  auto horse = world::load_horse(world, sid, report.horse_id);
  if (!horse) {
    horses_log().limited().warn("care values for a horse that is not hers",
                                {{"sid", sid}, {"horse_id", report.horse_id}});
    return;
  }
  // The fifth value is not the client's to set.
  std::copy_n(report.values.begin(), 4, horse->care.begin());
  horse->care[4] = 0;
  save_horse_care(world, sid, *horse);
}

// ---- The day change ----

void roll_over_day(World& world, std::int64_t day) {
  for (SessionId sid : world::in_world_sessions(world)) {
    const world::Player* p = world.player(sid);
    if (!p) continue;
    auto horses = current_horses(world, sid, p->character.id);
    // When one rider's horses cannot be read, only that rider is skipped and the others still get
    // their new day.
    if (!horses) continue;
    for (db::HorseRow& row : *horses) {
      // Horses on the island keep their old care day here; a later care operation settles the days
      // since.
      if (row.at_island) continue;
      const auto rolled = roll_over_care(world, sid, std::move(row), day);
      if (!rolled) continue;
      world.send(sid, messages::CareValues{rolled->id, rolled->care_flags, rolled->wellbeing});
    }
  }
}

// ---- Stable care help ----

std::int32_t care_help_day_price(const World& world) {
  const catalog::CatalogItem* item = world.catalog.item(CARE_HELP_ITEM);
  // A catalog price of 0 or less counts as unset, and the setting is used instead.
  if (item && item->price[1] > 0) return inventory::whole_coins(item->price[1]);
  return std::max(world.config.stable_care_star_coins, 0);
}

void stable_care_help_refused(std::string_view rider, SessionId sid, std::uint32_t days,
                              std::int64_t left, World& world, std::string_view reason) {
  horses_log().info(
      fmt::format("{} could not buy stable care help: {}", text::escape(rider), reason),
      {{"sid", sid}, {"days", days}, {"left", left}});
  // The reason goes only to the log; the client just learns that the purchase was refused.
  world.send(sid, messages::CareHelpRefused{});
}

void handle_stable_care_help(World& world, SessionId sid, std::uint32_t days) {
  const auto rider = world::player_name(world, sid);
  if (!rider) return;
  const auto& [rider_id, full_name] = *rider;
  const world::Player& player = *world.player(sid);
  const std::int32_t star_money = player.character.star_money;
  const std::int64_t until = player.character.stable_care_until;
  const std::int64_t today = world.clock->today();
  // Days already paid, today included; no difference here can overflow.
  const std::int64_t left = until >= today ? std::min(until - today, I32_MAX) + 1 : 0;
  // Both factors fit in 31 bits, so the product fits in 64; the cap then makes the cast to 32 bits
  // below exact.
  const std::int64_t price =
      std::min(std::min<std::int64_t>(days, I32_MAX) * care_help_day_price(world), I32_MAX);
  const auto refused = [&](std::string_view reason) {
    stable_care_help_refused(full_name, sid, days, left, world, reason);
  };
  if (days == 0 || left + days > CARE_HELP_MAX_DAYS) return refused("more than 30 days ahead");
  // An early test on the world's copy of the balance; the store can still refuse the payment
  // further down.
  if (star_money < price) return refused("not enough star coins");
  // New days follow the paid ones, or start today if none are left. With today at 100, three days
  // bought give 99 + 3 = 102 without earlier help, and 105 when 102 was already paid.
  const std::int64_t new_until = std::max(until, today - 1) + days;

  auto horses = current_horses(world, sid, rider_id);
  if (!horses) return refused("database error");
  // The old end of the help is passed, not `new_until`, so the new purchase does not make up for
  // days missed before today.
  for (db::HorseRow& horse : *horses) horse = cared_for_today(std::move(horse), today, until);

  const auto paid = db::attempt([&] {
    // The coins, the new end day and the cared-for horses go to the store in one call; the world
    // is touched only after it succeeded.
    return db::buy_stable_care(world.db, rider_id, new_until, static_cast<std::int32_t>(price),
                               *horses);
  });
  if (!paid) {
    horses_log().warn(fmt::format("saving the stable care help failed: {}", paid.error()),
                      {{"sid", sid}});
    return refused("database error");
  }
  if (!paid->has_value()) return refused("not enough star coins");
  horses_log().info(fmt::format("{} bought stable care help", text::escape(full_name)),
                    {{"sid", sid}, {"days", days}, {"price", price}, {"horses", horses->size()}});
  world::set_stable_care_until(world, sid, new_until);
  world::set_wallet(world, sid, 1, **paid);
  messages::CareHelpBought reply{days, {}};
  // The reply lists each horse with its new wellbeing, those on Horse Island included.
  for (const db::HorseRow& horse : *horses) {
    world::active_horse(world, sid, horse);
    reply.horses.push_back({horse.id, horse.wellbeing});
  }
  world.send(sid, reply);
}

}  // namespace hollimar::horses
