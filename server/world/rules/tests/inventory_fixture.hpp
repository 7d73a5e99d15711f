// A world with a small item catalog and one rider in it, for the inventory rules' tests:
// actions go in as message bodies, and the stored slots, looks and balances are read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "server/db/characters.hpp"
#include "server/db/stable.hpp"
#include "server/gamedata/catalog.hpp"
#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {

// Catalog item ids of the test catalog.
namespace item {
inline constexpr std::uint32_t HAT = 100;          // kind 4, worn as the rider's hat
inline constexpr std::uint32_t OLD_HAT = 101;      // kind 4
inline constexpr std::uint32_t SADDLE = 110;       // kind 7, a horse's saddle
inline constexpr std::uint32_t APPLE = 120;        // kind 1, not wearable
inline constexpr std::uint32_t PEBBLE = 121;       // kind 1, no price at all
inline constexpr std::uint32_t CARROT = 130;       // 12.5 shillings
inline constexpr std::uint32_t STAR_BRUSH = 131;   // 40 star coins
inline constexpr std::uint32_t ROPE = 140;         // 40 shillings
inline constexpr std::uint32_t STAR_RIBBON = 141;  // no shilling price, 3 star coins
inline constexpr std::uint32_t BELL = 142;         // 7 shillings
inline constexpr std::uint32_t FACE = 200;         // kind 12
inline constexpr std::uint32_t HAIR = 201;         // kind 13
inline constexpr std::uint32_t EYES = 202;         // kind 27
inline constexpr std::uint32_t SHIRT = 300;        // kind 2, 25 shillings
inline constexpr std::uint32_t STAR_SHIRT = 301;   // kind 2, 4 star coins
inline constexpr std::uint32_t DEAR_SHIRT = 302;   // kind 2, 10 shillings and 2 star coins
inline constexpr std::uint32_t FREE_SHIRT = 303;   // kind 2, no price
inline constexpr std::uint32_t MISSING = 999;      // not in the catalog
}  // namespace item

catalog::Catalog inventory_catalog();

// A stored slot: (container, slot, item, count).
using SlotRow = std::tuple<int, int, int, int>;

// A message-45 body: kind, item, container, slot, count, then the kind's own values.
std::vector<std::uint8_t> item_action(std::uint32_t kind, std::uint32_t item,
                                      std::uint32_t container, std::uint32_t slot,
                                      std::uint32_t count, std::vector<std::uint32_t> tail = {});
// A message-78 body.
std::vector<std::uint8_t> look_change(std::uint32_t flag, std::uint32_t face, std::uint32_t hair,
                                      std::uint32_t eyes);

class InventoryRulesTest : public WorldTest {
 protected:
  InventoryRulesTest();

  // Stores the balances, then logs Anna in and spawns her on session 1.
  void enter_anna(std::int32_t money, std::int32_t star_money);

  std::vector<SlotRow> slots(std::uint32_t character_id) const;
  std::vector<SlotRow> slots() const { return slots(anna.character_id); }
  void put(std::span<const SlotRow> rows);
  db::CharacterRow stored_anna() const;
  db::HorseLook stored_horse_look(std::uint32_t horse_id) const;
  // The world's copy of Anna's rider.
  const Player& anna_in_world() const;

  Rider anna;
  std::uint32_t stable_horse = 0;  // Anna's horse in stall 1
  Rider ben;                       // never logs in; owns a horse of his own
};

}  // namespace hollimar::world::testing
