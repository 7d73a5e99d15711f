// Quests and factions: the rider's quest states and the rewards of completed quests, the
// buying-off of quest time locks, the daily reset of repeatable quests and the quest and
// faction lists of the spawn, faction reputation and bought faction levels, and the
// star-coin charge these sales share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "proto/client_messages.hpp"
#include "proto/server_messages.hpp"
#include "server/db/progress.hpp"
#include "server/db/quests.hpp"
#include "server/gamedata/catalog.hpp"
#include "server/gamedata/game_config.hpp"
#include "server/world/world.hpp"

namespace hollimar::quests {

using world::SessionId;
using world::World;

// ---- Handlers of decoded bodies; the dispatcher lets only spawned riders through ----

// Message 41 (quest, state, data, echo): stores the state; a completion pays the catalog's
// reward once and is answered with message 42.
void handle_quest_state(World& world, SessionId sid, const messages::U32s<4>& report);
// Message 43: the quests become available and the price is charged, answered with 44.
void handle_unlock_quests(World& world, SessionId sid, std::span<const std::uint32_t> quest_ids);
// Message 64 (faction, amount): reputation gained, answered with 65.
void handle_reputation(World& world, SessionId sid, const messages::U32s<2>& report);
// Message 67 (faction): the next faction level bought, answered with 68.
void handle_faction_level(World& world, SessionId sid, std::uint32_t faction);

// ---- Rules ----

// Reputation tiers: below 500 0, below 1500 1, below 3000 2, below 6000 3, exactly 6000 4,
// above 6000 5.
std::uint8_t reputation_tier(std::uint32_t reputation);

// The reply record of a paid completion (message 42): the reported values as received, the
// totals with their levels by the settings' tables, and the faction the reward named.
messages::QuestProgress completion_record(const server::GameConfig& config,
                                          const messages::U32s<4>& report,
                                          const db::Totals& totals);

// Charges `price` star coins (0 or less: nothing) and holds the stored balance in the
// session's rider; the balance stops at 0. The balance afterwards; the current one when
// nothing was charged or the charge failed.
std::int32_t save_star_coins(World& world, SessionId sid, std::uint32_t character_id,
                             std::int32_t current, std::int32_t price);

// The spawn's late rewards: completed, unpaid quests that the catalog knows are paid now. A
// quest the catalog does not know stays unpaid until a spawn whose catalog knows it.
void pay_late_rewards(World& world, SessionId sid);
// The spawn's quest list: the stored quests with the repeatable ones completed on an earlier
// local day made available again (listed 255, stored 1).
std::vector<db::QuestListEntry> spawn_quest_list(World& world, SessionId sid);

struct DailyPass {
  std::vector<db::QuestListEntry> list;  // one entry per row, in row order
  std::vector<std::uint16_t> reset;      // quests to store as available again, in row order
};
// The quest list of stored rows at `now` (unix seconds): the time lock of a completed quest
// counts local days since its completion.
DailyPass daily_quest_pass(std::span<const db::QuestRow> rows, const catalog::Catalog& catalog,
                           const server::GameConfig& config, const clock::Clock& clock,
                           std::int64_t now);

// Local calendar days from t0 to t1 (unix seconds) by `clock`'s time zone. When either
// instant has no local date in the years 1 to 9999, (t1 - t0) / 86400 rounded toward zero.
std::int64_t local_days_between(const clock::Clock& clock, std::int64_t t0, std::int64_t t1);

// The faction list of the player record: the stored rows (ascending by faction) of factions
// the catalog knows with ids up to 65535, reputation capped at 65535.
std::vector<db::FactionListEntry> faction_entries(std::span<const db::FactionRow> rows,
                                                  const catalog::Catalog& catalog);

const log::Target& quests_log();

}  // namespace hollimar::quests
