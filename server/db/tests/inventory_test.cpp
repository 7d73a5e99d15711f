/*
 * Checks the four inventory changes Add, Set, Clear and Move, their log text, and the reading of a
 * single slot. Tests put rows straight into the items table, run apply_item_change, and compare
 * the whole table content of a rider afterwards. A second rider with rows of its own shows that
 * changes and reads stay with one character.
 */
#include "server/db/inventory.hpp"

#include <gtest/gtest.h>

#include "server/db/tests/db_test_support.hpp"

namespace hollimar::db {
namespace {

using namespace inventory_change;
using testing::DbTest;

// (container, slot, item, count)
using Row = std::tuple<int, int, int, int>;

class InventoryTest : public DbTest {
 protected:
  // Reads a rider's items with no filter on the container, so a row left in an odd place shows up
  // too. The order is container, then slot; expected lists must be written in that order to
  // compare equal.
  std::vector<Row> rows(std::uint32_t character) {
    return db.locked([&](sqlite::Connection& c) {
      std::vector<Row> out;
      auto s = c.query(
          "SELECT container, slot, item_id, count FROM items WHERE character_id = ?1 ORDER BY "
          "container, slot",
          character);
      while (s.step()) out.push_back(s.row<int, int, int, int>());
      return out;
    });
  }
};

TEST_F(InventoryTest, Changes) {
  struct Case {
    const char* name;
    std::vector<Row> before;
    InventoryChange change;
    std::vector<Row> after;
  };
  // Counts stop at 65535: 65530 plus 10 would be 65540 and is stored as 65535. Adding 0 leaves
  // even a different item in place, while setting 0 clears the slot. A move with only one full end
  // works in both directions, so moving from an empty slot brings the other item back.
  const Case cases[] = {
      {"add to the same item caps", {{1, 2, 7, 65530}}, Add{1, 2, 7, 10}, {{1, 2, 7, 65535}}},
      {"add grows the same item", {{1, 2, 7, 5}}, Add{1, 2, 7, 10}, {{1, 2, 7, 15}}},
      {"add replaces another item", {{1, 2, 9, 3}}, Add{1, 2, 7, 10}, {{1, 2, 7, 10}}},
      {"add to an empty slot", {}, Add{1, 2, 7, 10}, {{1, 2, 7, 10}}},
      {"add of nothing touches nothing", {{1, 2, 9, 3}}, Add{1, 2, 7, 0}, {{1, 2, 9, 3}}},
      {"add of nothing to an empty slot", {}, Add{1, 2, 7, 0}, {}},
      {"set replaces", {{1, 2, 9, 20}}, Set{1, 2, 7, 5}, {{1, 2, 7, 5}}},
      {"set to an empty slot", {}, Set{255, 255, 65535, 65535}, {{255, 255, 65535, 65535}}},
      {"set of nothing clears", {{1, 2, 9, 20}, {1, 3, 4, 1}}, Set{1, 2, 7, 0}, {{1, 3, 4, 1}}},
      {"clear", {{1, 2, 9, 20}, {2, 2, 9, 1}}, Clear{1, 2}, {{2, 2, 9, 1}}},
      {"clear of an empty slot", {{1, 2, 9, 20}}, Clear{1, 3}, {{1, 2, 9, 20}}},
      {"move to an empty slot", {{1, 2, 9, 20}}, Move{{1, 2}, {1, 5}}, {{1, 5, 9, 20}}},
      {"move from an empty slot", {{1, 5, 9, 20}}, Move{{1, 2}, {1, 5}}, {{1, 2, 9, 20}}},
      {"move swaps two full slots",
       {{1, 2, 9, 20}, {3, 0, 4, 1}},
       Move{{1, 2}, {3, 0}},
       {{1, 2, 4, 1}, {3, 0, 9, 20}}},
      {"move onto the same slot", {{1, 2, 9, 20}}, Move{{1, 2}, {1, 2}}, {{1, 2, 9, 20}}},
      {"move between empty slots", {{0, 0, 1, 1}}, Move{{1, 2}, {1, 5}}, {{0, 0, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rider = make_rider("anna");
    const auto other = make_rider("bert", "Bert", "Jones");
    // Both riders start with the same rows, so a statement that forgets the character id would
    // change the second rider as well.
    for (const auto& [container, slot, item, count] : c.before) {
      exec("INSERT INTO items VALUES (?1, ?2, ?3, ?4, ?5)", rider.character, container, slot, item,
           count);
      exec("INSERT INTO items VALUES (?1, ?2, ?3, ?4, ?5)", other.character, container, slot, item,
           count);
    }
    apply_item_change(db, rider.character, c.change);
    EXPECT_EQ(rows(rider.character), c.after);
    EXPECT_EQ(rows(other.character), c.before);
    // Removes riders and items by cascade, so that the next case can create the same names again.
    exec("DELETE FROM accounts");
  }
}

TEST_F(InventoryTest, LogText) {
  EXPECT_EQ(to_log_text(InventoryChange{Move{{1, 2}, {1, 5}}}),
            "Move { from: (1, 2), to: (1, 5) }");
  EXPECT_EQ(to_log_text(InventoryChange{Add{1, 2, 7, 10}}),
            "Add { container: 1, slot: 2, item_id: 7, count: 10 }");
  EXPECT_EQ(to_log_text(InventoryChange{Set{0, 3, 9, 0}}),
            "Set { container: 0, slot: 3, item_id: 9, count: 0 }");
  EXPECT_EQ(to_log_text(InventoryChange{Clear{4, 5}}), "Clear { container: 4, slot: 5 }");
}

TEST_F(InventoryTest, FailedChangeLeavesNothingParked) {
  const auto rider = make_rider("anna");
  exec("INSERT INTO items VALUES (?1, 1, 2, 9, 20)", rider.character);
  // A trigger that refuses the last step of a move stands in for a failing statement.
  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON items WHEN OLD.container = -1 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(apply_item_change(db, rider.character, Move{{1, 2}, {1, 5}}), sqlite::Error);
  // The item is back at (1, 2), so the steps of a move take effect together or not at all.
  EXPECT_EQ(rows(rider.character), (std::vector<Row>{{1, 2, 9, 20}}));
  // A change for a rider that does not exist breaks the foreign key.
  EXPECT_THROW(apply_item_change(db, 999, Add{1, 1, 1, 1}), sqlite::Error);
}

TEST_F(InventoryTest, ItemInSlotReadsOneSlotOfOneRider) {
  const auto rider = make_rider("anna");
  const auto other = make_rider("bert", "Bert", "Jones");
  exec("INSERT INTO items VALUES (?1, 1, 2, 9, 20), (?1, 255, 255, 65535, 65535)", rider.character);
  exec("INSERT INTO items VALUES (?1, 1, 3, 4, 1)", other.character);
  EXPECT_EQ(item_in_slot(db, rider.character, 1, 2), (SlotContents{9, 20}));
  EXPECT_EQ(item_in_slot(db, rider.character, 255, 255), (SlotContents{65535, 65535}));
  EXPECT_EQ(item_in_slot(db, rider.character, 1, 3), std::nullopt);  // the other rider's slot
  EXPECT_EQ(item_in_slot(db, rider.character, 2, 1), std::nullopt);
  // A count that does not fit its width fails the read rather than wrapping.
  exec("UPDATE items SET count = 70000 WHERE character_id = ?1 AND slot = 2", rider.character);
  // The limit is 65535; cut to 16 bits, 70000 would have come back as 4464 and looked like a valid
  // count.
  EXPECT_THROW(item_in_slot(db, rider.character, 1, 2), sqlite::ConversionError);
}

}  // namespace
}  // namespace hollimar::db
