// Message 45 as the stored slots and balances see it: lengths, the change of each kind and
// its bounds, purchases and sales.
#include <gtest/gtest.h>

#include <limits>

#include "server/world/rules/inventory.hpp"
#include "server/world/rules/tests/inventory_fixture.hpp"

namespace hollimar::world::testing {
namespace {

using SlotRows = std::vector<SlotRow>;

// One body of message 45 and what must come of it. An echoed case expects exactly one answer and
// the others none; in both the body logs one record and leaves the stored hat where it was.
struct LengthCase {
  const char* name;
  std::vector<std::uint8_t> payload;
  bool echoed;
  const char* record;  // the malformed record, or "" for none
};

TEST_F(InventoryRulesTest, ShortBodiesAreLoggedAndEchoedOnlyFromTwentyBytes) {
  enter_anna(500, 0);
  put(SlotRows{{1, 3, item::HAT, 1}});
  // The five values up to the count fill 20 bytes. Kind 6 reads on for its target, so reading
  // fails at byte 20, when the part that gets echoed is already complete.
  auto hat_from_slot = item_action(6, item::HAT, 1, 3, 1);  // kind 6 lacks its target
  // Kind 4 needs nothing after the count, so only the lost byte spoils this body: the count starts
  // at byte 16 and has three of its four bytes, hence "needed 1 more".
  auto nineteen = item_action(4, item::HAT, 1, 3, 1);
  nineteen.pop_back();
  const LengthCase cases[] = {
      {"19 bytes", nineteen, false,
       "WARN hollimar_server::world: malformed inventory message: payload ended early at byte "
       "16 (needed 1 more) sid=1 opcode=\"0x2D\""},
      {"20 bytes of kind 6", hat_from_slot, true,
       "WARN hollimar_server::world: malformed inventory message: payload ended early at byte "
       "20 (needed 4 more) sid=1 opcode=\"0x2D\""},
      {"empty", {}, false, "payload ended early at byte 0 (needed 4 more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The records are counted below, so those of the login and of earlier cases have to be gone
    // before the body is sent.
    logs.clear();
    send(1, client_id::ITEM_ACTION, c.payload);
    const auto sent = take();
    if (c.echoed) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].id, server_id::ITEM_ACTION_ECHO);
      EXPECT_EQ(sent[0].delivery, 0);
      // The echo is the body without its kind: bytes 4 to 19, which hold item, container, slot and
      // count. The shorter bodies must not reach this line, as the range would run past their end.
      EXPECT_EQ(sent[0].payload,
                std::vector<std::uint8_t>(c.payload.begin() + 4, c.payload.begin() + 20));
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(logs.find({"hollimar_server::"}).size(), 1u);
    EXPECT_TRUE(logs.has({c.record}));
    // A whole body of kind 4 or 6 would have emptied slot (1, 3). The hat still lying there shows
    // that a body cut short stores nothing, even when it is echoed.
    EXPECT_EQ(slots(), (SlotRows{{1, 3, item::HAT, 1}}));
  }
}

TEST_F(InventoryRulesTest, EveryActionIsEchoedWithItsFirstValues) {
  enter_anna(500, 0);
  // The container and the count are too large for a stored change, yet they must come back bit for
  // bit: the echo is not held to the bounds of the store. The 42 in bytes 20 to 23 is left out of
  // it.
  const auto body = item_action(12, 0x01020304, 0xAABBCCDD, 7, 65536, {42});  // extra bytes too
  send(1, client_id::ITEM_ACTION, body);
  const auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, server_id::ITEM_ACTION_ECHO);
  EXPECT_EQ(sent[0].payload, std::vector<std::uint8_t>(body.begin() + 4, body.begin() + 20));
}

// One action run on a known set of slots. The rows before are stored first, and the rows after
// must then be the whole content of Anna's slots, so a change that strays into another slot fails
// too.
struct KindCase {
  const char* name;
  std::vector<std::uint8_t> action;
  SlotRows before;
  SlotRows after;
  const char* change;  // the debug text of the change
};

// Horse targets are left to the look tests; here target 1 never appears.
TEST_F(InventoryRulesTest, EachKindStoresItsChangeWithinTheWidthsOfAStoredChange) {
  // One login serves the whole table. The two purchases buy pebbles, which have no price, so the
  // balances have no bearing on the outcome.
  enter_anna(1000, 1000);
  // Containers and slots go up to 255, items and counts up to 65535. One more gives no change at
  // all rather than a wrapped one: slot 256 cut to eight bits would be slot 0, and the case that
  // clears slot 256 keeps an apple in slot 0 to show that it is not touched.
  const KindCase cases[] = {
      {"1 buys in shillings",
       item_action(1, item::PEBBLE, 1, 4, 3, {1000}),
       {},
       {{1, 4, item::PEBBLE, 3}},
       "Some(Add { container: 1, slot: 4, item_id: 121, count: 3 })"},
      {"2 buys in star coins",
       item_action(2, item::PEBBLE, 1, 4, 2, {1000}),
       {{1, 4, item::PEBBLE, 1}},
       {{1, 4, item::PEBBLE, 3}},
       "Some(Add { container: 1, slot: 4, item_id: 121, count: 2 })"},
      {"3 sells",
       item_action(3, item::PEBBLE, 1, 4, 2),
       {{1, 4, item::PEBBLE, 2}, {1, 5, item::PEBBLE, 2}},
       {{1, 5, item::PEBBLE, 2}},
       "Some(Clear { container: 1, slot: 4 })"},
      {"4 empties",
       item_action(4, item::PEBBLE, 2, 0, 1),
       {{2, 0, item::PEBBLE, 9}},
       {},
       "Some(Clear { container: 2, slot: 0 })"},
      {"10 empties",
       item_action(10, 0, 2, 0, 0),
       {{2, 0, item::PEBBLE, 9}},
       {},
       "Some(Clear { container: 2, slot: 0 })"},
      {"5 moves",
       item_action(5, item::PEBBLE, 1, 4, 1, {0, 2, 7}),
       {{1, 4, item::PEBBLE, 1}},
       {{2, 7, item::PEBBLE, 1}},
       "Some(Move { from: (1, 4), to: (2, 7) })"},
      {"5 swaps",
       item_action(5, item::PEBBLE, 1, 4, 1, {item::APPLE, 2, 7}),
       {{1, 4, item::PEBBLE, 1}, {2, 7, item::APPLE, 5}},
       {{1, 4, item::APPLE, 5}, {2, 7, item::PEBBLE, 1}},
       "Some(Move { from: (1, 4), to: (2, 7) })"},
      {"5 to target container 300",
       item_action(5, item::PEBBLE, 1, 4, 1, {0, 300, 7}),
       {{1, 4, item::PEBBLE, 1}},
       {{1, 4, item::PEBBLE, 1}},
       "None"},
      {"5 to target slot 256",
       item_action(5, item::PEBBLE, 1, 4, 1, {0, 2, 256}),
       {{1, 4, item::PEBBLE, 1}},
       {{1, 4, item::PEBBLE, 1}},
       "None"},
      {"5 to target slot 255",
       item_action(5, item::PEBBLE, 1, 4, 1, {0, 255, 255}),
       {{1, 4, item::PEBBLE, 1}},
       {{255, 255, item::PEBBLE, 1}},
       "Some(Move { from: (1, 4), to: (255, 255) })"},
      {"6 puts on a piece",
       item_action(6, item::HAT, 1, 3, 1, {0, 0, 0}),
       {{1, 3, item::HAT, 1}},
       {},
       "Some(Clear { container: 1, slot: 3 })"},
      {"6 swaps a piece",
       item_action(6, item::HAT, 1, 3, 1, {item::OLD_HAT, 0, 0}),
       {{1, 3, item::HAT, 1}},
       {{1, 3, item::OLD_HAT, 1}},
       "Some(Set { container: 1, slot: 3, item_id: 101, count: 1 })"},
      {"6 with a former item of 65536",
       item_action(6, item::HAT, 1, 3, 1, {65536, 0, 0}),
       {{1, 3, item::HAT, 1}},
       {{1, 3, item::HAT, 1}},
       "None"},
      {"7 adds",
       item_action(7, item::APPLE, 0, 0, 4),
       {},
       {{0, 0, item::APPLE, 4}},
       "Some(Add { container: 0, slot: 0, item_id: 120, count: 4 })"},
      {"11 adds from the mail",
       item_action(11, item::APPLE, 0, 1, 2, {77}),
       {{0, 1, item::APPLE, 1}},
       {{0, 1, item::APPLE, 3}},
       "Some(Add { container: 0, slot: 1, item_id: 120, count: 2 })"},
      {"8 sets",
       item_action(8, item::APPLE, 3, 3, 6),
       {{3, 3, item::PEBBLE, 20}},
       {{3, 3, item::APPLE, 6}},
       "Some(Set { container: 3, slot: 3, item_id: 120, count: 6 })"},
      {"9 takes the target's former item",
       item_action(9, item::APPLE, 3, 3, 2, {item::PEBBLE, 4, 4}),
       {},
       {{3, 3, item::PEBBLE, 2}},
       "Some(Set { container: 3, slot: 3, item_id: 121, count: 2 })"},
      {"9 with a former item of 65536",
       item_action(9, item::APPLE, 3, 3, 2, {65536, 4, 4}),
       {},
       {},
       "None"},
      {"12 does nothing", item_action(12, item::APPLE, 3, 3, 2), {}, {}, "None"},
      {"13 tries on", item_action(13, item::FREE_SHIRT, 3, 3, 1, {0, 0, 1}), {}, {}, "None"},
      {"14 is unknown", item_action(14, item::APPLE, 3, 3, 2), {}, {}, "None"},
      {"0 is nothing", item_action(0, item::APPLE, 3, 3, 2), {}, {}, "None"},
      {"container 255",
       item_action(7, item::APPLE, 255, 0, 1),
       {},
       {{255, 0, item::APPLE, 1}},
       "Some(Add { container: 255, slot: 0, item_id: 120, count: 1 })"},
      {"container 256", item_action(7, item::APPLE, 256, 0, 1), {}, {}, "None"},
      {"slot 255",
       item_action(8, item::APPLE, 0, 255, 1),
       {},
       {{0, 255, item::APPLE, 1}},
       "Some(Set { container: 0, slot: 255, item_id: 120, count: 1 })"},
      {"slot 256", item_action(8, item::APPLE, 0, 256, 1), {}, {}, "None"},
      {"clear of slot 256",
       item_action(4, item::APPLE, 0, 256, 1),
       {{0, 0, item::APPLE, 1}},
       {{0, 0, item::APPLE, 1}},
       "None"},
      {"item 65535",
       item_action(7, 65535, 0, 0, 1),
       {},
       {{0, 0, 65535, 1}},
       "Some(Add { container: 0, slot: 0, item_id: 65535, count: 1 })"},
      {"item 65536", item_action(7, 65536, 0, 0, 1), {}, {}, "None"},
      {"count 65535",
       item_action(8, item::APPLE, 0, 0, 65535),
       {},
       {{0, 0, item::APPLE, 65535}},
       "Some(Set { container: 0, slot: 0, item_id: 120, count: 65535 })"},
      {"count 65536", item_action(8, item::APPLE, 0, 0, 65536), {}, {}, "None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share Anna and reuse the same slots, so rows left by one case would add to or hide
    // the result of the next.
    db->locked([&](sqlite::Connection& conn) { conn.execute("DELETE FROM items"); });
    put(c.before);
    logs.clear();
    send(1, client_id::ITEM_ACTION, c.action);
    // An Add raises the count already there (1 pebble and 2 bought make 3), while a Set replaces
    // the row, item and count alike (20 pebbles become 6 apples). A Clear drops the whole stack:
    // kind 4 with a count of 1 empties a slot of nine.
    EXPECT_EQ(slots(), c.after);
    const auto sent = take();
    // The echo is due even where the change is None, so a client cannot tell from it whether
    // anything was stored.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, server_id::ITEM_ACTION_ECHO);
    const auto records = logs.find({"DEBUG hollimar_server::inventory: inventory action sid=1"});
    ASSERT_EQ(records.size(), 1u);
    // The quotes around the expected text make it match the whole value of the field and not just
    // a part of it.
    EXPECT_NE(records[0].find(std::string("change=\"") + c.change + "\""), std::string::npos)
        << records[0];
  }
  EXPECT_TRUE(logs.find({"WARN"}).empty());
}

TEST_F(InventoryRulesTest, TheActionIsLoggedWithItsDebugText) {
  enter_anna(500, 0);
  // Kind 8 carries no values after the count, so target, mail id and balance must all print as
  // None.
  send(1, client_id::ITEM_ACTION, item_action(8, 120, 1, 4, 2));
  EXPECT_TRUE(logs.has(
      {"inventory action sid=1 a=\"ItemAction { kind: 8, item: 120, container: 1, slot: 4, "
       "count: 2, target: None, mail_id: None, balance: None }\""}));
}

// ---- purchases ----

struct PurchaseCase {
  const char* name;
  // 1 pays in shillings and 2 in star coins. The kind alone picks the currency, even for an item
  // that has no price in it.
  std::uint32_t kind;
  std::uint32_t item;
  std::uint32_t count;
  std::int32_t money_after;
  std::int32_t star_money_after;
};

TEST_F(InventoryRulesTest, PurchasesChargeTheStoredBalanceTheCatalogPrice) {
  // Three carrots cost 37.5, rounded to 38, so 1000 becomes 962. A cost above the balance takes it
  // to 0 and not below: 40 star coins out of 30 leave 0. Carrots bought with star coins have no
  // price in that currency and so cost nothing.
  const PurchaseCase cases[] = {
      // 37.5 rounds half away from zero.
      {"12.5 shillings three times", 1, item::CARROT, 3, 962, 30},
      {"over the star coins", 2, item::STAR_BRUSH, 1, 1000, 0},
      {"star coins of an item priced in shillings", 2, item::CARROT, 3, 1000, 30},
      {"no price", 1, item::PEBBLE, 5, 1000, 30},
      {"far over the balance", 1, item::CARROT, 65535, 0, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->locked([&](sqlite::Connection& conn) { conn.execute("DELETE FROM items"); });
    // Anna has to leave the world before she can enter it again with fresh balances of 1000 and
    // 30.
    world->players.clear();
    enter_anna(1000, 30);
    // The last value is the balance the client claims to have. It differs from both stored
    // balances on purpose: it may turn up as "before" in the log but must not enter the sum.
    send(1, client_id::ITEM_ACTION, item_action(c.kind, c.item, 1, 4, c.count, {12345}));
    const db::CharacterRow stored = stored_anna();
    EXPECT_EQ(stored.money, c.money_after);
    EXPECT_EQ(stored.star_money, c.star_money_after);
    // The world keeps its own copy of the balances, which has to follow the stored row after each
    // charge.
    EXPECT_EQ(anna_in_world().character.money, c.money_after);
    EXPECT_EQ(anna_in_world().character.star_money, c.star_money_after);
    // The item is added whatever the balance.
    EXPECT_EQ(slots(), (SlotRows{{1, 4, static_cast<int>(c.item), static_cast<int>(c.count)}}));
    // The record gives only the balance of the currency that was paid with.
    const std::int32_t after = c.kind == 1 ? c.money_after : c.star_money_after;
    EXPECT_TRUE(logs.has({"INFO hollimar_server::inventory: purchase sid=1",
                          "count=" + std::to_string(c.count), "before=12345",
                          "after=" + std::to_string(after)}))
        << logs.lines().back();
  }
}

// The stored balance has grown behind the client (a host's gift is stored without the client
// hearing of it): the client's stale figure must neither erase the gift nor be believed.
TEST_F(InventoryRulesTest, APurchaseLowersTheStoredBalanceByItsCostWhateverTheClientReports) {
  enter_anna(1000, 0);
  // This raises the stored row alone, to 1500, while the world's copy made at login still says
  // 1000.
  ASSERT_EQ(db::add_money(*db, anna.character_id, db::Currency::money, 500), 1500);
  // 1500 less 38 is 1462. A charge reckoned from the client's figure or from the world's copy
  // would give 962 and lose the gift; the world's copy has to catch up with the store as well.
  send(1, client_id::ITEM_ACTION, item_action(1, item::CARROT, 1, 4, 3, {1000}));
  EXPECT_EQ(stored_anna().money, 1462);
  EXPECT_EQ(anna_in_world().character.money, 1462);
  EXPECT_TRUE(logs.has({"purchase", "star=false", "before=1000", "after=1462"}));

  // The largest signed 32-bit number as the claimed balance. One carrot costs 12.5, rounded to 13,
  // and still comes off the stored 1462.
  send(1, client_id::ITEM_ACTION, item_action(1, item::CARROT, 1, 5, 1, {2147483647}));
  EXPECT_EQ(stored_anna().money, 1462 - 13);
  EXPECT_EQ(anna_in_world().character.money, 1462 - 13);
}

TEST_F(InventoryRulesTest, AnItemMissingFromTheCatalogChargesNothing) {
  enter_anna(1000, 0);
  send(1, client_id::ITEM_ACTION, item_action(1, item::MISSING, 1, 4, 3, {1000}));
  EXPECT_EQ(stored_anna().money, 1000);
  // The catalog is asked for the price only; an unknown item id is stored like a known one.
  EXPECT_EQ(slots(), (SlotRows{{1, 4, item::MISSING, 3}}));
  EXPECT_TRUE(
      logs.has({"WARN hollimar_server::inventory: bought item not in the client's item "
                "catalog; nothing charged sid=1 item=999"}));
}

TEST_F(InventoryRulesTest, AFailedChargeLeavesTheWorldAsItWas) {
  enter_anna(1000, 0);
  // A rider row that refuses updates stands in for a failing database.
  db->locked([&](sqlite::Connection& c) {
    // The trigger has to come after the login, since entering Anna stores her balances. It guards
    // only the money column of the rider's table, so the items table can still be written.
    c.execute(
        "CREATE TRIGGER refuse BEFORE UPDATE OF money ON characters "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  send(1, client_id::ITEM_ACTION, item_action(1, item::CARROT, 1, 4, 3, {1000}));
  // The world's copy may change only once the store has accepted the new balance; otherwise the
  // two would disagree until the next login.
  EXPECT_EQ(anna_in_world().character.money, 1000);
  EXPECT_TRUE(logs.has({"WARN hollimar_server::inventory: saving balance failed: refused sid=1"}));
  EXPECT_FALSE(logs.has({"INFO", "purchase"}));
  // Storing the item does not depend on the charge: the three carrots stay although nothing was
  // paid.
  EXPECT_EQ(slots(), (SlotRows{{1, 4, item::CARROT, 3}}));
}

// ---- sales ----

struct SaleCase {
  const char* name;
  SlotRows before;
  std::uint32_t item;
  std::uint32_t count;
  std::int32_t paid;
  const char* warning;  // "" for none
};

TEST_F(InventoryRulesTest, ASalePaysShillingsForAtMostWhatTheSlotHeld) {
  // A sale pays a tenth of the shilling price, or 5 shillings for each star coin when there is no
  // shilling price: 5 ropes at 4 make 20, 2 ribbons at 15 make 30. Only pieces the slot held
  // count, so 5 ropes sold from a slot of 2 pay 8.
  const SaleCase cases[] = {
      {"40 shillings five times", {{1, 4, item::ROPE, 5}}, item::ROPE, 5, 20, ""},
      {"3 star coins twice", {{1, 4, item::STAR_RIBBON, 2}}, item::STAR_RIBBON, 2, 30, ""},
      // Per piece 0.7 in single precision; ten of them make exactly 7.
      {"7 shillings ten times", {{1, 4, item::BELL, 10}}, item::BELL, 10, 7, ""},
      {"more than the slot holds",
       {{1, 4, item::ROPE, 2}},
       item::ROPE,
       5,
       8,
       "WARN hollimar_server::inventory: sold more than the slot holds; paid for what it held "
       "sid=1 item=140 count=5 held=2"},
      {"a slot holding another item",
       {{1, 4, item::APPLE, 5}},
       item::ROPE,
       5,
       0,
       "sold more than the slot holds; paid for what it held sid=1 item=140 count=5 held=0"},
      {"an empty slot", {}, item::ROPE, 1, 0, "held=0"},
      {"an item missing from the catalog",
       {{1, 4, item::MISSING, 5}},
       item::MISSING,
       5,
       0,
       "WARN hollimar_server::inventory: sold item not in the client's item catalog; sale value "
       "not saved sid=1 item=999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db->locked([&](sqlite::Connection& conn) { conn.execute("DELETE FROM items"); });
    world->players.clear();
    put(c.before);
    enter_anna(100, 50);
    send(1, client_id::ITEM_ACTION, item_action(3, c.item, 1, 4, c.count));
    EXPECT_EQ(stored_anna().money, 100 + c.paid);
    EXPECT_EQ(stored_anna().star_money, 50);  // sales always pay shillings
    EXPECT_EQ(anna_in_world().character.money, 100 + c.paid);
    // The slot is emptied whatever was paid, even when it held a different item from the one named
    // in the sale.
    EXPECT_TRUE(slots().empty());
    // The loop does not clear the logs itself, so the cases without a warning have to stay ahead
    // of those with one.
    if (*c.warning) {
      EXPECT_TRUE(logs.has({c.warning}));
    } else {
      EXPECT_TRUE(logs.find({"WARN"}).empty());
    }
  }
}

TEST_F(InventoryRulesTest, TheSameSlotSoldTwicePaysOnce) {
  put(SlotRows{{1, 4, item::ROPE, 5}});
  enter_anna(100, 0);
  send(1, client_id::ITEM_ACTION, item_action(3, item::ROPE, 1, 4, 5));
  // The first sale pays 20 and clears the slot, so the second finds nothing held and pays nothing.
  // The amount held must therefore be read before the slot is cleared.
  send(1, client_id::ITEM_ACTION, item_action(3, item::ROPE, 1, 4, 5));
  EXPECT_EQ(stored_anna().money, 120);
  EXPECT_EQ(logs.count({"sold more than the slot holds", "held=0"}), 1u);
}

TEST_F(InventoryRulesTest, ASaleOutsideTheStoredSlotsPaysNothing) {
  enter_anna(100, 0);
  // Container 256 cannot be stored, so the slot counts as holding none.
  send(1, client_id::ITEM_ACTION, item_action(3, item::ROPE, 256, 4, 5));
  EXPECT_EQ(stored_anna().money, 100);
  EXPECT_TRUE(logs.has({"sold more than the slot holds", "held=0"}));
}

// ---- the arithmetic of prices ----

TEST(InventoryPrices, WholeCoinsRoundHalvesAwayFromZeroAndSaturate) {
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  // 2.5 tells this rounding from rounding to even, which would give 2. Values beyond 32 bits stop
  // at the nearest limit, and a price that is not a number becomes 0 coins.
  const std::pair<double, std::int32_t> cases[] = {
      {0.4, 0},
      {0.5, 1},
      {2.5, 3},
      {-2.5, -3},
      {12.49, 12},
      {3e9, max},
      {-3e9, std::numeric_limits<std::int32_t>::min()},
      {std::nan(""), 0},
  };
  for (const auto& [price, coins] : cases) EXPECT_EQ(inventory::whole_coins(price), coins) << price;
}

TEST(InventoryPrices, PurchaseCostMultipliesInDoublePrecision) {
  EXPECT_EQ(inventory::purchase_cost(3, 12.5f), 38);
  EXPECT_EQ(inventory::purchase_cost(1, 0.5f), 1);
  EXPECT_EQ(inventory::purchase_cost(0, 12.5f), 0);
  // 0.1f is a little above 0.1: ten of them are still 1 in double precision.
  EXPECT_EQ(inventory::purchase_cost(10, 0.1f), 1);
  // The product is far beyond 64 bits but still finite as a double, and it has to stop at the
  // limit instead of wrapping into a small or negative cost.
  EXPECT_EQ(inventory::purchase_cost(4294967295u, std::numeric_limits<float>::max()),
            std::numeric_limits<std::int64_t>::max());
}

TEST(InventoryPrices, SaleValuesReckonInSinglePrecision) {
  const auto priced = [](float shillings, float star_coins) {
    return catalog::CatalogItem{1, "x", 1, {shillings, star_coins}};
  };
  // In single precision 0.7 times 10 rounds to exactly 7. In double precision the same 0.7f would
  // give just under 7, which loses a coin because sale values are cut down and not rounded.
  EXPECT_EQ(inventory::sale_value(10, priced(7, 0)), 7);
  EXPECT_EQ(inventory::sale_value(5, priced(40, 0)), 20);
  EXPECT_EQ(inventory::sale_value(2, priced(0, 3)), 30);
  // A tenth of 5, three times, is 1.5 and pays 1; a purchase would have rounded it to 2.
  EXPECT_EQ(inventory::sale_value(3, priced(5, 99)), 1);  // the shilling price wins
  EXPECT_EQ(inventory::sale_value(0, priced(40, 0)), 0);
  EXPECT_EQ(inventory::sale_value(4294967295u, priced(0, std::numeric_limits<float>::max())),
            std::numeric_limits<std::int32_t>::max());
}

}  // namespace
}  // namespace hollimar::world::testing
