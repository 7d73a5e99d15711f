/*
 * Carries out what riders do with their horses: buying, selling, listing the ones in the stalls,
 * switching the ridden one, and sending one to Horse Island or fetching it back. The handlers that
 * do so first look up the rider and leave quietly when the session has none. Each then makes one
 * store call through db::attempt, and only when that succeeds are the wallet, the active horse or
 * the other riders' view updated, from the values the store returned. A refused purchase is
 * answered with a message; for the other changes a refusal or failure is only logged.
 */
#include "server/world/rules/stable.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <expected>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/text.hpp"
#include "proto/message_ids.hpp"
#include "server/db/stable.hpp"
#include "server/world/records.hpp"
#include "server/world/rules/horses.hpp"
#include "server/world/rules/inventory.hpp"

namespace hollimar::stable {

namespace {

std::string_view why(db::StableRefusal refusal) { return db::to_string(refusal); }

// The name of a catalog item; the empty text for an item the catalog lacks.
std::string item_name(const World& world, std::uint32_t item) {
  const catalog::CatalogItem* found = world.catalog.item(item);
  return found ? found->name : std::string();
}

// A purchase that passed the catalog and level checks, stored; the refusal text otherwise.
std::expected<db::PaidHorse, std::string> store_purchase(World& world, SessionId sid,
                                                         std::uint32_t rider_id,
                                                         const db::NewHorse& horse,
                                                         std::int32_t price) {
  const auto stored = db::attempt([&] { return db::buy_horse(world.db, rider_id, horse, price); });
  // Two results are nested here: the outer one fails when the store could not do its work, the
  // inner one when it declined the purchase. The outer has to be checked first, as there is no
  // inner result to read after a failure.
  if (!stored) {
    stable_log().warn(fmt::format("saving the horse purchase failed: {}", stored.error()),
                      {{"sid", sid}});
    return std::unexpected("database error");
  }
  if (stored->has_value()) return std::move(**stored);
  // These texts end up in the log line of buy_horse_refused and are not sent, so their wording can
  // change without touching the client.
  switch (stored->error()) {
    case db::StableRefusal::Full:
      return std::unexpected("ten horses at home already");
    case db::StableRefusal::Funds:
      return std::unexpected("not enough star coins");
    default:
      return std::unexpected(std::string(why(stored->error())));
  }
}

// The store's answer to an operation on one of the rider's horses: its value, or none once
// the failure ("{failed}: {error}") or the refusal (`declined`, with the horse and why) is
// logged.
template <typename Call>
auto settled(SessionId sid, std::uint32_t horse, std::string_view failed, std::string_view declined,
             Call&& call) -> std::optional<typename std::invoke_result_t<Call>::value_type> {
  // The call returns its value or a StableRefusal, and attempt wraps that in a second result whose
  // error is the failure text, hence two checks in this order. Callers see one empty optional for
  // both cases and need only stop.
  auto result = db::attempt(std::forward<Call>(call));
  if (!result) {
    stable_log().warn(fmt::format("{}: {}", failed, result.error()), {{"sid", sid}});
    return std::nullopt;
  }
  if (!result->has_value()) {
    // A client can cause refusals as often as it sends requests, so this record goes through the
    // limited log, unlike the store failure above.
    stable_log().limited().warn(declined,
                                {{"sid", sid}, {"horse", horse}, {"why", why(result->error())}});
    return std::nullopt;
  }
  return std::move(**result);
}

}  // namespace

const log::Target& stable_log() {
  static const log::Target target("hollimar_server::stable");
  return target;
}

// A fixed pose for records of horses that are not being ridden; the ridden horse gets a real one
// in swap_active_horse.
messages::Pose stable_record_pose() { return messages::Pose{{0, 0, 0}, {0, 0, 0, 1}}; }

// The `true` asks for the owner's form of the record; swap_active_horse passes false for the
// copies that go to other riders.
messages::HorseRecord own_horse_record(const World& world, const db::HorseRow& horse) {
  return world::build_horse_record(horse, world.config, true, stable_record_pose(),
                                   world.clock->today());
}

// Trimming comes last because cutting to the limit or dropping control characters can leave a
// space at either end. Parts made only of spaces give an empty name, which handle_buy_horse
// refuses.
std::string bought_horse_name(std::string_view first, std::string_view second) {
  const std::string cleaned =
      text::strip_controls(messages::join_name(first, second), HORSE_NAME_LIMIT);
  return std::string(text::trim(cleaned));
}

// The reason goes to the log alone: the client receives the same empty refusal whatever the cause.
void buy_horse_refused(std::string_view rider, SessionId sid, std::uint32_t type_id, World& world,
                       std::string_view reason) {
  stable_log().info(
      fmt::format("{} could not buy a horse: {}", text::escape(rider), text::escape(reason)),
      {{"sid", sid}, {"type_id", type_id}});
  world.send(sid, messages::HorsePurchaseRefused{});
}

void handle_buy_horse(World& world, SessionId sid, const messages::HorsePurchase& purchase) {
  const auto rider = world::player_name(world, sid);
  if (!rider) return;
  const auto& [rider_id, full_name] = *rider;
  // Returns nothing, so each check below can log, answer and leave the handler in a single return
  // statement.
  const auto refused = [&](std::string_view reason) {
    buy_horse_refused(full_name, sid, purchase.type_id, world, reason);
  };

  const catalog::HorseType* type = world.catalog.horse_type(purchase.type_id);
  if (!type) return refused("horse type not in the client's horse catalog");
  // player_name has already found this session's rider, so the pointer is not checked again.
  const std::uint32_t xp = world.player(sid)->character.xp;
  // The level is worked out from the rider's experience rather than read from character.level. A
  // rider exactly at the required level may buy.
  if (world::level_for_xp(world.config, xp, world::LevelOf::rider).level < type->rider_level) {
    return refused("rider level too low");
  }
  db::NewHorse horse;
  horse.name = bought_horse_name(purchase.first_part, purchase.second_part);
  if (horse.name.empty()) return refused("the horse has no name");
  horse.type_id = purchase.type_id;
  // The type lists its looks as item ids, while the new horse takes their names. An id the catalog
  // lacks gives an empty name and does not stop the purchase.
  horse.look.body = item_name(world, type->look_items[0]);
  horse.look.hair = item_name(world, type->look_items[1]);
  // The store takes a signed price. A catalog price of 3,000,000,000 is held at 2,147,483,647; a
  // bare cast would make it -1,294,967,296, a negative price.
  const auto price = static_cast<std::int32_t>(
      std::min<std::uint32_t>(type->star_coin_price, std::numeric_limits<std::int32_t>::max()));

  auto paid = store_purchase(world, sid, rider_id, horse, price);
  if (!paid) return refused(paid.error());
  const db::HorseRow& row = paid->horse;
  stable_log().info(fmt::format("{} bought {} ({})", text::escape(full_name),
                                text::escape(row.name), text::escape(type->name)),
                    {{"sid", sid}, {"horse", row.id}, {"stall", row.stall}, {"star_coins", price}});
  // Wallet 1 holds star coins and wallet 0 the money a sale pays into. The balance is the store's
  // own figure, not a subtraction done here.
  world::set_wallet(world, sid, 1, paid->balance);
  world.send(sid, messages::BoughtHorse{own_horse_record(world, row)});
}

void handle_sell_horse(World& world, SessionId sid, std::uint32_t horse_id) {
  const auto rider = world::player_name(world, sid);
  if (!rider) return;
  const auto& [rider_id, full_name] = *rider;
  // The sale price is the same for every horse. What comes back is the rider's new balance, not
  // the amount paid, so it can go straight into the wallet.
  const auto money =
      settled(sid, horse_id, "saving the horse sale failed", "horse sale declined",
              [&] { return db::sell_horse(world.db, rider_id, horse_id, HORSE_SALE_SHILLINGS); });
  if (!money) return;
  stable_log().info(fmt::format("{} sold a horse", text::escape(full_name)),
                    {{"sid", sid}, {"horse", horse_id}, {"money", *money}});
  world::set_wallet(world, sid, 0, *money);
}

void handle_stable_report(World& world, SessionId sid, std::uint8_t id) {
  const auto rider = world::player_name(world, sid);
  if (!rider) return;
  const auto& [rider_id, full_name] = *rider;
  // Any id other than ISLAND_REPORT counts as the home stable. The answer is sent even when the
  // list is empty, which is also what a failed load gives.
  const bool island = id == messages::client_id::ISLAND_REPORT;
  if (!island) {
    stable_log().info(fmt::format("{} enters the home stable", text::escape(full_name)),
                      {{"sid", sid}});
  }
  std::vector<messages::HorseRecord> records = stable_report(world, sid, rider_id, island);
  if (island) {
    world.send(sid, messages::IslandReport{std::move(records)});
  } else {
    world.send(sid, messages::StableReport{std::move(records)});
  }
}

std::vector<messages::HorseRecord> stable_report(World& world, SessionId sid,
                                                 std::uint32_t rider_id, bool island) {
  const auto stored = db::attempt([&] { return db::load_horses(world.db, rider_id); });
  if (!stored) {
    stable_log().warn(fmt::format("loading the horses failed: {}", stored.error()), {{"sid", sid}});
    return {};
  }
  // Read once, so that all horses in the report are rolled over and recorded for the same day even
  // if midnight passes during the loop.
  const std::int64_t today = world.clock->today();
  std::vector<messages::HorseRecord> records;
  for (const db::HorseRow& row : *stored) {
    // The ridden horse appears in neither report. Of the others, one with at_island set is listed
    // only for the island, and one without it only for home.
    if (row.is_main || row.at_island != island) continue;
    // When the rollover returns no row, the record is built from the row as loaded.
    const std::optional<db::HorseRow> rolled = horses::roll_over_care(world, sid, row, today);
    records.push_back(world::build_horse_record(rolled ? *rolled : row, world.config, true,
                                                stable_record_pose(), today));
  }
  return records;
}

void handle_switch_horse(World& world, SessionId sid, const messages::HorseSwitch& change) {
  const auto rider = world::player_name(world, sid);
  if (!rider) return;
  const auto& [rider_id, full_name] = *rider;
  // The formatted text is a temporary that settled sees through a string_view; it lives until the
  // whole call has returned, so settled must not keep the view.
  const auto main =
      settled(sid, change.horse_id, "saving the horse swap failed",
              fmt::format("{} took a horse that is not in her stalls", text::escape(full_name)),
              [&] { return db::switch_main_horse(world.db, rider_id, change.horse_id); });
  if (!main) return;
  const db::HorseRow& row = *main;
  stable_log().info(fmt::format("{} now rides {}", text::escape(full_name), text::escape(row.name)),
                    {{"sid", sid}, {"horse", row.id}});
  // The first pose is not used: the second is where the client puts the new horse.
  swap_active_horse(world, sid, row, change.second);
}

// Expects a switch the store has already accepted: it replaces the player's horse in memory and
// tells the other riders, but makes no store call itself.
void swap_active_horse(World& world, SessionId sid, const db::HorseRow& row,
                       const messages::Pose& pose) {
  world::Player* p = world.player(sid);
  if (!p) return;
  p->horse = row;
  // The horse keeps the pose the client sent, even when the others are shown the rider's movement
  // pose instead.
  p->horse.pose = world::to_stored_pose(pose);
  // Once the rider has moved, the others see the new horse where the rider is.
  const messages::Pose shown = p->movement ? p->movement->pose : pose;
  const messages::OtherRidersHorse record{
      world::build_horse_record(p->horse, world.config, false, shown, world.clock->today())};
  // The others' copies are the rider's to pay for, as her chat is: the message table asked her
  // relay budget before the switch was read or saved, and they are relayed traffic, which a
  // session behind with its acknowledgements is left without. Nothing else tells it of the new
  // horse, so it gets the newest one it missed once it has caught up.
  const stream::Bytes body = messages::encode(record);
  // Unlike the take() that chat goes through, this charge cannot hold the message back, since the
  // switch is already saved. The body is charged once, however many riders receive it.
  p->relay_budget.spend(world.clock->now(), body.size());
  world.relay_state_to_all(sid, world::other_in_world_sessions(world, sid),
                           messages::OtherRidersHorse::ID, body);
  // Published after the player's horse is replaced, so a roster built from the player finds the
  // new one.
  world::publish_roster(world);
}

// Only leaves a record: no rider is looked up, no state changes and nothing is answered.
void handle_stable_notice(World& world, SessionId sid, std::uint8_t id) {
  (void)world;
  stable_log().limited().debug("stable report", {{"sid", sid}, {"opcode", world::opcode_text(id)}});
}

void handle_island_transport(World& world, SessionId sid, const messages::IslandTransport& move) {
  const auto rider = world::player_name(world, sid);
  if (!rider) return;
  const auto& [rider_id, full_name] = *rider;
  // Only the two island tickets are looked up. Without this test the client could name any cheap
  // catalog item and have the transport charged at that item's price.
  const catalog::CatalogItem* ticket =
      (move.ticket == ISLAND_TICKET_A || move.ticket == ISLAND_TICKET_B)
          ? world.catalog.item(move.ticket)
          : nullptr;
  // Index 0 is the price in money, index 1 the price in star coins.
  const float catalog_price = ticket ? ticket->price[move.star_coins ? 1 : 0] : 0.0f;
  // One test covers a wrong ticket, a ticket missing from the catalog and one without a price in
  // the chosen currency. Written as a negation it also catches NaN, which `catalog_price <= 0`
  // would let through.
  if (!(catalog_price > 0)) {
    stable_log().limited().warn(
        "Horse Island ticket unknown; transport declined",
        {{"sid", sid}, {"ticket", move.ticket}, {"star_coins", move.star_coins}});
    return;
  }
  const std::int32_t price = inventory::whole_coins(catalog_price);
  const db::Currency currency = move.star_coins ? db::Currency::star_money : db::Currency::money;
  const auto sent = settled(
      sid, move.horse_id, "saving the island transport failed", "Horse Island transport declined",
      [&] { return db::send_horse_to_island(world.db, rider_id, move.horse_id, currency, price); });
  if (!sent) return;
  const db::PaidHorse& paid = *sent;
  stable_log().info(
      fmt::format("{} sent {} to Horse Island", text::escape(full_name),
                  text::escape(paid.horse.name)),
      {{"sid", sid}, {"horse", paid.horse.id}, {"price", price}, {"star_coins", move.star_coins}});
  // The currency's numeric value is used as the wallet index, so the enumerators must keep
  // matching the 0 and 1 passed for sales and purchases.
  world::set_wallet(world, sid, static_cast<std::uint32_t>(currency), paid.balance);
  world.send(sid, messages::HorseToIsland{own_horse_record(world, paid.horse)});
}

// The way home has no ticket and no price, so the store returns just the horse and the wallet is
// left alone.
void handle_island_fetch(World& world, SessionId sid, std::uint32_t horse_id) {
  const auto rider = world::player_name(world, sid);
  if (!rider) return;
  const auto& [rider_id, full_name] = *rider;
  const auto fetched = settled(sid, horse_id, "saving the island transport failed",
                               "fetching a horse from Horse Island declined", [&] {
                                 return db::fetch_horse_from_island(world.db, rider_id, horse_id);
                               });
  if (!fetched) return;
  const db::HorseRow& row = *fetched;
  stable_log().info(fmt::format("{} brought {} home from Horse Island", text::escape(full_name),
                                text::escape(row.name)),
                    {{"sid", sid}, {"horse", row.id}, {"stall", row.stall}});
  world.send(sid, messages::HorseFromIsland{own_horse_record(world, row)});
}

}  // namespace hollimar::stable
