/*
 * Keeps the state of riders' quests, pays their rewards and adds faction reputation. The rewarded
 * column decides whether a quest still pays: complete_quest and pay_quest_reward set it in the
 * same transaction in which apply_rewards changes rider, horse and faction, and reset_quest clears
 * it. Functions that take a Db enter the locked section themselves; those that take a connection
 * run inside the caller's and leave the commit to it. An exception before commit therefore keeps
 * mark and payment together.
 */
#include "server/db/quests.hpp"

#include <fmt/format.h>

#include "server/db/stable.hpp"

namespace hollimar::db {

namespace {

// An unknown quest is inserted as available with data 0. A known one changes only while its state
// is below 2, and keeps its data, so a quest at state 5 is not reopened. An id listed twice does
// no harm.
void unlock_quest_rows(sqlite::Connection& connection, std::uint32_t character_id,
                       std::span<const std::uint16_t> quest_ids) {
  for (std::uint16_t quest_id : quest_ids) {
    connection.execute(
        "INSERT INTO quests (character_id, quest_id, state, data) VALUES (?1, ?2, ?3, 0)\n"
        "ON CONFLICT(character_id, quest_id) DO UPDATE SET state = ?3 WHERE state < 2",
        character_id, quest_id, quest_available);
  }
}

}  // namespace

std::string to_log_text(const Totals& totals) {
  const std::string faction =
      totals.faction ? fmt::format("({}, {})", totals.faction->first, totals.faction->second)
                     : std::string("none");
  // Doubled braces are fmt's escape for literal ones. A faction pair prints as (3, 120).
  return fmt::format(
      "Totals {{ xp: {}, level: {}, money: {}, horse_xp: {}, horse_level: {}, faction: {} }}",
      totals.xp, totals.level, totals.money, totals.horse_xp, totals.horse_level, faction);
}

std::vector<QuestRow> load_quests(const Db& db, std::uint32_t character_id) {
  return db.locked([&](sqlite::Connection& connection) {
    auto statement = connection.query(
        "SELECT quest_id, state, data, completed_at FROM quests WHERE character_id = ?1 ORDER BY "
        "quest_id",
        character_id);
    std::vector<QuestRow> quests;
    while (statement.step()) {
      auto [id, state, data, completed_at] =
          statement.row<std::uint16_t, std::uint8_t, std::uint8_t, std::optional<std::int64_t>>();
      quests.push_back(QuestRow{id, state, data, completed_at});
    }
    return quests;
  });
}

// On a known row completed_at and rewarded stay as they were, so moving a paid quest back to an
// earlier state does not make it pay again.
void save_quest(const Db& db, std::uint32_t character_id, std::uint16_t quest_id,
                std::uint8_t state, std::uint8_t data) {
  db.locked([&](sqlite::Connection& connection) {
    connection.execute(
        "INSERT INTO quests (character_id, quest_id, state, data) VALUES (?1, ?2, ?3, ?4)\n"
        "ON CONFLICT(character_id, quest_id) DO UPDATE SET state = ?3, data = ?4",
        character_id, quest_id, state, data);
  });
}

void unlock_quests(const Db& db, std::uint32_t character_id,
                   std::span<const std::uint16_t> quest_ids) {
  db.locked([&](sqlite::Connection& connection) {
    sqlite::Transaction transaction(connection);
    unlock_quest_rows(connection, character_id, quest_ids);
    transaction.commit();
  });
}

std::optional<std::int32_t> buy_quest_unlocks(const Db& db, std::uint32_t character_id,
                                              std::span<const std::uint16_t> quest_ids,
                                              std::int32_t price) {
  // No ids means no unlock and no charge.
  if (quest_ids.empty()) return std::nullopt;
  return db.locked([&](sqlite::Connection& connection) -> std::optional<std::int32_t> {
    sqlite::Transaction transaction(connection);
    unlock_quest_rows(connection, character_id, quest_ids);
    std::optional<std::int32_t> balance;
    // The charge shares the transaction with the unlocks, so neither is committed alone. It is
    // made once for the whole list: three ids at price 50 pass -50 once. A price of 0 or less
    // returns none, and the guard keeps a negative price from adding money.
    if (price > 0) balance = add_balance(connection, character_id, Currency::star_money, -price);
    transaction.commit();
    return balance;
  });
}

// Clearing rewarded is what lets complete_quest pay again. Ids without a row are passed over, and
// completed_at keeps the earlier time.
void reset_quest(const Db& db, std::uint32_t character_id,
                 std::span<const std::uint16_t> quest_ids) {
  db.locked([&](sqlite::Connection& connection) {
    sqlite::Transaction transaction(connection);
    for (std::uint16_t quest_id : quest_ids) {
      connection.execute(
          "UPDATE quests SET state = 1, data = 0, rewarded = 0 WHERE character_id = ?1 AND "
          "quest_id = ?2",
          character_id, quest_id);
    }
    transaction.commit();
  });
}

// Lists the quests on which pay_quest_reward can act: its UPDATE tests the same two columns.
std::vector<std::uint16_t> unrewarded_quests(const Db& db, std::uint32_t character_id) {
  return db.locked([&](sqlite::Connection& connection) {
    auto statement = connection.query(
        "SELECT quest_id FROM quests WHERE character_id = ?1 AND state = 5 AND rewarded = 0",
        character_id);
    std::vector<std::uint16_t> ids;
    while (statement.step()) ids.push_back(statement.get<std::uint16_t>(0));
    return ids;
  });
}

// The first completion with a reward pays and returns the new totals. A repeat on a paid,
// completed quest changes nothing. A paid quest that was reported undone gets state 5 and a new
// time, but no payment. Completed without a reward, a new row has rewarded 0 and stays open for
// pay_quest_reward.
std::optional<Totals> complete_quest(const Db& db, std::uint32_t character_id,
                                     std::uint32_t horse_id, std::uint16_t quest_id,
                                     std::uint8_t data, const std::optional<QuestReward>& reward,
                                     std::int64_t completed_at, const LevelFunction& level) {
  return db.locked([&](sqlite::Connection& connection) -> std::optional<Totals> {
    sqlite::Transaction transaction(connection);
    const auto row = connection.first_row<std::uint8_t, bool>(
        "SELECT state, rewarded FROM quests WHERE character_id = ?1 AND quest_id = ?2",
        character_id, quest_id);
    // A paid reward stays paid until the daily reset clears the flag, whatever state the
    // client reported in between: reporting a quest undone and done again pays nothing.
    const bool paid_before = row && std::get<1>(*row);
    // Nothing has been written yet, so leaving without a commit loses nothing.
    if (paid_before && std::get<0>(*row) == quest_completed) return std::nullopt;
    const bool pays = reward.has_value() && !paid_before;
    // MAX keeps a flag that is already set: for a paid quest completed again pays is 0 and MAX(1,
    // 0) stays 1, where a plain assignment would reopen the reward.
    connection.execute(
        "INSERT INTO quests (character_id, quest_id, state, data, completed_at, rewarded) VALUES "
        "(?1, ?2, 5, ?3, ?4, ?5)\n"
        "ON CONFLICT(character_id, quest_id) DO UPDATE SET state = 5, data = ?3, completed_at = "
        "?4, rewarded = MAX(rewarded, ?5)",
        character_id, quest_id, data, completed_at, pays);
    std::optional<Totals> totals;
    if (pays) {
      totals = apply_rewards(connection, character_id, horse_id, *reward, level, db.now());
    }
    transaction.commit();
    return totals;
  });
}

std::optional<Totals> pay_quest_reward(const Db& db, std::uint32_t character_id,
                                       std::uint32_t horse_id, std::uint16_t quest_id,
                                       const std::optional<QuestReward>& reward,
                                       const LevelFunction& level) {
  return db.locked([&](sqlite::Connection& connection) -> std::optional<Totals> {
    sqlite::Transaction transaction(connection);
    // Checks and claims in one step: the UPDATE changes one row the first time and none on a
    // repeat, so changed == 1 is the right to pay. With no reward the quest is still marked and
    // drops out of unrewarded_quests.
    const auto changed = connection.execute(
        "UPDATE quests SET rewarded = 1 WHERE character_id = ?1 AND quest_id = ?2 AND state = 5 "
        "AND rewarded = 0",
        character_id, quest_id);
    std::optional<Totals> totals;
    if (changed == 1 && reward) {
      totals = apply_rewards(connection, character_id, horse_id, *reward, level, db.now());
    }
    transaction.commit();
    return totals;
  });
}

std::vector<FactionRow> load_factions(const Db& db, std::uint32_t character_id) {
  return db.locked([&](sqlite::Connection& connection) {
    auto statement = connection.query(
        "SELECT faction_id, reputation FROM factions WHERE character_id = ?1 ORDER BY faction_id",
        character_id);
    std::vector<FactionRow> factions;
    while (statement.step()) {
      const auto [id, reputation] = statement.row<std::uint32_t, std::uint32_t>();
      factions.push_back(FactionRow{id, reputation});
    }
    return factions;
  });
}

std::uint32_t add_reputation(const Db& db, std::uint32_t character_id, std::uint32_t faction_id,
                             std::uint32_t delta, std::uint32_t floor) {
  return db.locked([&](sqlite::Connection& connection) {
    return add_reputation_row(connection, character_id, faction_id, delta, floor);
  });
}

// The floor is applied after adding and the cap last, so the cap wins if they cross. With 100
// stored, delta 50 and floor 200 give 200, as long as the cap is not lower. A new row counts from
// 0.
std::uint32_t add_reputation_row(sqlite::Connection& connection, std::uint32_t character_id,
                                 std::uint32_t faction_id, std::uint32_t delta,
                                 std::uint32_t floor) {
  return connection.single_value<std::uint32_t>(
      "INSERT INTO factions (character_id, faction_id, reputation) VALUES (?1, ?2, "
      "MIN(MAX(?3, ?4), ?5))\n"
      "ON CONFLICT(character_id, faction_id) DO UPDATE SET reputation = MIN(MAX(reputation + ?3, "
      "?4), ?5)\n"
      "RETURNING reputation",
      character_id, faction_id, delta, floor, reputation_cap);
}

// Must run inside a transaction of the caller: the rider is changed before the horse is looked up,
// and a missing horse throws, so the rider's gain must not have been committed by then.
Totals apply_rewards(sqlite::Connection& connection, std::uint32_t character_id,
                     std::uint32_t horse_id, const QuestReward& reward, const LevelFunction& level,
                     std::int64_t now) {
  Totals totals;
  // RETURNING gives the values after clamping, and the level below is computed from that xp. A
  // money sum of -20 is stored as 0, one above balance_cap as the cap.
  const auto rider = connection.first_row<std::uint32_t, std::int32_t>(
      "UPDATE characters SET xp = MIN(xp + ?2, ?3), money = MAX(MIN(money + ?4, ?3), 0), "
      "updated_at = ?5\n"
      "WHERE id = ?1 RETURNING xp, money",
      character_id, reward.xp, balance_cap, reward.money, now);
  if (!rider) throw error::Error(fmt::format("no rider with id {}", character_id));
  std::tie(totals.xp, totals.money) = *rider;
  totals.level = level(totals.xp, LevelOf::rider);
  connection.execute("UPDATE characters SET level = ?2 WHERE id = ?1", character_id, totals.level);
  const auto horse_xp = connection.first_value<std::uint32_t>(
      "UPDATE horses SET xp = MIN(xp + ?2, ?3) WHERE id = ?1 RETURNING xp", horse_id,
      reward.horse_xp, balance_cap);
  if (!horse_xp) throw error::Error(fmt::format("no horse with id {}", horse_id));
  totals.horse_xp = *horse_xp;
  totals.horse_level = level(totals.horse_xp, LevelOf::horse);
  connection.execute("UPDATE horses SET level = ?2 WHERE id = ?1", horse_id, totals.horse_level);
  // Faction 0 means that the reward names none; totals.faction then stays empty.
  if (reward.faction != 0) {
    totals.faction = std::pair(
        reward.faction,
        add_reputation_row(connection, character_id, reward.faction, reward.reputation, 0));
  }
  return totals;
}

}  // namespace hollimar::db
