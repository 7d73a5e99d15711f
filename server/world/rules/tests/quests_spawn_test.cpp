// The quest steps of the spawn: rewards of earlier completions paid late, the quest list
// with daily quests made available again, and the faction list of the own record.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "server/world/rules/tests/quest_world.hpp"

namespace hollimar::world::testing {
namespace {

constexpr std::int64_t SECONDS_A_DAY = 86400;

class QuestSpawn : public QuestWorldTest {
 protected:
  // A stored quest row completed whole days before now; the spawn comes 1.5 s later, on the
  // same local day (the clock stands at 22:13 UTC).
  void stored_quest(std::uint16_t quest, int state, int data, std::int64_t completed_days_ago,
                    bool rewarded) {
    sql("INSERT INTO quests VALUES (?1, ?2, ?3, ?4, ?5, ?6)", anna.character_id, quest, state, data,
        clock->unix_seconds() - completed_days_ago * SECONDS_A_DAY, rewarded);
  }
  std::int64_t rewarded(std::uint16_t quest) {
    return read("SELECT rewarded FROM quests WHERE character_id = ?1 AND quest_id = " +
                std::to_string(quest));
  }
};

std::vector<std::string> quest_list(const messages::PlayerRecord& r) {
  std::vector<std::string> out;
  for (const auto& q : r.own->quests) {
    out.push_back(fmt::format("{} {} {} {}", q.quest, q.state, q.data, q.days));
  }
  return out;
}

std::vector<std::string> faction_list(const messages::PlayerRecord& r) {
  std::vector<std::string> out;
  for (const auto& f : r.own->factions) {
    out.push_back(fmt::format("{} {} {}", f.faction, f.reputation, f.tier));
  }
  return out;
}

TEST_F(QuestSpawn, LateRewardIsPaidAndShowsInTheOwnRecord) {
  stored_quest(PAYING_QUEST, 5, 0, 1, false);
  const messages::PlayerRecord own = start();
  EXPECT_EQ(own.xp, 350u);
  EXPECT_EQ(own.level, 2u);
  EXPECT_EQ(own.own->money, 600);
  EXPECT_EQ(own.horse.xp, 1000u);
  EXPECT_EQ(own.horse.level, 3u);
  EXPECT_EQ(rewarded(PAYING_QUEST), 1);
  EXPECT_EQ(world->player(1)->character.xp, 350u);
  EXPECT_EQ(world->player(1)->horse.xp, 1000u);
  EXPECT_EQ(quest_list(own), std::vector<std::string>{"7 5 0 1"});
  EXPECT_TRUE(logged(logs, {"INFO hollimar_server::quests: paid the rewards of quests completed "
                            "before quest rewards existed sid=1 quests=[7: QuestReward { xp: 350",
                            "totals=Totals { xp: 350, level: 2, money: 600, horse_xp: 1000"}))
      << ::testing::PrintToString(logs.lines());
}

// The quest stays unpaid while the game folder lacks it and is paid at the first spawn whose
// catalog knows it: the reward is not lost to an incomplete folder.
TEST_F(QuestSpawn, QuestTheCatalogLacksWaitsForACatalogThatKnowsIt) {
  stored_quest(40, 5, 0, 1, false);
  messages::PlayerRecord own = start();
  EXPECT_EQ(rewarded(40), 0);
  EXPECT_EQ(own.xp, 0u);

  catalog::Tables tables = quest_catalog().tables();
  tables.quests[40] = {40, "Found later", 0, {70, 0, 5, 0, 0}};
  own = start({}, 0, catalog::Catalog::from_tables(tables));
  EXPECT_EQ(rewarded(40), 1);
  EXPECT_EQ(own.xp, 70u);
  EXPECT_EQ(own.own->money, 505);
}

TEST_F(QuestSpawn, EmptyCatalogPaysNothingAndListsNoFaction) {
  stored_quest(PAYING_QUEST, 5, 0, 1, false);
  sql("INSERT INTO factions VALUES (?1, 3, 100)", anna.character_id);
  const messages::PlayerRecord own = start({}, 0, std::nullopt);
  EXPECT_EQ(rewarded(PAYING_QUEST), 0);
  EXPECT_EQ(own.xp, 0u);
  EXPECT_EQ(own.own->money, 500);
  EXPECT_TRUE(own.own->factions.empty());
  EXPECT_EQ(quest_list(own), std::vector<std::string>{"7 5 0 1"});
}

TEST_F(QuestSpawn, FactionListHoldsCatalogFactionsWithReputationCapped) {
  sql("INSERT INTO factions VALUES (?1, 3, 100), (?1, 4, 50), (?1, 5, 70000), (?1, 70003, 9)",
      anna.character_id);
  const messages::PlayerRecord own = start();
  EXPECT_EQ(faction_list(own), (std::vector<std::string>{"3 100 0", "5 65535 5"}));
  // Left out of the list, still stored.
  EXPECT_EQ(read("SELECT COUNT(*) FROM factions WHERE character_id = ?1"), 4);
}

TEST_F(QuestSpawn, DailyQuestOfAnEarlierDayIsListedAvailableAndStoredOpen) {
  stored_quest(PAYING_QUEST, 5, 2, 3, true);
  stored_quest(DAILY_QUEST, 5, 4, 1, true);
  const messages::PlayerRecord own = start();
  EXPECT_EQ(quest_list(own), (std::vector<std::string>{"7 5 2 3", "9 255 0 0"}));
  EXPECT_EQ(read("SELECT state * 1000 + data * 10 + rewarded FROM quests WHERE character_id = "
                 "?1 AND quest_id = 9"),
            1000);
  EXPECT_TRUE(logged(logs, {"INFO hollimar_server::quests: daily quests available again sid=1 "
                            "quests=[9]"}));
}

}  // namespace
}  // namespace hollimar::world::testing
