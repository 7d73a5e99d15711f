// A world with a small stable catalog (two horse types, their look items, the Horse Island
// tickets, the stable care help item) and the rider Anna, for the tests of the stable and of
// stable care help: horses are added with SQL, replies are read back as horse records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/world/rules/horses.hpp"
#include "server/world/rules/tests/quest_world.hpp"
#include "tests/support/proto/player_reader.hpp"

namespace hollimar::world::testing {

inline constexpr std::uint32_t ARABIAN = 10;  // 40 star coins, body and hair items known
inline constexpr std::uint32_t SHIRE = 11;    // free, from rider level 5; its hair item unknown
inline constexpr std::uint32_t BODY_ITEM = 501;
inline constexpr std::uint32_t HAIR_ITEM = 502;
inline constexpr std::uint32_t SHILLING_TICKET = 3186;  // 500 shillings, no star-coin price
inline constexpr std::uint32_t STAR_TICKET = 3187;      // 12.5 star coins, no shilling price
inline constexpr std::uint32_t NOT_A_TICKET = 3188;     // priced, but not a ticket
using horses::CARE_HELP_ITEM;

// `care_help_price`: the star-coin price of item 2743; none leaves the item out.
inline catalog::Catalog stable_catalog(std::optional<float> care_help_price = std::nullopt) {
  catalog::Tables t;
  t.items[BODY_ITEM] = {BODY_ITEM, "HorseBody_3", 0, {0, 0}};
  t.items[HAIR_ITEM] = {HAIR_ITEM, "HorseHair_7", 0, {0, 0}};
  t.items[SHILLING_TICKET] = {SHILLING_TICKET, "TicketA", 0, {500, 0}};
  t.items[STAR_TICKET] = {STAR_TICKET, "TicketB", 0, {0, 12.5f}};
  t.items[NOT_A_TICKET] = {NOT_A_TICKET, "TicketC", 0, {10, 10}};
  if (care_help_price)
    t.items[CARE_HELP_ITEM] = {CARE_HELP_ITEM, "CareHelp", 0, {0, *care_help_price}};
  t.horse_types[ARABIAN] = {ARABIAN, "Arabian", 40, {BODY_ITEM, HAIR_ITEM}, 0};
  t.horse_types[SHIRE] = {SHIRE, "Shire", 0, {BODY_ITEM, 999}, 5};
  return catalog::Catalog::from_tables(std::move(t));
}

class StableWorldTest : public QuestWorldTest {
 public:
  // The rider in a world with the stable catalog, with these balances.
  void open(std::int32_t star_money, std::int32_t money = 500,
            std::optional<float> care_help_price = std::nullopt) {
    start({}, star_money, stable_catalog(care_help_price));
    sql("UPDATE characters SET money = ?2 WHERE id = ?1", anna.character_id, money);
    world->player(1)->character.money = money;
    logs.clear();
  }
  const Player& rider() { return *world->player(1); }
  std::int64_t horses_of_anna() {
    return read("SELECT COUNT(*) FROM horses WHERE character_id = ?1");
  }
  std::int64_t stored_money() { return read("SELECT money FROM characters WHERE id = ?1"); }
  // Stalls 1..n taken by new horses; their ids.
  std::vector<std::uint32_t> fill_stalls(int n) {
    std::vector<std::uint32_t> ids;
    for (int s = 1; s <= n; ++s)
      ids.push_back(add_horse(anna, "Stall" + std::to_string(s), s, false));
    return ids;
  }
};

// The one horse record of a 165, 175 or 176 body (`skip` u32 values before it, as in 161).
inline messages::HorseRecord single_horse(const std::vector<std::uint8_t>& body, bool own,
                                          int skip = 0) {
  messages::testing::PlayerReader reader(body);
  for (int i = 0; i < skip; ++i) reader.read_u32();
  messages::HorseRecord h = reader.read_horse(own);
  EXPECT_EQ(reader.remaining(), 0u);
  return h;
}

}  // namespace hollimar::world::testing
