// The message table's rows: each client message id the world handles, ignores or logs, with
// its guard, the log group of a body that ends early, its body's decoder and its rule's
// handler; and the game's rules as the world core calls them.
#include <array>
#include <cstddef>

#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"
#include "server/world/rules/admin.hpp"
#include "server/world/rules/horses.hpp"
#include "server/world/rules/inventory.hpp"
#include "server/world/rules/progress.hpp"
#include "server/world/rules/quests.hpp"
#include "server/world/rules/races.hpp"
#include "server/world/rules/rules.hpp"
#include "server/world/rules/social.hpp"
#include "server/world/rules/stable.hpp"

namespace hollimar::world {

namespace {

namespace id = messages::client_id;
using messages::decode_u32;
using messages::decode_u32s;

// A row for a report that is accepted and dropped. It needs no rider and has no log group, because
// its body is not decoded and so cannot end early.
constexpr DispatchRow ignored(std::uint8_t message_id) {
  return {message_id, Guard::none, std::nullopt, ignore_client_report};
}

// Each row reads id, guard, log group, handler. decoded pairs a body decoder with the rule that
// takes its result, reads_body hands over the raw payload, and body_unread is for rules that need
// only the session, so those rows have no log group. Guard::rider suits rules that act on a
// spawned rider, while login has to be open to sessions without one. A new row goes at its id's
// place in ascending order, or the build stops at the assertion below.
constexpr DispatchRow ROWS[] = {
    {id::LOGIN, Guard::none, malformed::LOGIN, decoded<messages::decode_login, login>},
    relayed({id::CHAT, Guard::rider, malformed::SOCIAL,
             decoded<messages::decode_chat, social::handle_chat>}),
    relayed({id::RELAY_VALUES, Guard::rider, malformed::SOCIAL,
             decoded<decode_u32s<2>, social::handle_relay_values>}),
    {id::MOVEMENT, Guard::decode_first, malformed::MOVEMENT,
     decoded<messages::decode_movement, social::handle_movement>},
    {id::QUEST_STATE, Guard::rider, malformed::QUEST,
     decoded<decode_u32s<4>, quests::handle_quest_state>},
    {id::QUEST_LOCKS_BOUGHT, Guard::rider, malformed::QUEST,
     decoded<messages::decode_quest_list, quests::handle_unlock_quests>},
    {id::ITEM_ACTION, Guard::rider, malformed::INVENTORY,
     decoded<messages::decode_item_action_body, inventory::handle_item_action>},
    {id::VET_VISIT, Guard::rider, std::nullopt, body_unread<horses::handle_vet>},
    {id::HORSE_TRAINING, Guard::rider, std::nullopt, body_unread<horses::handle_training>},
    {id::CARE_TASK, Guard::rider, malformed::HORSE_CARE,
     decoded<messages::decode_care_task, horses::handle_care_task>},
    {id::CARE_VALUES, Guard::rider, malformed::HORSE_CARE,
     decoded<messages::decode_care_report, horses::handle_care_values>},
    {id::ACHIEVEMENT_PROGRESS, Guard::rider, malformed::PROGRESS,
     decoded<decode_u32s<2>, progress::handle_achievement>},
    {id::FACTION_REPUTATION, Guard::rider, malformed::QUEST,
     decoded<decode_u32s<2>, quests::handle_reputation>},
    {id::FACTION_LEVEL_BOUGHT, Guard::rider, malformed::QUEST,
     decoded<decode_u32, quests::handle_faction_level>},
    {id::LOCATION_VISITED, Guard::rider, malformed::PROGRESS,
     decoded<decode_u32s<2>, progress::handle_location_visited>},
    {id::LOCATION_STARS, Guard::rider, malformed::PROGRESS,
     decoded<decode_u32s<2>, progress::handle_location_stars>},
    {id::TRANSPORT, Guard::rider, malformed::PROGRESS,
     decoded<decode_u32s<3>, progress::handle_transport>},
    {id::LOOK_CHANGE, Guard::rider, malformed::INVENTORY,
     reads_body<inventory::handle_look_change>},
    {id::RACE_FINISHED, Guard::rider, malformed::RACE,
     decoded<messages::decode_race_finished, races::handle_race_finished>},
    {id::HIGHSCORE_LIST, Guard::rider, malformed::RACE,
     decoded<messages::decode_highscore_request, races::handle_highscore_list>},
    ignored(id::REPORT_89),
    {id::HOME_LOCATION, Guard::rider, malformed::PROGRESS,
     decoded<decode_u32, progress::handle_home_location>},
    relayed({id::ACTOR_SYNC_A, Guard::rider, malformed::SOCIAL,
             decoded<messages::decode_actor_sync, social::handle_actor_sync>}),
    relayed({id::ACTOR_SYNC_B, Guard::rider, malformed::SOCIAL,
             decoded<messages::decode_actor_sync, social::handle_actor_sync>}),
    ignored(id::REPORT_154),
    ignored(id::REPORT_156),
    ignored(id::REPORT_157),
    ignored(id::REPORT_158),
    ignored(id::REPORT_159),
    {id::BUY_HORSE, Guard::rider, malformed::STABLE,
     decoded<messages::decode_horse_purchase, stable::handle_buy_horse>},
    {id::SELL_HORSE, Guard::rider, malformed::STABLE,
     decoded<decode_u32, stable::handle_sell_horse>},
    {id::HOME_STABLE_REPORT, Guard::rider, std::nullopt, body_unread<stable::handle_stable_report>},
    relayed({id::SWITCH_HORSE, Guard::rider, malformed::STABLE,
             decoded<messages::decode_horse_switch, stable::handle_switch_horse>},
            Spend::horse_switch),
    {id::STABLE_NOTICE_A, Guard::rider, std::nullopt, body_unread<stable::handle_stable_notice>},
    {id::STABLE_NOTICE_B, Guard::rider, std::nullopt, body_unread<stable::handle_stable_notice>},
    {id::STABLE_CARE_HELP, Guard::decode_first, malformed::STABLE_CARE,
     decoded<decode_u32, horses::handle_stable_care_help>},
    {id::DIAGNOSTIC, Guard::none, std::nullopt, log_client_diagnostic},
    ignored(id::REPORT_173),
    {id::ISLAND_REPORT, Guard::rider, std::nullopt, body_unread<stable::handle_stable_report>},
    {id::ISLAND_TRANSPORT, Guard::rider, malformed::STABLE,
     decoded<messages::decode_island_transport, stable::handle_island_transport>},
    {id::ISLAND_FETCH, Guard::rider, malformed::STABLE,
     decoded<decode_u32, stable::handle_island_fetch>},
    {id::STAR_COIN_BALANCE, Guard::rider, std::nullopt,
     body_unread<progress::handle_star_coin_balance>},
};

// Comparing neighbours is enough: if each id is greater than the one before it, the whole table is
// sorted and no id occurs twice. An empty table passes.
constexpr bool ascending_from_first_game_message(std::span<const DispatchRow> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Ids below the first game message do not belong in this table.
    if (rows[i].id < messages::FIRST_GAME_MESSAGE) return false;
    // The test on i comes first so that the first row is not compared with one before it. Using >=
    // also rejects equal ids, so two rows for 58 would fail.
    if (i > 0 && rows[i - 1].id >= rows[i].id) return false;
  }
  return true;
}
// Checked while compiling. Without it a repeated id would go unnoticed, as row_index would keep
// the later row and the earlier one could never be reached.
static_assert(ascending_from_first_game_message(ROWS),
              "rows are game message ids, each once, in ascending order");

// Row position by id, -1 for none: one lookup per message.
constexpr std::array<std::int16_t, 256> row_index() {
  std::array<std::int16_t, 256> index{};
  // The array starts as zeros, and 0 is the position of the login row; without this fill every id
  // that has no row would be dispatched as a login.
  index.fill(-1);
  for (std::size_t i = 0; i < std::size(ROWS); ++i) {
    // A row's id is used as the index, and the array has 256 entries, one for each value a byte
    // can take.
    index[ROWS[i].id] = static_cast<std::int16_t>(i);
  }
  return index;
}
// Built at compile time from ROWS, so it follows any change to the table without a separate edit
// and costs nothing at startup.
constexpr std::array<std::int16_t, 256> ROW_INDEX = row_index();

}  // namespace

// The span points at static storage and stays valid for the whole run.
std::span<const DispatchRow> dispatch_table() { return ROWS; }

// An id of one byte always lies within the index, so no range check is needed. The caller has to
// handle nullptr, which means the id has no row.
const DispatchRow* dispatch_row(std::uint8_t message_id) {
  const std::int16_t at = ROW_INDEX[message_id];
  // The sign is tested before the cast, because -1 as an unsigned position would lie far outside
  // the table.
  return at < 0 ? nullptr : &ROWS[static_cast<std::size_t>(at)];
}

// Hands the world core its rules as functions, so the core can look up messages, spawn riders,
// change the day and run host actions through this one value. The entries are given by position,
// so their order must match the fields of Rules.
Rules game_rules() {
  return Rules{dispatch_row, spawn, horses::roll_over_day, admin::run_host_action};
}

}  // namespace hollimar::world
