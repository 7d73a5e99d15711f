// A world with a small client catalog (three quests, two factions) and one rider, for the
// tests of the quest, faction and progress rules: riders enter with the star coins a case
// needs, replies are read as u32 values and the store is read back with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/stable.hpp"
#include "server/gamedata/catalog.hpp"
#include "tests/support/proto/player_reader.hpp"
#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {

// Quests of the catalog: 7 pays xp, horse xp and money; 8 also reputation with faction 3;
// 9 is a daily quest.
inline constexpr std::uint16_t PAYING_QUEST = 7;
inline constexpr std::uint16_t FACTION_QUEST = 8;
inline constexpr std::uint16_t DAILY_QUEST = 9;
inline constexpr catalog::QuestReward PAYING_REWARD{350, 1000, 100, 0, 0};
inline constexpr catalog::QuestReward FACTION_REWARD{10, 10, 0, 3, 100};

inline catalog::Catalog quest_catalog() {
  catalog::Tables t;
  t.quests[PAYING_QUEST] = {PAYING_QUEST, "Paying", 0, PAYING_REWARD};
  t.quests[FACTION_QUEST] = {FACTION_QUEST, "Faction", 0, FACTION_REWARD};
  t.quests[DAILY_QUEST] = {DAILY_QUEST, "Daily", 2, {5, 0, 0, 0, 0}};
  t.factions[3] = {3, "Riders"};
  t.factions[5] = {5, "Breeders"};
  return catalog::Catalog::from_tables(std::move(t));
}

class QuestWorldTest : public WorldTest {
 public:  // case tables set the world up through these
  using WorldTest::take;
  QuestWorldTest() { anna = make_rider("anna", "Anna", "Berg"); }

  // A world with `catalog` and `config`, and the rider spawned in it with `star_money`; the
  // rider's own record of the spawn. The log holds what the spawn logged.
  messages::PlayerRecord start(server::GameConfig config = {}, std::int32_t star_money = 0,
                               std::optional<catalog::Catalog> catalog = quest_catalog()) {
    logs.clear();
    make_world(std::move(config),
               catalog ? std::move(*catalog) : catalog::new_catalog(std::nullopt));
    sql("UPDATE characters SET star_money = ?2 WHERE id = ?1", anna.character_id, star_money);
    login(1, anna);
    advance(std::chrono::milliseconds(world->config.spawn_delay_ms));
    tick();
    std::optional<messages::PlayerRecord> own;
    for (const Sent& s : take()) {
      if (s.id == server_id::PLAYER_RECORD && s.to == 1)
        own = messages::testing::read_player(s.payload);
    }
    EXPECT_TRUE(own && own->own) << "no own record at the spawn";
    return own.value_or(messages::PlayerRecord{});
  }

  // Runs SQL on the test database (setting rows up, dropping a table to make the store fail).
  template <typename... Args>
  void sql(std::string_view statement, const Args&... args) {
    db->locked([&](sqlite::Connection& c) { c.execute(statement, args...); });
  }
  // One integer read with SQL (?1 the rider's id); -1 when no row matches.
  std::int64_t read(std::string_view query) {
    return db->locked([&](sqlite::Connection& c) {
      return c.first_value<std::int64_t>(query, anna.character_id).value_or(-1);
    });
  }
  std::int64_t stored_star_money() {
    return read("SELECT star_money FROM characters WHERE id = ?1");
  }
  // Adds to the stored star coins behind the world's back: the world's copy goes stale.
  void change_stored_star_money(std::int32_t change) {
    db::add_money(*db, anna.character_id, db::Currency::star_money, change);
  }

  void send_u32s(std::uint8_t id, const std::vector<std::uint32_t>& values) {
    send(1, id, stream::u32_bytes(values));
  }

  Rider anna;
};

// A reply as its id and u32 values.
struct Reply {
  std::uint8_t id = 0;
  std::vector<std::uint32_t> values;
  bool operator==(const Reply&) const = default;
};

inline std::vector<Reply> replies(const std::vector<Sent>& sent) {
  std::vector<Reply> out;
  for (const Sent& s : sent) {
    EXPECT_EQ(s.to, 1u);
    EXPECT_EQ(s.delivery, 0);
    EXPECT_EQ(s.payload.size() % 4, 0u);
    Body b(s.payload);
    Reply r{s.id, {}};
    while (b.remaining() >= 4) r.values.push_back(b.u32());
    out.push_back(std::move(r));
  }
  return out;
}

// True when one logged line holds every one of `parts`; an empty list asks for nothing.
inline bool logged(const testsupport::LogCapture& logs, const std::vector<std::string>& parts) {
  if (parts.empty()) return true;
  for (const std::string& line : logs.lines()) {
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

inline void PrintTo(const Reply& r, std::ostream* os) {
  *os << "Reply " << int{r.id} << " {";
  for (std::uint32_t v : r.values) *os << " " << v;
  *os << " }";
}

}  // namespace hollimar::world::testing
