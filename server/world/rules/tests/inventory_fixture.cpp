/*
 * Sets up the world for the inventory tests and gives them ways to fill it and read it back. The
 * constructor builds the catalogue and stores two riders, but nobody is in the world until a test
 * calls enter_anna, which spawns her as session 1. Payloads for item actions and look changes are
 * built as plain runs of u32 values. Some readers query the database and one looks at the running
 * world, so a test can check that both agree.
 */
#include "server/world/rules/tests/inventory_fixture.hpp"

#include "server/db/characters.hpp"

namespace hollimar::world::testing {

// Prices are given as shillings, then star coins. An item with 0 for both has no price, and
// DEAR_SHIRT is the one that costs both.
catalog::Catalog inventory_catalog() {
  catalog::Tables tables;
  const auto add = [&](std::uint32_t id, std::string name, std::uint32_t kind, float shillings,
                       float star_coins) {
    // Catalogue keys are 16 bits wide, so an item id above 65535 would be cut short and could land
    // on another entry.
    const auto key = static_cast<std::uint16_t>(id);
    tables.items[key] = catalog::CatalogItem{key, std::move(name), kind, {shillings, star_coins}};
  };
  add(item::HAT, "HatRed", 4, 0, 0);
  add(item::OLD_HAT, "HatBlue", 4, 0, 0);
  add(item::SADDLE, "SaddleBrown", 7, 0, 0);
  add(item::APPLE, "Apple", 1, 2, 0);
  add(item::PEBBLE, "Pebble", 1, 0, 0);
  add(item::CARROT, "Carrot", 1, 12.5f, 0);
  add(item::STAR_BRUSH, "StarBrush", 1, 0, 40);
  add(item::ROPE, "Rope", 1, 40, 0);
  add(item::STAR_RIBBON, "StarRibbon", 1, 0, 3);
  add(item::BELL, "Bell", 1, 7, 0);
  add(item::FACE, "FaceRound", 12, 0, 0);
  add(item::HAIR, "HairLong", 13, 0, 0);
  add(item::EYES, "EyesGreen", 27, 0, 0);
  add(item::SHIRT, "Shirt", 2, 25, 0);
  add(item::STAR_SHIRT, "StarShirt", 2, 0, 4);
  add(item::DEAR_SHIRT, "DearShirt", 2, 10, 2);
  add(item::FREE_SHIRT, "FreeShirt", 2, 0, 0);
  return catalog::Catalog::from_tables(std::move(tables));
}

std::vector<std::uint8_t> item_action(std::uint32_t kind, std::uint32_t item,
                                      std::uint32_t container, std::uint32_t slot,
                                      std::uint32_t count, std::vector<std::uint32_t> tail) {
  std::vector<std::uint32_t> values = {kind, item, container, slot, count};
  // The tail follows the five common values directly, with no count in front of it.
  values.insert(values.end(), tail.begin(), tail.end());
  return stream::u32_bytes(values);
}

std::vector<std::uint8_t> look_change(std::uint32_t flag, std::uint32_t face, std::uint32_t hair,
                                      std::uint32_t eyes) {
  const std::vector<std::uint32_t> values = {flag, face, hair, eyes};
  return stream::u32_bytes(values);
}

// The world comes first, because the riders and the extra horse are stored in its database.
InventoryRulesTest::InventoryRulesTest() {
  make_world({}, inventory_catalog());
  anna = make_rider("anna", "Anna", "Berg");
  stable_horse = add_horse(anna, "Comet", 1, false);
  ben = make_rider("ben", "Ben", "Moor", "Dusk");
}

// The balances are stored before the spawn so that she enters with them, and the log is cleared
// last so that a test sees only what its own actions write.
void InventoryRulesTest::enter_anna(std::int32_t money, std::int32_t star_money) {
  db::set_money(*db, anna.character_id, db::Currency::money, money);
  db::set_money(*db, anna.character_id, db::Currency::star_money, star_money);
  enter(1, anna);
  logs.clear();
}

std::vector<SlotRow> InventoryRulesTest::slots(std::uint32_t character_id) const {
  return db->locked([&](sqlite::Connection& c) {
    std::vector<SlotRow> out;
    // Sorted by container and slot, so a test can compare against a list in a fixed order.
    auto s = c.query(
        "SELECT container, slot, item_id, count FROM items WHERE character_id = ?1 "
        "ORDER BY container, slot",
        character_id);
    while (s.step()) out.push_back(s.row<int, int, int, int>());
    return out;
  });
}

// Inserts straight into Anna's stored items, without passing through the inventory rules.
void InventoryRulesTest::put(std::span<const SlotRow> rows) {
  db->locked([&](sqlite::Connection& c) {
    for (const auto& [container, slot, item_id, count] : rows) {
      c.execute(
          "INSERT INTO items (character_id, container, slot, item_id, count) "
          "VALUES (?1, ?2, ?3, ?4, ?5)",
          anna.character_id, container, slot, item_id, count);
    }
  });
}

db::CharacterRow InventoryRulesTest::stored_anna() const {
  return db::load_character(*db, anna.account_id).value();
}

db::HorseLook InventoryRulesTest::stored_horse_look(std::uint32_t horse_id) const {
  return db::load_horse(*db, horse_id).value().look;
}

const Player& InventoryRulesTest::anna_in_world() const {
  const Player* p = world->player(1);
  EXPECT_NE(p, nullptr);
  return *p;
}

}  // namespace hollimar::world::testing
