/*
 * Turns what a client reports about its items into stored slot changes, balance changes and looks.
 * handle_item_action works out one optional slot change, lets purchases, sales and try-ons settle
 * their coins, and applies the change last, so a sale can still read what the slot held. Coins go
 * through save_balance, which stores first and then copies the stored result into the world; looks
 * go through update_look, which sets the field on the row and then stores the look. A database
 * failure is logged here and never reaches the client as an error.
 */
#include "server/world/rules/inventory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "proto/message_ids.hpp"
#include "proto/server_messages.hpp"
#include "server/db/characters.hpp"

namespace hollimar::inventory {

namespace {

using messages::ItemAction;
using messages::ItemActionKind;
using messages::ItemActionTarget;
namespace change = db::inventory_change;

// The fields of the rider's look slots 0..8 and of a horse's look slots 0..12.
constexpr std::array<PlayerLookSlot, 9> PLAYER_SLOTS = {
    &db::PlayerLook::hat,   &db::PlayerLook::top,
    &db::PlayerLook::hands, &db::PlayerLook::pants,
    &db::PlayerLook::shoes, &db::PlayerLook::face,
    &db::PlayerLook::hair,  &db::PlayerLook::decoration_head,
    &db::PlayerLook::eyes,
};
// The position in this array is the slot number. wear_of_kind and saddle_bag_slot use these
// numbers, so reordering the entries would write gear into another field: slot 7 must stay the
// left saddle bag, slot 10 the right bag's content and slot 12 the body.
constexpr std::array<HorseLookSlot, 13> HORSE_SLOTS = {
    &db::HorseLook::reins,
    &db::HorseLook::saddle,
    &db::HorseLook::blanket,
    &db::HorseLook::shoes,
    &db::HorseLook::decoration_tail,
    &db::HorseLook::decoration_head,
    &db::HorseLook::leggings,
    &db::HorseLook::saddle_bag_left,
    &db::HorseLook::saddle_bag_left_content,
    &db::HorseLook::saddle_bag_right,
    &db::HorseLook::saddle_bag_right_content,
    &db::HorseLook::hair,
    &db::HorseLook::body,
};

// Look slots 7 to 10 of a horse: the saddle bags and what they hold, which take any item.
bool saddle_bag_slot(std::uint32_t slot) { return slot >= 7 && slot <= 10; }

// The widths of a stored change.
bool fits_slot(std::uint32_t container, std::uint32_t slot) {
  // Both numbers are cast to one byte once this passes. Without the check, container 256 would
  // wrap to 0 and the change would hit a different slot.
  return container < 256 && slot < 256;
}
// Item and count are stored in 16 bits each; 65536 would wrap to 0.
bool fits_item(std::uint32_t item, std::uint32_t count) { return item < 65536 && count < 65536; }

// None when the numbers do not fit, which makes handle_item_action store nothing.
std::optional<db::InventoryChange> clear(std::uint32_t container, std::uint32_t slot) {
  if (!fits_slot(container, slot)) return std::nullopt;
  return change::Clear{static_cast<std::uint8_t>(container), static_cast<std::uint8_t>(slot)};
}

// Change is change::Set or change::Add, which take the same four values in the same order. A value
// out of range drops the whole change; it is not clipped, since a clipped item id would name
// another item.
template <typename Change>
std::optional<db::InventoryChange> filled(std::uint32_t container, std::uint32_t slot,
                                          std::uint32_t item, std::uint32_t count) {
  if (!fits_slot(container, slot) || !fits_item(item, count)) return std::nullopt;
  return Change{static_cast<std::uint8_t>(container), static_cast<std::uint8_t>(slot),
                static_cast<std::uint16_t>(item), static_cast<std::uint16_t>(count)};
}

// The first pair is the slot the action names, the second the one its target names, and both must
// fit before either is narrowed. Here the target's first number is a container, while equipping
// and trying on read it as rider or horse.
std::optional<db::InventoryChange> move(const ItemAction& a, const ItemActionTarget& t) {
  if (!fits_slot(a.container, a.slot) || !fits_slot(t.target, t.target_slot)) return std::nullopt;
  return change::Move{
      {static_cast<std::uint8_t>(a.container), static_cast<std::uint8_t>(a.slot)},
      {static_cast<std::uint8_t>(t.target), static_cast<std::uint8_t>(t.target_slot)}};
}

std::string change_text(const std::optional<db::InventoryChange>& c) {
  return c ? fmt::format("Some({})", db::to_log_text(*c)) : std::string("None");
}

// The star coins as a reply carries them: 0 when there is no in-world rider, and a negative
// balance is raised to 0 first, because the cast to unsigned would turn -1 into 4294967295.
std::uint32_t star_money_of(const world::World& world, world::SessionId sid) {
  const world::Player* p = world.player(sid);
  if (!p || !p->in_world) return 0;
  return static_cast<std::uint32_t>(std::max(p->character.star_money, 0));
}

// Gives the balance for the purchase log as it stands in the world, so it has to be called after
// save_balance has mirrored the new value.
std::int32_t world_balance(const world::World& world, world::SessionId sid, db::Currency currency) {
  const world::Player* p = world.player(sid);
  if (!p) return 0;
  return currency == db::Currency::money ? p->character.money : p->character.star_money;
}

// Buying: the stored balance pays the catalog's price. The client's own figure of its
// balance is only logged; it may not know of gifts and sales the server has stored since.
void purchase(world::World& world, world::SessionId sid, std::uint32_t rider_id,
              const ItemAction& a) {
  // The kind of action picks both the currency and the price: index 0 of a catalog price is
  // shillings, index 1 star coins.
  const bool star = a.kind == ItemActionKind::buy_star_coins;
  const db::Currency currency = star ? db::Currency::star_money : db::Currency::money;
  std::int64_t cost = 0;
  if (const catalog::CatalogItem* item = world.catalog.item(a.item)) {
    // Kept in 64 bits, because a large count times a price can exceed the i32 range.
    cost = purchase_cost(a.count, item->price[star ? 1 : 0]);
  } else {
    inventory_log().limited().warn("bought item not in the client's item catalog; nothing charged",
                                   {{"sid", sid}, {"item", a.item}});
  }
  // The cap is applied before narrowing. A cost of 0 or less fails the test below, so a purchase
  // can never add coins.
  const auto charge = static_cast<std::int32_t>(std::min(cost, db::balance_cap));
  // save_balance logs its own failure, so the purchase line is written only when the charge was
  // stored or there was nothing to charge.
  if (charge > 0 && !save_balance(world, sid, rider_id, currency, -charge)) return;
  inventory_log().info("purchase", {{"sid", sid},
                                    {"item", a.item},
                                    {"count", a.count},
                                    {"star", star},
                                    {"before", a.balance.value_or(0)},
                                    {"after", world_balance(world, sid, currency)}});
}

// Selling: pays in shillings for at most what the slot holds before its Clear is stored, so a
// sale repeated or inflated by the client pays nothing more.
void sale(world::World& world, world::SessionId sid, std::uint32_t rider_id, const ItemAction& a) {
  const catalog::CatalogItem* item = world.catalog.item(a.item);
  if (!item) {
    inventory_log().limited().warn(
        "sold item not in the client's item catalog; sale value not saved",
        {{"sid", sid}, {"item", a.item}});
    return;
  }
  // Stays 0 when the slot number does not fit, the slot is empty or it holds a different item; the
  // sale then pays nothing.
  std::uint32_t held = 0;
  if (fits_slot(a.container, a.slot)) {
    const auto contents = db::attempt([&] {
      return db::item_in_slot(world.db, rider_id, static_cast<std::uint8_t>(a.container),
                              static_cast<std::uint8_t>(a.slot));
    });
    // Two layers: the outer result says whether the read worked, the inner one whether the slot
    // holds anything.
    if (!contents) {
      inventory_log().warn(fmt::format("reading the sold slot failed: {}", contents.error()),
                           {{"sid", sid}});
      return;
    }
    if (*contents && (*contents)->item_id == a.item) held = (*contents)->count;
  }
  // With 3 pieces in the slot and 10 reported sold, 3 are paid for and the difference is logged.
  const std::uint32_t paid = std::min(a.count, held);
  if (paid < a.count) {
    inventory_log().limited().warn(
        "sold more than the slot holds; paid for what it held",
        {{"sid", sid}, {"item", a.item}, {"count", a.count}, {"held", held}});
  }
  // When nothing was held the value is 0, and save_balance returns without touching the database.
  save_balance(world, sid, rider_id, db::Currency::money, sale_value(paid, *item));
}

// Trying on: the piece is worn at once and its price charged when it has one in exactly one
// currency; a balance that cannot pay ends at 0.
void try_on(world::World& world, world::SessionId sid, std::uint32_t rider_id,
            const ItemAction& a) {
  // A target of 1 means a horse, anything else the rider. Without a target no look changes, but
  // the price is still charged.
  if (a.target) {
    update_look(world, sid, a.target->target == 1, a.target->target_slot, a.item,
                a.target->horse_id);
  }
  const catalog::CatalogItem* item = world.catalog.item(a.item);
  if (!item) return;
  const bool shillings = item->price[0] > 0;
  const bool star_coins = item->price[1] > 0;
  // Equal flags mean the piece has a price in both currencies or in neither, so there is no single
  // price to charge.
  if (shillings == star_coins) return;
  const db::Currency currency = shillings ? db::Currency::money : db::Currency::star_money;
  // The chosen price is above 0, so the rounded coins are never negative and can be negated
  // without overflow. A price of 0.4 rounds to 0 and charges nothing.
  save_balance(world, sid, rider_id, currency, -whole_coins(item->price[shillings ? 0 : 1]));
}

}  // namespace

const log::Target& inventory_log() {
  static const log::Target target("hollimar_server::inventory");
  return target;
}

std::string debug_text(const Wear& wear) {
  return fmt::format("{}({})", wear.horse ? "Horse" : "Player", wear.slot);
}

// The slots returned are positions in PLAYER_SLOTS and HORSE_SLOTS: kind 7 gives horse slot 1, the
// saddle, and kinds 12 and 26 share the rider's face slot. No kind leads to a saddle bag slot, so
// equip_item takes those from the action's target instead.
std::optional<Wear> wear_of_kind(std::uint32_t kind) {
  switch (kind) {
    case 0:
      return Wear{true, 12};
    case 2:
      return Wear{false, 1};
    case 3:
      return Wear{false, 3};
    case 4:
      return Wear{false, 0};
    case 5:
      return Wear{false, 2};
    case 6:
      return Wear{false, 4};
    case 7:
      return Wear{true, 1};
    case 8:
      return Wear{true, 0};
    case 9:
      return Wear{true, 2};
    case 10:
      return Wear{true, 3};
    case 12:
    case 26:
      return Wear{false, 5};
    case 13:
      return Wear{false, 6};
    case 14:
      return Wear{true, 11};
    case 15:
      return Wear{true, 4};
    case 16:
      return Wear{true, 5};
    case 17:
      return Wear{true, 6};
    case 24:
      return Wear{false, 7};
    case 27:
      return Wear{false, 8};
    default:
      return std::nullopt;
  }
}

// The slot can come straight from a client message, so the bound is checked before indexing, and
// callers must test for nullptr before using the field.
PlayerLookSlot player_look_field(std::uint32_t slot) {
  return slot < PLAYER_SLOTS.size() ? PLAYER_SLOTS[slot] : nullptr;
}

HorseLookSlot horse_look_field(std::uint32_t slot) {
  return slot < HORSE_SLOTS.size() ? HORSE_SLOTS[slot] : nullptr;
}

// The NaN test has to come first: comparisons with NaN are false, so it would pass both range
// checks and reach the cast, which is undefined for it. 2.5 becomes 3 and -2.5 becomes -3.
std::int32_t whole_coins(double price) {
  if (std::isnan(price)) return 0;
  const double r = std::round(price);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(r);
}

// The product is rounded, not the single price: 3 pieces at 0.5 cost 1.5, rounded to 2, where
// rounding each piece first would give 3.
std::int64_t purchase_cost(std::uint32_t count, float price) {
  const double r = std::round(static_cast<double>(count) * static_cast<double>(price));
  if (std::isnan(r)) return 0;
  // 2^63 is exact in double; anything at or beyond it saturates.
  constexpr double limit = 9223372036854775808.0;
  if (r >= limit) return std::numeric_limits<std::int64_t>::max();
  if (r <= -limit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// A shilling price of 5 gives 0.5 per piece, so 3 pieces make 1.5 and pay 1. With no shilling
// price and 2 star coins, a piece is worth 10 shillings and 2 pieces pay 20.
std::int32_t sale_value(std::uint32_t count, const catalog::CatalogItem& item) {
  const float unit = item.price[0] == 0.0f ? 5.0f * item.price[1] : 0.1f * item.price[0];
  const float amount = std::floor(static_cast<float>(count) * unit);
  if (!(amount >= 0.0f)) return 0;  // NaN too
  // The bound is 2^31, which a float holds exactly; the largest i32 has no exact float, so
  // comparing with it would hide a rounding.
  if (amount >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(amount);
}

// The world gets the balance the database returns, not its own figure plus the change, because the
// stored balance may have stopped at 0 or moved since the world last saw it.
std::optional<std::int32_t> save_balance(world::World& world, world::SessionId sid,
                                         std::uint32_t rider_id, db::Currency currency,
                                         std::int32_t change) {
  // Lets callers pass a computed amount without testing it; a change of 0 costs no database call.
  if (change == 0) return std::nullopt;
  const auto stored =
      db::attempt([&] { return db::add_money(world.db, rider_id, currency, change); });
  if (!stored) {
    inventory_log().warn(fmt::format("saving balance failed: {}", stored.error()), {{"sid", sid}});
    return std::nullopt;
  }
  world::set_wallet(world, sid, static_cast<std::uint32_t>(currency), *stored);
  return *stored;
}

// The checks run before anything is written, so an unknown slot or item leaves both the world and
// the database as they were. The look stores the catalog name, not the item id.
void update_look(world::World& world, world::SessionId sid, bool on_horse, std::uint32_t look_slot,
                 std::uint32_t item, std::optional<std::uint32_t> horse_id) {
  const auto horse_field = horse_look_field(look_slot);
  const auto rider_field = player_look_field(look_slot);
  // Only the field for the chosen wearer has to exist: slot 11 is valid for a horse but names
  // nothing on the rider.
  if (on_horse ? !horse_field : !rider_field) return;

  std::string value;
  if (item != 0) {
    const catalog::CatalogItem* piece = world.catalog.item(item);
    if (!piece) {
      inventory_log().limited().warn(
          "worn item not in the client's item catalog; look not saved",
          {{"sid", sid}, {"item", item}, {"wear", debug_text(Wear{on_horse, look_slot})}});
      return;
    }
    value = piece->name;
  }

  world::Player* p = world.player(sid);
  if (!p || !p->in_world) return;
  const auto saved = [&](auto&& store) {
    if (auto done = db::attempt(store); !done) {
      inventory_log().warn(fmt::format("saving the look failed: {}", done.error()), {{"sid", sid}});
    }
  };

  // A horse other than the active one is loaded from the database, changed and stored back; the
  // world's copy of the active horse is not involved.
  if (on_horse && horse_id && *horse_id != p->horse.id) {
    auto loaded = db::attempt([&] { return db::load_horse(world.db, *horse_id); });
    if (!loaded) {
      inventory_log().warn(fmt::format("saving the look failed: {}", loaded.error()),
                           {{"sid", sid}});
      return;
    }
    // The id comes from the client, so the row must exist and belong to this rider before its look
    // is written.
    if (!*loaded || (*loaded)->character_id != p->character.id) {
      inventory_log().limited().warn("gear for a horse that is not hers; look not saved",
                                     {{"sid", sid}, {"horse", *horse_id}});
      return;
    }
    db::HorseRow& horse = **loaded;
    inventory_log().info(fmt::format("stable horse now wears {}", value),
                         {{"sid", sid}, {"slot", look_slot}, {"horse", horse.id}});
    horse.look.*horse_field = value;
    saved([&] { db::save_horse_look(world.db, horse.id, horse.look); });
  } else if (on_horse) {
    // Also taken when no horse id was given or it names the active horse. The world's own row is
    // changed, so later stores of this look include the new piece.
    inventory_log().info(fmt::format("horse now wears {}", value),
                         {{"sid", sid}, {"slot", look_slot}});
    p->horse.look.*horse_field = value;
    saved([&] { db::save_horse_look(world.db, p->horse.id, p->horse.look); });
  } else {
    inventory_log().info(fmt::format("rider now wears {}", value),
                         {{"sid", sid}, {"slot", look_slot}});
    p->character.look.*rider_field = value;
    saved([&] { db::save_player_look(world.db, p->character.id, p->character.look); });
  }
}

// Updates the look itself but only returns the slot change, which the caller stores. Equipping
// item 10 from a slot while wearing 20 puts one 20 into that slot; with nothing worn before, the
// slot is cleared.
std::optional<db::InventoryChange> equip_item(world::World& world, world::SessionId sid,
                                              std::uint32_t item, std::uint32_t container,
                                              std::uint32_t slot, const ItemActionTarget& target) {
  // Taking a piece off names it as the target's former item.
  const std::uint32_t piece = item != 0 ? item : target.other_item;
  const bool to_horse = target.target == 1;
  const std::optional<std::uint32_t> horse = to_horse ? target.horse_id : std::nullopt;
  const catalog::CatalogItem* record = world.catalog.item(piece);
  // The catalog kind decides where the piece goes, whatever slot the client named; the client's
  // slot counts only for saddle bags, whose contents can be of a kind that is not worn.
  const std::optional<Wear> wear = record ? wear_of_kind(record->kind) : std::nullopt;
  if (wear) {
    // Passes the item and not the piece: when something is taken off the item is 0, which empties
    // the look slot.
    update_look(world, sid, wear->horse, wear->slot, item, horse);
  } else if (to_horse && saddle_bag_slot(target.target_slot)) {
    update_look(world, sid, true, target.target_slot, item, horse);
  } else if (horse) {
    inventory_log().limited().warn(
        "equipped item's kind unknown in the client's item catalog; look not saved",
        {{"sid", sid},
         {"item", item},
         {"removed", target.other_item},
         {"horse", *horse},
         {"slot", target.target_slot}});
  } else {
    inventory_log().limited().warn(
        "equipped item's kind unknown in the client's item catalog; look not saved",
        {{"sid", sid},
         {"item", item},
         {"removed", target.other_item},
         {"slot", target.target_slot}});
  }
  // The piece taken off goes into the slot the new piece came from.
  if (target.other_item != 0) return filled<change::Set>(container, slot, target.other_item, 1);
  return clear(container, slot);
}

// Returns an error only for a body that ended early; a rejected or failed change is logged or
// dropped and still counts as handled.
std::optional<stream::Truncated> handle_item_action(world::World& world, world::SessionId sid,
                                                    const messages::ItemActionBody& body) {
  // The reply echoes the action's first values and goes out before the rest is read.
  const auto& [item, container, slot, count] = body.echoed;
  world.send(sid, messages::ItemActionEcho{item, container, slot, count});
  if (!body.action) return body.action.error();
  const ItemAction& a = *body.action;
  const world::Player* p = world.player(sid);
  if (!p || !p->in_world) return std::nullopt;
  const std::uint32_t rider_id = p->character.id;

  std::optional<db::InventoryChange> change;
  switch (a.kind) {
    case ItemActionKind::buy:
    case ItemActionKind::buy_star_coins:
      change = filled<change::Add>(a.container, a.slot, a.item, a.count);
      purchase(world, sid, rider_id, a);
      break;
    // The sale reads the stored slot, so it must run before the Clear is applied below; afterwards
    // the slot would be empty and every sale would pay 0.
    case ItemActionKind::sell:
      change = clear(a.container, a.slot);
      sale(world, sid, rider_id, a);
      break;
    case ItemActionKind::empty_slot_a:
    case ItemActionKind::empty_slot_b:
      change = clear(a.container, a.slot);
      break;
    case ItemActionKind::move:
      if (a.target) change = move(a, *a.target);
      break;
    case ItemActionKind::equip:
      if (a.target) change = equip_item(world, sid, a.item, a.container, a.slot, *a.target);
      break;
    case ItemActionKind::add:
    case ItemActionKind::add_from_mail:
      change = filled<change::Add>(a.container, a.slot, a.item, a.count);
      break;
    case ItemActionKind::set:
      change = filled<change::Set>(a.container, a.slot, a.item, a.count);
      break;
    // The item stored is the target's other item, while slot and count come from the action
    // itself.
    case ItemActionKind::take_other_item:
      if (a.target)
        change = filled<change::Set>(a.container, a.slot, a.target->other_item, a.count);
      break;
    // Leaves the change empty: trying on affects the look and the balance, not a slot.
    case ItemActionKind::try_on:
      try_on(world, sid, rider_id, a);
      break;
    case ItemActionKind::no_change:
    default:  // and the kinds without a name
      break;
  }

  inventory_log().debug(
      "inventory action",
      {{"sid", sid}, {"a", messages::debug_text(a)}, {"change", change_text(change)}});
  // The single place where a slot change is stored. The echo has already gone out, so a failure
  // can only be logged.
  if (change) {
    const auto stored = db::attempt([&] { db::apply_item_change(world.db, rider_id, *change); });
    if (!stored) {
      inventory_log().warn(fmt::format("saving inventory failed: {}", stored.error()),
                           {{"sid", sid}});
    }
  }
  return std::nullopt;
}

// Decodes the payload itself, unlike the item action, because a short body still needs a reply.
// That reply carries the current star coins, with nothing charged or changed.
std::optional<stream::Truncated> handle_look_change(world::World& world, world::SessionId sid,
                                                    std::span<const std::uint8_t> payload) {
  const auto decoded = messages::decode_inventory_change(payload);
  if (!decoded) {
    world.send(sid, messages::LookChangeReply{star_money_of(world, sid)});
    return decoded.error();
  }
  // Face, hair and eyes; an id of 0 leaves its slot as it is.
  constexpr std::array<std::uint32_t, 3> slots = {5, 6, 8};
  // The order of ids in the message matches the slots: the first is the face, the second the hair,
  // the third the eyes.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (decoded->items[i] != 0) update_look(world, sid, false, slots[i], decoded->items[i], {});
  }
  // The client says whether the change is free; the charge stops at 0 rather than refusing.
  if (const world::Player* p = world.player(sid); p && p->in_world && !decoded->flag) {
    // A rider with 1000 star coins is left with 671.
    save_balance(world, sid, p->character.id, db::Currency::star_money, -LOOK_CHANGE_STAR_COINS);
  }
  // Read after the charge, since save_balance has by then put the new balance into the world.
  world.send(sid, messages::LookChangeReply{star_money_of(world, sid)});
  return std::nullopt;
}

}  // namespace hollimar::inventory
