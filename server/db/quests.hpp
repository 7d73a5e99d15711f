// Quest states, faction reputation and the quest rewards paid to a rider and its horse.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "server/db/handle.hpp"
#include "server/db/sqlite.hpp"
#include "server/gamedata/catalog_quest.hpp"
#include "server/gamedata/levels.hpp"

namespace hollimar::db {

struct QuestRow {
  std::uint16_t quest_id = 0;
  std::uint8_t state = 0;
  std::uint8_t data = 0;
  std::optional<std::int64_t> completed_at;
  bool operator==(const QuestRow&) const = default;
};

struct FactionRow {
  std::uint32_t faction_id = 0;
  std::uint32_t reputation = 0;
  bool operator==(const FactionRow&) const = default;
};

// The reward of one quest (`money` may be negative, `faction` 0 is none); the catalog's
// record, so a catalog quest's reward is paid as it stands. Its log text is
// catalog::debug_text.
using QuestReward = catalog::QuestReward;

// The state after a reward; `faction` (id, new reputation) when the reward named one.
struct Totals {
  std::uint32_t xp = 0;
  std::uint32_t level = 0;
  std::int32_t money = 0;
  std::uint32_t horse_xp = 0;
  std::uint32_t horse_level = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> faction;
  bool operator==(const Totals&) const = default;
};

std::string to_log_text(const Totals& totals);

// The caller's level rule: (xp, whose table) to level.
using levels::LevelFunction;
using levels::LevelOf;

inline constexpr std::uint32_t reputation_cap = 6001;
inline constexpr std::uint8_t quest_completed = 5;
inline constexpr std::uint8_t quest_available = 255;

// Ascending by quest id.
std::vector<QuestRow> load_quests(const Db& db, std::uint32_t character_id);
// Keeps the completion time and the paid flag of an existing row.
void save_quest(const Db& db, std::uint32_t character_id, std::uint16_t quest_id,
                std::uint8_t state, std::uint8_t data);
// New quests and those in state 0 or 1 become available (255); others stay.
void unlock_quests(const Db& db, std::uint32_t character_id,
                   std::span<const std::uint16_t> quest_ids);
// unlock_quests and a charge of `price` star coins in one transaction, so a rider never pays
// for an unlock that was not stored. The balance stops at 0 (a short balance is not
// refused). The stored star coins when a price was charged; none when nothing was (no
// quests, or a price of 0 or less).
std::optional<std::int32_t> buy_quest_unlocks(const Db& db, std::uint32_t character_id,
                                              std::span<const std::uint16_t> quest_ids,
                                              std::int32_t price);
// State 1, data 0 and the paid flag cleared; the completion time stays.
void reset_quest(const Db& db, std::uint32_t character_id,
                 std::span<const std::uint16_t> quest_ids);
// Completed quests whose reward was not paid.
std::vector<std::uint16_t> unrewarded_quests(const Db& db, std::uint32_t character_id);
// Records a completion and pays the reward once: a quest whose reward was paid is never
// paid again until reset_quest. The totals when a reward was paid.
std::optional<Totals> complete_quest(const Db& db, std::uint32_t character_id,
                                     std::uint32_t horse_id, std::uint16_t quest_id,
                                     std::uint8_t data, const std::optional<QuestReward>& reward,
                                     std::int64_t completed_at, const LevelFunction& level);
// Pays a completed, unpaid quest and marks it paid (also when there is no reward).
std::optional<Totals> pay_quest_reward(const Db& db, std::uint32_t character_id,
                                       std::uint32_t horse_id, std::uint16_t quest_id,
                                       const std::optional<QuestReward>& reward,
                                       const LevelFunction& level);
// Ascending by faction id.
std::vector<FactionRow> load_factions(const Db& db, std::uint32_t character_id);
// min(max(old + delta, floor), 6001), old 0 for a new row; the stored reputation.
std::uint32_t add_reputation(const Db& db, std::uint32_t character_id, std::uint32_t faction_id,
                             std::uint32_t delta, std::uint32_t floor);

// Building blocks on an open connection or transaction.
std::uint32_t add_reputation_row(sqlite::Connection& connection, std::uint32_t character_id,
                                 std::uint32_t faction_id, std::uint32_t delta,
                                 std::uint32_t floor);
// Pays a reward to the rider and the horse (both must exist) at `now` (unix seconds).
Totals apply_rewards(sqlite::Connection& connection, std::uint32_t character_id,
                     std::uint32_t horse_id, const QuestReward& reward, const LevelFunction& level,
                     std::int64_t now);

}  // namespace hollimar::db
