/*
 * Applies quest and faction reports to the database first and to the session's player afterwards,
 * so the player in memory changes only once the store has answered. Rewards come from the catalog,
 * never from the client's message, and the totals the database hands back replace the player's xp,
 * levels and money. Database calls run inside db::attempt; a failure is logged and usually ends
 * the handler without a reply. For the spawn, late rewards are paid and the quest list is built
 * from stored rows, with due repeatable quests reset on the way. The day and tier calculations are
 * functions without stored state that these steps share.
 */
#include "server/world/rules/quests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>

#include "proto/message_ids.hpp"
#include "server/db/stable.hpp"

namespace hollimar::quests {

namespace {

constexpr std::uint32_t MAX_ID = 0xFFFF;
constexpr std::uint32_t MAX_STATE = 0xFF;
// Highest day count a list entry can hold. It also stands for "completed long ago" when no count
// is known or time locks are off.
constexpr std::uint16_t MAX_DAYS = 0xFFFF;
constexpr std::uint32_t MAX_LISTED_REPUTATION = 0xFFFF;
constexpr std::int64_t SECONDS_PER_DAY = 86400;

// The reputation a bought level reaches, by the current tier 0 to 4.
constexpr std::uint32_t LEVEL_FLOORS[] = {500, 1500, 3000, 6000, 6001};

std::string id_list(std::span<const std::uint16_t> ids) {
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

// Adapts the level tables in the settings to the callback the database functions expect, so that
// they can work out levels while they add xp. The lambda holds a reference to world.config, so it
// must not outlive the world; the callers here pass it straight into a call.
db::LevelFunction level_function(const World& world) {
  return [&config = world.config](std::uint32_t xp, db::LevelOf table) {
    return world::level_lookup(config, xp, table);
  };
}

// The rider's level and xp, money, and the active horse's level and xp as the store left them.
void take_totals(world::Player& player, const db::Totals& totals) {
  player.character.xp = totals.xp;
  player.character.level = totals.level;
  player.character.money = totals.money;
  player.horse.xp = totals.horse_xp;
  player.horse.level = totals.horse_level;
}

// Only repeat values 1 to 3 count as repeatable. A quest the catalog does not know is not
// repeatable, so it is never reset.
bool repeatable(const catalog::Catalog& catalog, std::uint16_t quest_id) {
  const catalog::CatalogQuest* quest = catalog.quest(quest_id);
  return quest && quest->repeat >= 1 && quest->repeat <= 3;
}

// The local date of an instant as a day number, when it has one in the years 1 to 9999.
std::optional<std::int64_t> local_date(const clock::Clock& clock, std::int64_t t) {
  const std::optional<clock::LocalDateTime> local = clock.try_local_time(t);
  if (!local || local->year < 1 || local->year > 9999) return std::nullopt;
  return clock::day_number(local->year, local->month, local->day);
}

// (t1 - t0) / 86400 toward zero, without forming t1 - t0 (which overflows for far-apart
// instants): whole days and leftover seconds apart, brought to the same sign.
std::int64_t whole_days_between(std::int64_t t0, std::int64_t t1) {
  // Example: t0 = 86399 and t1 = 86401 give days = 1 and rest = 1 - 86399 = -86398. The signs
  // differ, so one day moves into the rest: days = 0, rest = 2, result 0, which is right for two
  // seconds.
  std::int64_t days = t1 / SECONDS_PER_DAY - t0 / SECONDS_PER_DAY;
  std::int64_t rest = t1 % SECONDS_PER_DAY - t0 % SECONDS_PER_DAY;
  if (days > 0 && rest < 0) {
    --days;
    rest += SECONDS_PER_DAY;
  } else if (days < 0 && rest > 0) {
    ++days;
    rest -= SECONDS_PER_DAY;
  }
  // The rest can itself exceed a day when the instants lie on both sides of zero: t0 = -86399 and
  // t1 = 86399 give days = 0 and rest = 172798, and the division adds the missing 1.
  return days + rest / SECONDS_PER_DAY;
}

// One row's outcome: the entry to show, and whether the row must also be stored as available
// again.
struct DailyEntry {
  db::QuestListEntry entry;
  bool reset = false;
};

// Decides how one stored quest is listed. Only a completed, repeatable quest can be reset; any
// other row keeps its state and data, and just its day count is worked out.
DailyEntry daily_quest_entry(const db::QuestRow& row, const catalog::Catalog& catalog,
                             const server::GameConfig& config, const clock::Clock& clock,
                             std::int64_t now) {
  const bool completed = row.state == db::quest_completed;
  // A reset entry drops the stored data and day count as well as the state, so the quest starts
  // afresh.
  const DailyEntry reset{{row.quest_id, db::quest_available, 0, 0}, true};
  const auto listed = [&](std::uint16_t days) {
    return DailyEntry{{row.quest_id, row.state, row.data, days}, false};
  };
  const bool daily = repeatable(catalog, row.quest_id);
  // Without a completion time there are no days to count. A repeatable completed quest is then
  // reset at once, and another completed quest gets the maximum so that it does not look recent.
  if (!row.completed_at) {
    if (daily && completed) return reset;
    return listed(completed ? MAX_DAYS : 0);
  }
  const std::int64_t days = local_days_between(clock, *row.completed_at, now);
  // Calendar days decide here, not 24 hours: a quest completed at 23:50 is reset at 00:10, when
  // days is 1. A completion on the same day, or one in the future after the clock was set back, is
  // kept.
  if (daily && completed && days > 0) return reset;
  // A row can carry a completion time although its state is no longer completed; that old time
  // must not produce a day count.
  if (!completed) return listed(0);
  if (!config.quest_time_locks) return listed(MAX_DAYS);
  // The clamp comes before the narrowing: -1 becomes 0 rather than 65535, and 70000 becomes 65535
  // rather than 4464.
  return listed(static_cast<std::uint16_t>(std::clamp<std::int64_t>(days, 0, MAX_DAYS)));
}

// The reputation row of one faction among the stored rows; 0 without one.
std::uint32_t reputation_of(std::span<const db::FactionRow> rows, std::uint32_t faction) {
  for (const db::FactionRow& row : rows) {
    if (row.faction_id == faction) return row.reputation;
  }
  return 0;
}

}  // namespace

const log::Target& quests_log() {
  static const log::Target target("hollimar_server::quests");
  return target;
}

// The bounds must agree with LEVEL_FLOORS, where entry n is the lowest reputation of tier n + 1.
// Exactly 6000 is a tier of its own, which is why the last floor is 6001.
std::uint8_t reputation_tier(std::uint32_t reputation) {
  if (reputation < 500) return 0;
  if (reputation < 1500) return 1;
  if (reputation < 3000) return 2;
  if (reputation < 6000) return 3;
  if (reputation == 6000) return 4;
  return 5;
}

// Looks the levels up again from the xp totals, because the reply also needs each level's floor
// and next threshold, which the totals are not read for here.
messages::QuestProgress completion_record(const server::GameConfig& config,
                                          const messages::U32s<4>& report,
                                          const db::Totals& totals) {
  const world::LevelInfo rider = world::level_for_xp(config, totals.xp, world::LevelOf::rider);
  const world::LevelInfo horse =
      world::level_for_xp(config, totals.horse_xp, world::LevelOf::horse);
  messages::QuestProgress p;
  p.quest = report[0];
  p.state = db::quest_completed;
  // The reported data goes back at full width, although handle_quest_state stores it cut to 255.
  p.data = report[2];
  p.echo = report[3];
  p.rider_xp = totals.xp;
  p.rider_level = rider.level;
  p.rider_level_floor = rider.floor;
  p.rider_next_level = rider.next;
  p.money = totals.money;
  p.horse_xp = totals.horse_xp;
  p.horse_level = horse.level;
  p.horse_level_floor = horse.floor;
  p.horse_next_level = horse.next;
  // The faction part is filled only if the totals name a faction; otherwise the field keeps its
  // default.
  if (totals.faction) {
    const auto [faction, reputation] = *totals.faction;
    p.faction = std::array<std::uint32_t, 3>{faction, reputation, reputation_tier(reputation)};
  }
  return p;
}

// `current` is not used in the charge itself. It is only the value returned when nothing was
// charged, so the caller must pass the balance it wants to report in that case.
std::int32_t save_star_coins(World& world, SessionId sid, std::uint32_t character_id,
                             std::int32_t current, std::int32_t price) {
  if (price <= 0) return current;
  // The price is above 0 here, so negating it cannot overflow.
  const auto stored = db::attempt(
      [&] { return db::add_money(world.db, character_id, db::Currency::star_money, -price); });
  if (!stored) {
    quests_log().warn(fmt::format("saving star coins failed: {}", stored.error()), {{"sid", sid}});
    return current;
  }
  // The player in memory follows only after the store has accepted the charge, and takes the
  // stored balance rather than a locally computed one.
  world::set_wallet(world, sid, 1, *stored);
  return *stored;
}

// ---- Message 41 ----

void handle_quest_state(World& world, SessionId sid, const messages::U32s<4>& report) {
  world::Player* p = world.player(sid);
  if (!p) return;
  const auto [quest, state, data, echo] = report;
  // Both limits are tested before the casts below; a state of 256 would otherwise be stored as 0.
  if (quest > MAX_ID || state > MAX_STATE) {
    quests_log().limited().warn("quest id/state out of range; not stored",
                                {{"sid", sid}, {"quest", quest}, {"state", state}});
    return;
  }
  const auto quest_id = static_cast<std::uint16_t>(quest);
  // Saturates instead of wrapping: 300 is stored as 255, not as 44.
  const auto stored_data = static_cast<std::uint8_t>(std::min<std::uint32_t>(data, 0xFF));
  quests_log().info("quest progress",
                    {{"sid", sid}, {"quest", quest}, {"state", state}, {"data", data}});

  // Any state other than completed is simply saved. The client gets no reply, whether or not the
  // saving worked.
  if (state != db::quest_completed) {
    const auto saved = db::attempt([&] {
      db::save_quest(world.db, p->character.id, quest_id, static_cast<std::uint8_t>(state),
                     stored_data);
    });
    if (!saved) {
      quests_log().warn(fmt::format("saving quest failed: {}", saved.error()), {{"sid", sid}});
    }
    return;
  }

  // The reward stays empty for a quest the catalog does not know. The completion is still handed
  // to the store below, with the empty reward.
  std::optional<db::QuestReward> reward;
  if (const catalog::CatalogQuest* known = world.catalog.quest(quest_id)) reward = known->reward;
  // The insert succeeds only the first time an id is seen, which limits the warning to one per
  // quest. It stands last in the condition so that an empty catalog does not fill missing_quests
  // with ids.
  if (!reward && !world.catalog.is_empty() && world.missing_quests.insert(quest_id).second) {
    quests_log().limited().warn(
        "quest not in the client's quest files; its rewards stay with the client",
        {{"quest", quest}});
  }

  // The result has two layers: the outer one tells whether the database call worked, the inner one
  // whether anything was paid. Both must be checked before the totals are read.
  const auto totals = db::attempt([&] {
    return db::complete_quest(world.db, p->character.id, p->horse.id, quest_id, stored_data, reward,
                              world.clock->unix_seconds(), level_function(world));
  });
  if (!totals) {
    quests_log().warn(fmt::format("saving quest completion failed: {}", totals.error()),
                      {{"sid", sid}});
    return;
  }
  if (!*totals) {
    quests_log().limited().debug("quest already paid, or its rewards are unknown",
                                 {{"sid", sid}, {"quest", quest}});
    return;
  }
  const db::Totals& t = **totals;
  // Reading *reward relies on complete_quest returning totals only when it was given a reward.
  quests_log().info("quest rewards paid",
                    {{"sid", sid},
                     {"quest", quest},
                     log::Field::display("reward", catalog::debug_text(*reward)),
                     log::Field::display("t", db::to_log_text(t))});
  take_totals(*p, t);
  world.send(sid, completion_record(world.config, report, t));
}

// ---- Message 43 ----

void handle_unlock_quests(World& world, SessionId sid, std::span<const std::uint32_t> quest_ids) {
  world::Player* p = world.player(sid);
  if (!p) return;
  const std::vector<std::uint16_t> kept = world::to_u16_list(quest_ids);
  quests_log().info("quest time locks bought off",
                    {{"sid", sid}, log::Field::display("quests", id_list(kept))});
  // The unlock and its price go together: nothing is charged for quests that were not
  // stored, or when nothing was left to unlock.
  const auto bought = db::attempt([&] {
    // Quests and price go into a single call, which returns the new balance, or nothing if no
    // charge was made.
    return db::buy_quest_unlocks(world.db, p->character.id, kept,
                                 world.config.quest_unlock_star_coins);
  });
  if (!bought) {
    quests_log().warn(fmt::format("saving quest unlocks failed: {}", bought.error()),
                      {{"sid", sid}});
  } else if (*bought) {
    world::set_wallet(world, sid, 1, **bought);
  }
  // Reached on every outcome, so a client waiting for its balance gets one. It is read after
  // set_wallet and is therefore the new balance after a purchase and the old one otherwise.
  world.send(sid,
             messages::StarCoinsAfterCharge{static_cast<std::uint32_t>(p->character.star_money)});
}

// ---- Messages 64 and 67 ----

void handle_reputation(World& world, SessionId sid, const messages::U32s<2>& report) {
  world::Player* p = world.player(sid);
  if (!p) return;
  const auto [faction, amount] = report;
  // Such a faction never reaches the faction list, and unchecked ids would let a client
  // create rows without end.
  if (faction > MAX_ID) return;
  // A gain passes the amount with a floor of 0; handle_faction_level uses the same call the other
  // way round, with amount 0 and a floor.
  const auto reputation = db::attempt(
      [&] { return db::add_reputation(world.db, p->character.id, faction, amount, 0); });
  if (!reputation) {
    quests_log().warn(fmt::format("saving reputation failed: {}", reputation.error()),
                      {{"sid", sid}});
    return;
  }
  quests_log().info(
      "faction reputation",
      {{"sid", sid}, {"faction", faction}, {"amount", amount}, {"reputation", *reputation}});
  world.send(sid,
             messages::FactionReputationReply{faction, *reputation, reputation_tier(*reputation)});
}

void handle_faction_level(World& world, SessionId sid, std::uint32_t faction) {
  world::Player* p = world.player(sid);
  if (!p) return;
  if (faction > MAX_ID) return;
  // Without the current reputation the level bought is unknown: nothing is sold.
  const auto rows = db::attempt([&] { return db::load_factions(world.db, p->character.id); });
  if (!rows) {
    quests_log().warn(fmt::format("loading factions failed: {}", rows.error()), {{"sid", sid}});
    return;
  }
  const std::uint32_t before = reputation_of(*rows, faction);
  const std::uint8_t tier = reputation_tier(before);
  // Above 6000 the tier is 5, one past the last entry of LEVEL_FLOORS, so the table must not be
  // read; the reputation then serves as its own floor and nothing is gained. Below that, 700 is
  // tier 1 and gets the floor 1500, where tier 2 starts.
  const std::uint32_t floor = before > 6000 ? before : LEVEL_FLOORS[tier];
  const auto reputation =
      db::attempt([&] { return db::add_reputation(world.db, p->character.id, faction, 0, floor); });
  if (!reputation) {
    quests_log().warn(fmt::format("saving reputation failed: {}", reputation.error()),
                      {{"sid", sid}});
    return;
  }
  quests_log().info("faction level bought",
                    {{"sid", sid}, {"faction", faction}, {"reputation", *reputation}});
  // Only a level actually gained is paid for: at the top tier the balance stays.
  const std::int32_t balance =
      *reputation > before ? save_star_coins(world, sid, p->character.id, p->character.star_money,
                                             world.config.faction_level_star_coins)
                           : p->character.star_money;
  world.send(sid, messages::FactionLevelReply{faction, *reputation, reputation_tier(*reputation),
                                              static_cast<std::uint32_t>(balance)});
}

// ---- The spawn's steps ----

void pay_late_rewards(World& world, SessionId sid) {
  world::Player* p = world.player(sid);
  if (!p) return;
  const auto unpaid = db::attempt([&] { return db::unrewarded_quests(world.db, p->character.id); });
  if (!unpaid) {
    quests_log().warn(fmt::format("reading unpaid quests failed: {}", unpaid.error()),
                      {{"sid", sid}});
    return;
  }
  std::map<std::uint16_t, db::QuestReward> paid;
  // Totals are complete standings, not increments, so after several payments only the latest one
  // has to be copied to the player.
  std::optional<db::Totals> last;
  for (const std::uint16_t quest_id : *unpaid) {
    const catalog::CatalogQuest* known = world.catalog.quest(quest_id);
    // Paying "no reward" would mark the quest paid for good; it waits for a catalog that
    // knows it instead.
    if (!known) continue;
    const auto totals = db::attempt([&] {
      return db::pay_quest_reward(world.db, p->character.id, p->horse.id, quest_id, known->reward,
                                  level_function(world));
    });
    if (!totals) {
      quests_log().warn(fmt::format("paying an earlier quest failed: {}", totals.error()),
                        {{"sid", sid}, {"quest", quest_id}});
      // One failed payment does not hold up the others.
      continue;
    }
    if (!*totals) continue;
    paid.emplace(quest_id, known->reward);
    last = **totals;
  }
  // `paid` and `last` are set together, so past this return `last` holds a value and may be
  // dereferenced.
  if (paid.empty()) return;
  std::vector<std::string> listed;
  for (const auto& [quest_id, reward] : paid) {
    listed.push_back(fmt::format("{}: {}", quest_id, catalog::debug_text(reward)));
  }
  quests_log().info("paid the rewards of quests completed before quest rewards existed",
                    {{"sid", sid},
                     log::Field::display("quests", fmt::format("[{}]", fmt::join(listed, ", "))),
                     log::Field::display("totals", db::to_log_text(*last))});
  take_totals(*p, *last);
}

std::vector<db::QuestListEntry> spawn_quest_list(World& world, SessionId sid) {
  world::Player* p = world.player(sid);
  if (!p) return {};
  auto rows = db::attempt([&] { return db::load_quests(world.db, p->character.id); });
  if (!rows) {
    quests_log().warn(fmt::format("loading quests failed: {}", rows.error()), {{"sid", sid}});
    // A failed load is treated as having no quests, so the spawn can go on with an empty list.
    rows = std::vector<db::QuestRow>{};
  }
  DailyPass pass = daily_quest_pass(*rows, world.catalog, world.config, *world.clock,
                                    world.clock->unix_seconds());
  if (!pass.reset.empty()) {
    quests_log().info("daily quests available again",
                      {{"sid", sid}, log::Field::display("quests", id_list(pass.reset))});
    // If this fails the list still shows the quests as available.
    const auto reset = db::attempt([&] { db::reset_quest(world.db, p->character.id, pass.reset); });
    if (!reset) {
      quests_log().warn(fmt::format("resetting daily quests failed: {}", reset.error()),
                        {{"sid", sid}});
    }
  }
  // The list is a member of a local, which the language does not move on return by itself; without
  // std::move it would be copied.
  return std::move(pass.list);
}

// Only computes: storing the resets is left to the caller, which keeps the rule independent of the
// database, and `now` is passed in so that all rows are judged at the same instant.
DailyPass daily_quest_pass(std::span<const db::QuestRow> rows, const catalog::Catalog& catalog,
                           const server::GameConfig& config, const clock::Clock& clock,
                           std::int64_t now) {
  DailyPass pass;
  pass.list.reserve(rows.size());
  for (const db::QuestRow& row : rows) {
    const DailyEntry e = daily_quest_entry(row, catalog, config, clock, now);
    pass.list.push_back(e.entry);
    if (e.reset) pass.reset.push_back(row.quest_id);
  }
  return pass;
}

// Counts midnights passed rather than hours: 23:50 to 00:10 is 1, and 00:10 to 23:50 on one date
// is 0. The result is negative when t1 falls on an earlier date. If either date is missing both
// are ignored, since a date and a raw instant cannot be subtracted.
std::int64_t local_days_between(const clock::Clock& clock, std::int64_t t0, std::int64_t t1) {
  const std::optional<std::int64_t> d0 = local_date(clock, t0);
  const std::optional<std::int64_t> d1 = local_date(clock, t1);
  if (d0 && d1) return *d1 - *d0;
  return whole_days_between(t0, t1);
}

std::vector<db::FactionListEntry> faction_entries(std::span<const db::FactionRow> rows,
                                                  const catalog::Catalog& catalog) {
  std::vector<db::FactionListEntry> out;
  for (const db::FactionRow& row : rows) {
    // The id limit is tested first because the entry below narrows the id to 16 bits.
    if (row.faction_id > MAX_ID || !catalog.has_faction(row.faction_id)) continue;
    out.push_back(db::FactionListEntry{
        static_cast<std::uint16_t>(row.faction_id),
        static_cast<std::uint16_t>(std::min(row.reputation, MAX_LISTED_REPUTATION)),
        reputation_tier(row.reputation)});
  }
  return out;
}

}  // namespace hollimar::quests
