// The world's single entry for game messages: finds the id's row in the message table,
// applies its guard, runs its handler and logs a body that ends early in the row's group;
// an id without a row is logged as unhandled.
#include "server/world/dispatch.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"
#include "server/world/rules/horses.hpp"
#include "server/world/rules/inventory.hpp"
#include "server/world/rules/progress.hpp"
#include "server/world/rules/quests.hpp"
#include "server/world/rules/races.hpp"
#include "server/world/rules/social.hpp"
#include "server/world/rules/stable.hpp"

namespace hollimar::world {

namespace {

namespace id = messages::client_id;

bool spawned(const World& world, SessionId sid) {
  const Player* p = world.player(sid);
  return p && p->in_world;
}

void log_malformed(const MalformedLog& group, SessionId sid, std::uint8_t message_id,
                   const stream::Truncated& t) {
  const std::string message =
      fmt::format("malformed {} message: {}", group.what, stream::describe_truncated(t));
  if (group.opcode) {
    world_log().log(group.level, message, {{"sid", sid}, {"opcode", opcode_text(message_id)}});
  } else {
    world_log().log(group.level, message, {{"sid", sid}});
  }
}

// A row handler made of a decoder and a handler of its record.
template <auto Decode, auto Handle>
std::optional<stream::Truncated> decoded(const Message& m) {
  auto record = Decode(m.payload);
  if (!record) return record.error();
  Handle(m, *record);
  return std::nullopt;
}

// ---- handlers of decoded records ----

void on_login(const Message& m, const messages::Login& record) {
  login(m.world, m.sid, record, m.received);
}

void on_chat(const Message& m, const messages::Chat& chat) {
  social::handle_chat(m.world, m.sid, chat);
}

void on_relay_values(const Message& m, const messages::RelayValues& values) {
  social::handle_relay_values(m.world, m.sid, values);
}

void on_movement(const Message& m, const messages::EntityState& state) {
  handle_movement(m.world, m.sid, state);
}

void on_race_finished(const Message& m, const messages::RaceFinished& race) {
  races::handle_race_finished(m.world, m.sid, race);
}

void on_highscore_list(const Message& m, const messages::HighscoreRequest& request) {
  races::handle_highscore_list(m.world, m.sid, request);
}

void on_actor_sync(const Message& m, const messages::ActorSync& sync) {
  social::handle_actor_sync(m.world, m.sid, m.id, sync);
}

void on_quest_state(const Message& m, const messages::U32s<4>& report) {
  quests::handle_quest_state(m.world, m.sid, report);
}

void on_unlock_quests(const Message& m, const std::vector<std::uint32_t>& quest_ids) {
  quests::handle_unlock_quests(m.world, m.sid, quest_ids);
}

void on_achievement(const Message& m, const messages::U32s<2>& report) {
  progress::handle_achievement(m.world, m.sid, report);
}

void on_reputation(const Message& m, const messages::U32s<2>& report) {
  quests::handle_reputation(m.world, m.sid, report);
}

void on_faction_level(const Message& m, const messages::U32s<1>& report) {
  quests::handle_faction_level(m.world, m.sid, report);
}

void on_location_visited(const Message& m, const messages::U32s<2>& report) {
  progress::handle_location_visited(m.world, m.sid, report);
}

void on_location_stars(const Message& m, const messages::U32s<2>& report) {
  progress::handle_location_stars(m.world, m.sid, report);
}

void on_transport(const Message& m, const messages::U32s<3>& report) {
  progress::handle_transport(m.world, m.sid, report);
}

void on_home_location(const Message& m, const messages::U32s<1>& report) {
  progress::handle_home_location(m.world, m.sid, report);
}

void on_care_task(const Message& m, const messages::CareTask& task) {
  horses::handle_care_task(m.world, m.sid, task);
}

void on_care_values(const Message& m, const messages::CareReport& report) {
  horses::handle_care_values(m.world, m.sid, report);
}

// Messages 54, 56 and 178 read nothing of their bodies.
std::optional<stream::Truncated> on_vet(const Message& m) {
  horses::handle_vet(m.world, m.sid);
  return std::nullopt;
}

std::optional<stream::Truncated> on_training(const Message& m) {
  horses::handle_training(m.world, m.sid);
  return std::nullopt;
}

std::optional<stream::Truncated> on_star_coin_balance(const Message& m) {
  progress::handle_star_coin_balance(m.world, m.sid);
  return std::nullopt;
}

void on_buy_horse(const Message& m, const messages::HorsePurchase& purchase) {
  stable::handle_buy_horse(m.world, m.sid, purchase);
}

void on_sell_horse(const Message& m, const messages::U32s<1>& horse) {
  stable::handle_sell_horse(m.world, m.sid, horse[0]);
}

void on_switch_horse(const Message& m, const messages::HorseSwitch& change) {
  stable::handle_switch_horse(m.world, m.sid, change);
}

void on_island_transport(const Message& m, const messages::IslandTransport& move) {
  stable::handle_island_transport(m.world, m.sid, move);
}

void on_island_fetch(const Message& m, const messages::U32s<1>& horse) {
  stable::handle_island_fetch(m.world, m.sid, horse[0]);
}

// Messages 163 and 174 read nothing of their body.
std::optional<stream::Truncated> on_stable_report(const Message& m) {
  stable::handle_stable_report(m.world, m.sid, m.id);
  return std::nullopt;
}

void on_stable_care_help(const Message& m, const messages::U32s<1>& days) {
  horses::handle_stable_care_help(m.world, m.sid, days[0]);
}

// Messages 166 and 167 read nothing of their body.
std::optional<stream::Truncated> on_stable_notice(const Message& m) {
  stable::handle_stable_notice(m.world, m.sid, m.id);
  return std::nullopt;
}

void on_diagnostic(const Message& m, const messages::Diagnostic& d) {
  world_log().debug("client diagnostic", {{"sid", m.sid}, {"report", d.report}});
}

// ---- handlers of raw bodies ----

std::optional<stream::Truncated> on_item_action(const Message& m) {
  return inventory::handle_item_action(m.world, m.sid, m.payload);
}

std::optional<stream::Truncated> on_look_change(const Message& m) {
  return inventory::handle_look_change(m.world, m.sid, m.payload);
}

// ---- the table ----

constexpr DispatchRow ignored(std::uint8_t message_id) {
  return {message_id, Guard::none, std::nullopt, ignore_client_report};
}

constexpr DispatchRow ROWS[] = {
    {id::LOGIN, Guard::none, malformed::LOGIN, decoded<messages::decode_login, on_login>},
    {id::CHAT, Guard::rider, malformed::SOCIAL, decoded<messages::decode_chat, on_chat>},
    {id::RELAY_VALUES, Guard::rider, malformed::SOCIAL,
     decoded<messages::decode_u32s<2>, on_relay_values>},
    {id::MOVEMENT, Guard::decode_first, malformed::MOVEMENT,
     decoded<messages::decode_movement, on_movement>},
    {id::QUEST_STATE, Guard::rider, malformed::QUEST,
     decoded<messages::decode_u32s<4>, on_quest_state>},
    {id::QUEST_LOCKS_BOUGHT, Guard::rider, malformed::QUEST,
     decoded<messages::decode_quest_list, on_unlock_quests>},
    {id::ITEM_ACTION, Guard::rider, malformed::INVENTORY, on_item_action},
    {id::VET_VISIT, Guard::rider, std::nullopt, on_vet},
    {id::HORSE_TRAINING, Guard::rider, std::nullopt, on_training},
    {id::CARE_TASK, Guard::rider, malformed::HORSE_CARE,
     decoded<messages::decode_care_task, on_care_task>},
    {id::CARE_VALUES, Guard::rider, malformed::HORSE_CARE,
     decoded<messages::decode_care_report, on_care_values>},
    {id::ACHIEVEMENT_PROGRESS, Guard::rider, malformed::PROGRESS,
     decoded<messages::decode_u32s<2>, on_achievement>},
    {id::FACTION_REPUTATION, Guard::rider, malformed::QUEST,
     decoded<messages::decode_u32s<2>, on_reputation>},
    {id::FACTION_LEVEL_BOUGHT, Guard::rider, malformed::QUEST,
     decoded<messages::decode_u32s<1>, on_faction_level>},
    {id::LOCATION_VISITED, Guard::rider, malformed::PROGRESS,
     decoded<messages::decode_u32s<2>, on_location_visited>},
    {id::LOCATION_STARS, Guard::rider, malformed::PROGRESS,
     decoded<messages::decode_u32s<2>, on_location_stars>},
    {id::TRANSPORT, Guard::rider, malformed::PROGRESS,
     decoded<messages::decode_u32s<3>, on_transport>},
    {id::LOOK_CHANGE, Guard::rider, malformed::INVENTORY, on_look_change},
    {id::RACE_FINISHED, Guard::rider, malformed::RACE,
     decoded<messages::decode_race_finished, on_race_finished>},
    {id::HIGHSCORE_LIST, Guard::rider, malformed::RACE,
     decoded<messages::decode_highscore_request, on_highscore_list>},
    ignored(id::REPORT_89),
    {id::HOME_LOCATION, Guard::rider, malformed::PROGRESS,
     decoded<messages::decode_u32s<1>, on_home_location>},
    {id::ACTOR_SYNC_A, Guard::rider, malformed::SOCIAL,
     decoded<messages::decode_actor_sync, on_actor_sync>},
    {id::ACTOR_SYNC_B, Guard::rider, malformed::SOCIAL,
     decoded<messages::decode_actor_sync, on_actor_sync>},
    ignored(id::REPORT_154),
    ignored(id::REPORT_156),
    ignored(id::REPORT_157),
    ignored(id::REPORT_158),
    ignored(id::REPORT_159),
    {id::BUY_HORSE, Guard::rider, malformed::STABLE,
     decoded<messages::decode_horse_purchase, on_buy_horse>},
    {id::SELL_HORSE, Guard::rider, malformed::STABLE,
     decoded<messages::decode_u32s<1>, on_sell_horse>},
    {id::HOME_STABLE_REPORT, Guard::rider, std::nullopt, on_stable_report},
    {id::SWITCH_HORSE, Guard::rider, malformed::STABLE,
     decoded<messages::decode_horse_switch, on_switch_horse>},
    {id::STABLE_NOTICE_A, Guard::rider, std::nullopt, on_stable_notice},
    {id::STABLE_NOTICE_B, Guard::rider, std::nullopt, on_stable_notice},
    {id::STABLE_CARE_HELP, Guard::decode_first, malformed::STABLE_CARE,
     decoded<messages::decode_u32s<1>, on_stable_care_help>},
    {id::DIAGNOSTIC, Guard::none, std::nullopt,
     decoded<messages::decode_diagnostic, on_diagnostic>},
    ignored(id::REPORT_173),
    {id::ISLAND_REPORT, Guard::rider, std::nullopt, on_stable_report},
    {id::ISLAND_TRANSPORT, Guard::rider, malformed::STABLE,
     decoded<messages::decode_island_transport, on_island_transport>},
    {id::ISLAND_FETCH, Guard::rider, malformed::STABLE,
     decoded<messages::decode_u32s<1>, on_island_fetch>},
    {id::STAR_COIN_BALANCE, Guard::rider, std::nullopt, on_star_coin_balance},
};

constexpr bool ascending_from_first_game_message(std::span<const DispatchRow> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].id < messages::FIRST_GAME_MESSAGE) return false;
    if (i > 0 && rows[i - 1].id >= rows[i].id) return false;
  }
  return true;
}
static_assert(ascending_from_first_game_message(ROWS),
              "rows are game message ids, each once, in ascending order");

// Row position by id, -1 for none: one lookup per message.
constexpr std::array<std::int16_t, 256> row_index() {
  std::array<std::int16_t, 256> index{};
  index.fill(-1);
  for (std::size_t i = 0; i < std::size(ROWS); ++i) {
    index[ROWS[i].id] = static_cast<std::int16_t>(i);
  }
  return index;
}
constexpr std::array<std::int16_t, 256> ROW_INDEX = row_index();

}  // namespace

std::span<const DispatchRow> dispatch_table() { return ROWS; }

const DispatchRow* dispatch_row(std::uint8_t message_id) {
  const std::int16_t at = ROW_INDEX[message_id];
  return at < 0 ? nullptr : &ROWS[static_cast<std::size_t>(at)];
}

std::optional<stream::Truncated> ignore_client_report(const Message& m) {
  world_log().debug("client report ignored", {{"sid", m.sid}, {"opcode", unsigned{m.id}}});
  return std::nullopt;
}

void handle_message(World& world, SessionId sid, std::uint8_t message_id,
                    std::span<const std::uint8_t> payload, Instant received) {
  const DispatchRow* row = dispatch_row(message_id);
  if (!row) {
    world_log().debug("unhandled message",
                      {{"sid", sid}, {"opcode", opcode_text(message_id)}, {"len", payload.size()}});
    return;
  }
  if (row->guard == Guard::rider && !spawned(world, sid)) return;
  const auto truncated = row->handle(Message{world, sid, message_id, payload, received});
  if (truncated && row->malformed) log_malformed(*row->malformed, sid, message_id, *truncated);
}

}  // namespace hollimar::world
