// Faction reputation gained (message 64) and faction levels bought (67), and the faction
// list the spawn puts into the player record.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "server/world/rules/quests.hpp"
#include "server/world/rules/tests/quest_world.hpp"

namespace hollimar::world::testing {
namespace {

// One message and what must follow from it. The defaults describe a reputation report that has no
// effect: no row before or after, 30 star coins throughout and no reply, so a case names only what
// differs.
struct FactionCase {
  std::string name{};
  // Lets a failed case be printed by its name instead of its raw bytes.
  friend void PrintTo(const FactionCase& c, std::ostream* os) { *os << c.name; }
  std::uint8_t id = client_id::FACTION_REPUTATION;
  std::vector<std::uint32_t> body{};
  // Unset means that no row exists, which is not the same as a stored 0: a gain of 0 creates the
  // row.
  std::optional<std::uint32_t> stored_before{};  // faction 7's reputation before the message
  // Star coins charged for one level; 0 makes levels free.
  std::int32_t price = 10;
  std::int32_t stars = 30;
  // Runs after the world has started and the earlier reputation is stored, just before the message
  // is sent.
  std::function<void(QuestWorldTest&)> before = [](QuestWorldTest&) {};
  // An empty list expects silence, which is how a dropped or failed message shows.
  std::vector<Reply> replies{};
  std::int64_t stored_after = -1;  // faction 7's reputation afterwards; -1 for no row
  // Matches the default of stars, so a case that changes the starting balance has to set this as
  // well.
  std::int64_t stars_after = 30;
  std::vector<std::string> log{};  // parts of one logged line
};

class Faction : public QuestWorldTest, public ::testing::WithParamInterface<FactionCase> {};

TEST_P(Faction, StoresReputationAndChargesForLevelsGained) {
  const FactionCase& c = GetParam();
  server::GameConfig config;
  config.faction_level_star_coins = c.price;
  start(config, c.stars);
  if (c.stored_before) {
    sql("INSERT INTO factions (character_id, faction_id, reputation) VALUES (?1, 7, ?2)",
        anna.character_id, *c.stored_before);
  }
  // Has to follow the insert above: the triggers some cases install would refuse that row too.
  c.before(*this);
  send_u32s(c.id, c.body);
  EXPECT_EQ(replies(take()), c.replies);
  EXPECT_EQ(read("SELECT reputation FROM factions WHERE character_id = ?1 AND faction_id = 7"),
            c.stored_after);
  // Guards the cases with faction 70000: besides getting no reply, they must leave no row behind.
  EXPECT_EQ(read("SELECT COUNT(*) FROM factions WHERE character_id = ?1 AND faction_id > 65535"),
            0);
  // The charge must appear both in the database and on the world's player; the two are separate
  // copies.
  EXPECT_EQ(stored_star_money(), c.stars_after);
  EXPECT_EQ(world->player(1)->character.star_money, c.stars_after);
  EXPECT_TRUE(logged(logs, c.log)) << ::testing::PrintToString(logs.lines());
}

constexpr std::uint8_t GAINED = client_id::FACTION_REPUTATION;
constexpr std::uint8_t BOUGHT = client_id::FACTION_LEVEL_BOUGHT;
constexpr std::uint8_t GAINED_REPLY = server_id::FACTION_REPUTATION_REPLY;
constexpr std::uint8_t BOUGHT_REPLY = server_id::FACTION_LEVEL_REPLY;

// Makes the database reject both new and changed faction rows, so a case fails on saving whether
// or not the faction had a row. Reading still works, and the text given here is the one expected
// in the log.
void refuse_faction_writes(QuestWorldTest& t) {
  for (const char* when : {"INSERT", "UPDATE"}) {
    t.sql(std::string("CREATE TRIGGER no_") + when + " BEFORE " + when +
          " ON factions BEGIN SELECT RAISE(ABORT, 'ledger locked'); END");
  }
}

// A gain is answered with faction, reputation and tier; a bought level adds the star coins left. A
// level lifts the reputation to where the next tier starts: 0 to 500, 1499 to 1500, 6000 to 6001.
// Gains stop at 6001 as well, so 5000 + 10000 gives 6001 and tier 5. The price of 10 turns 30 star
// coins into 20, while a balance of 4 falls to 0 and the level is still given. When the reputation
// cannot be read or saved, nothing is charged and no reply goes out.
INSTANTIATE_TEST_SUITE_P(
    Reports, Faction,
    ::testing::Values(
        FactionCase{.name = "GainOfZeroCreatesTheFaction",
                    .body = {7, 0},
                    .replies = {{GAINED_REPLY, {7, 0, 0}}},
                    .stored_after = 0,
                    .log = {"INFO hollimar_server::quests: faction reputation sid=1 faction=7 "
                            "amount=0 reputation=0"}},
        FactionCase{.name = "GainStopsAt6001",
                    .body = {7, 10000},
                    .stored_before = 5000,
                    .replies = {{GAINED_REPLY, {7, 6001, 5}}},
                    .stored_after = 6001},
        FactionCase{
            .name = "GainForAFactionAbove65535IsDropped", .body = {70000, 10}, .replies = {}},
        FactionCase{.name = "GainNotStoredIsNotAnswered",
                    .body = {7, 10},
                    .before = refuse_faction_writes,
                    .replies = {},
                    .log = {"WARN hollimar_server::quests: saving reputation failed: ledger "
                            "locked sid=1"}},
        FactionCase{.name = "LevelFromNothingReaches500",
                    .id = BOUGHT,
                    .body = {7},
                    .replies = {{BOUGHT_REPLY, {7, 500, 1, 20}}},
                    .stored_after = 500,
                    .stars_after = 20,
                    .log = {"INFO hollimar_server::quests: faction level bought sid=1 faction=7 "
                            "reputation=500"}},
        FactionCase{.name = "LevelAt1499Reaches1500",
                    .id = BOUGHT,
                    .body = {7},
                    .stored_before = 1499,
                    .replies = {{BOUGHT_REPLY, {7, 1500, 2, 20}}},
                    .stored_after = 1500,
                    .stars_after = 20},
        FactionCase{.name = "LevelAt6000Reaches6001",
                    .id = BOUGHT,
                    .body = {7},
                    .stored_before = 6000,
                    .replies = {{BOUGHT_REPLY, {7, 6001, 5, 20}}},
                    .stored_after = 6001,
                    .stars_after = 20},
        // Nothing left to buy: the top level is not charged again.
        FactionCase{.name = "LevelAt6001IsNotCharged",
                    .id = BOUGHT,
                    .body = {7},
                    .stored_before = 6001,
                    .replies = {{BOUGHT_REPLY, {7, 6001, 5, 30}}},
                    .stored_after = 6001},
        FactionCase{.name = "LevelWithoutPriceKeepsTheBalance",
                    .id = BOUGHT,
                    .body = {7},
                    .price = 0,
                    .replies = {{BOUGHT_REPLY, {7, 500, 1, 30}}},
                    .stored_after = 500},
        FactionCase{.name = "LevelOnAShortBalanceStopsAtZero",
                    .id = BOUGHT,
                    .body = {7},
                    .stars = 4,
                    .replies = {{BOUGHT_REPLY, {7, 500, 1, 0}}},
                    .stored_after = 500,
                    .stars_after = 0},
        FactionCase{.name = "LevelForAFactionAbove65535IsDropped",
                    .id = BOUGHT,
                    .body = {70000},
                    .replies = {}},
        // The level bought depends on the stored reputation: unknown, nothing is sold.
        FactionCase{.name = "LevelWithoutTheStoredReputationIsNotSold",
                    .id = BOUGHT,
                    .body = {7},
                    .before =
                        [](QuestWorldTest& w) {
                          // A row that does not read back (reputation below 0).
                          w.sql("INSERT INTO factions VALUES (?1, 9, -5)", w.anna.character_id);
                        },
                    .replies = {},
                    .log = {"WARN hollimar_server::quests: loading factions failed: "}},
        FactionCase{.name = "LevelNotStoredIsNotCharged",
                    .id = BOUGHT,
                    .body = {7},
                    .stored_before = 800,
                    .before = refuse_faction_writes,
                    .replies = {},
                    .stored_after = 800,
                    .log = {"WARN hollimar_server::quests: saving reputation failed: ledger "
                            "locked sid=1"}}),
    [](const auto& c) { return c.param.name; });

// Takes the values on both sides of each bound: 499 is tier 0 and 500 is tier 1. Tier 4 holds the
// single value 6000, and everything from 6001 up to the largest 32-bit number is tier 5.
TEST(ReputationTier, BoundsOfEachTier) {
  const std::vector<std::pair<std::uint32_t, std::uint8_t>> cases{
      {0, 0},    {499, 0},  {500, 1},  {1499, 1}, {1500, 2},      {2999, 2},
      {3000, 3}, {5999, 3}, {6000, 4}, {6001, 5}, {0xFFFFFFFF, 5}};
  for (const auto& [reputation, tier] : cases) {
    EXPECT_EQ(quests::reputation_tier(reputation), tier) << reputation;
  }
}

// The list for the spawn leaves out factions the catalog does not know and caps the reputation at
// 65535. Faction 5 with 70000 therefore becomes 65535 in tier 5; cutting it to 16 bits would give
// 4464, which is tier 3.
TEST(FactionEntries, OnlyCatalogFactionsWithReputationCapped) {
  const std::vector<db::FactionRow> rows{
      {3, 100}, {4, 9000}, {5, 70000}, {70003, 10}};  // 4 and 70003 are not in the catalog
  EXPECT_EQ(quests::faction_entries(rows, quest_catalog()),
            (std::vector<db::FactionListEntry>{{3, 100, 0}, {5, 65535, 5}}));
  // With an empty catalog no faction is known, so even rows with reputation give an empty list.
  EXPECT_TRUE(quests::faction_entries(rows, catalog::Catalog::from_tables({})).empty());
}

}  // namespace
}  // namespace hollimar::world::testing
