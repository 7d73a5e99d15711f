// The rider's inventory as the game client reports it: each item action (message 45) becomes
// at most one stored slot change, purchases and sales settle against the stored balances, and
// what the rider and her horses wear is kept as catalog item names in their looks (message 78
// changes the face, hair and eyes). The client owns its item slots; the server stores what it
// reports, within the widths of a stored change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/log.hpp"
#include "proto/client_messages.hpp"
#include "proto/stream.hpp"
#include "server/db/inventory.hpp"
#include "server/db/json_records.hpp"
#include "server/db/stable.hpp"
#include "server/gamedata/catalog.hpp"
#include "server/world/world.hpp"

namespace hollimar::inventory {

// Message 45: reply 46, then the action; an action that ended early comes back as its
// Truncated (reply 46 has gone out all the same).
std::optional<stream::Truncated> handle_item_action(world::World& world, world::SessionId sid,
                                                    const messages::ItemActionBody& body);
// Message 78. A short body is answered with reply 79 all the same and comes back as its
// Truncated.
std::optional<stream::Truncated> handle_look_change(world::World& world, world::SessionId sid,
                                                    std::span<const std::uint8_t> payload);

// Puts on or takes off a worn piece (an equip action): the look follows the piece's kind, or a
// saddle bag slot of a horse; the change puts the piece taken off (if any) where the new one was.
std::optional<db::InventoryChange> equip_item(world::World& world, world::SessionId sid,
                                              std::uint32_t item, std::uint32_t container,
                                              std::uint32_t slot,
                                              const messages::ItemActionTarget& target);
// Writes one look slot (item 0 empties it) of the rider, her active horse, or one of her
// stable horses, and stores the look. A slot that names no field changes nothing.
void update_look(world::World& world, world::SessionId sid, bool on_horse, std::uint32_t look_slot,
                 std::uint32_t item, std::optional<std::uint32_t> horse_id);
// Adds a signed amount to a stored balance and mirrors the stored result in the world; the
// stored balance, or none when the change was 0 or could not be stored.
std::optional<std::int32_t> save_balance(world::World& world, world::SessionId sid,
                                         std::uint32_t rider_id, db::Currency currency,
                                         std::int32_t change);

// Where a piece is worn: a look slot of the rider or of a horse.
struct Wear {
  bool horse = false;
  std::uint32_t slot = 0;
  bool operator==(const Wear&) const = default;
};
// "Player(5)", "Horse(12)".
std::string debug_text(const Wear& wear);
// Where an item of a catalog kind is worn; none when the kind is not wearable.
std::optional<Wear> wear_of_kind(std::uint32_t kind);
using PlayerLookSlot = std::string db::PlayerLook::*;
using HorseLookSlot = std::string db::HorseLook::*;
// The look field of a slot; nullptr for a rider slot above 8 or a horse slot above 12.
PlayerLookSlot player_look_field(std::uint32_t slot);
HorseLookSlot horse_look_field(std::uint32_t slot);

// Whole coins of a catalog price: halves away from zero, saturated to i32, NaN as 0.
std::int32_t whole_coins(double price);
// count × price in double precision, rounded like whole_coins, saturated to i64.
std::int64_t purchase_cost(std::uint32_t count, float price);
// Shillings paid for `count` of a sold item: 0.1 of its shilling price per piece, or 5 star
// coins' worth per star coin when it has no shilling price; per-piece value and product in
// single precision (as the client reckons them), floored, within 0 and the i32 range.
std::int32_t sale_value(std::uint32_t count, const catalog::CatalogItem& item);

// Star coins a paid look change (message 78) costs.
inline constexpr std::int32_t LOOK_CHANGE_STAR_COINS = 329;

const log::Target& inventory_log();

}  // namespace hollimar::inventory
