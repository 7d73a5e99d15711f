/*
 * Exercises the life of a quest row, from unlocking and saving through completion, payment and
 * reset, together with the reputation a reward may add. Completion and payment are separate facts:
 * state 5 marks a quest as done, while the rewarded column remembers that it was settled and
 * blocks another payment. Tests go through the complete helper or call the functions directly,
 * then check the returned Totals against what the database holds. Several tests make a step fail
 * to show that the earlier steps of the same call are undone.
 */
#include "server/db/quests.hpp"

#include <gtest/gtest.h>

#include "server/db/characters.hpp"
#include "server/db/tests/db_test_support.hpp"

namespace hollimar::db {
namespace {

using testing::DbTest;

// Level = xp / 100 + 1 for riders, xp / 50 + 1 for horses: easy to check.
std::uint32_t test_level(std::uint32_t xp, LevelOf table) {
  return table == LevelOf::rider ? xp / 100 + 1 : xp / 50 + 1;
}

// The rider starts with 500 money, so expected balances in these tests are 500 plus or minus the
// reward. The completion time is fixed at 1234 to make stored rows predictable.
class QuestsTest : public DbTest {
 protected:
  void SetUp() override { rider = make_rider("anna", "Anna", "Smith", 500); }
  // Returns totals only when this call paid a reward. An empty result covers both a completion
  // without reward and one that was settled before, so tests look at the row or the balance to
  // tell them apart.
  std::optional<Totals> complete(std::uint16_t quest, const std::optional<QuestReward>& reward,
                                 std::uint8_t data = 1) {
    return complete_quest(db, rider.character, rider.horse, quest, data, reward, 1234, test_level);
  }
  std::int64_t money() {
    return value<std::int64_t>("SELECT money FROM characters WHERE id = ?1", rider.character);
  }
  // A column name cannot be a bound parameter, so it is joined into the SQL text; callers here
  // pass literals. This is how tests see the rewarded flag, which QuestRow does not carry.
  std::int64_t quest_field(std::uint16_t quest, const char* column) {
    return value<std::int64_t>(
        std::string("SELECT ") + column + " FROM quests WHERE character_id = ?1 AND quest_id = ?2",
        rider.character, quest);
  }
  Rider rider;
};

TEST_F(QuestsTest, SaveKeepsCompletionAndFlag) {
  // A finished quest: state 5, data 0, completed at 99, already rewarded. Saving it again must
  // replace state and data but leave the last two columns, or the reward could be paid twice.
  exec("INSERT INTO quests VALUES (?1, 3, 5, 0, 99, 1)", rider.character);
  save_quest(db, rider.character, 3, 2, 7);
  save_quest(db, rider.character, 1, 4, 0);
  // Quest 1 was saved last but comes first, since rows are expected by ascending quest id.
  EXPECT_EQ(load_quests(db, rider.character),
            (std::vector<QuestRow>{{1, 4, 0, std::nullopt}, {3, 2, 7, 99}}));
  EXPECT_EQ(quest_field(3, "rewarded"), 1);
}

TEST_F(QuestsTest, UnlockTouchesOnlyNewAndOpenQuests) {
  // States 1 and 0 count as open and move to 255, while quest 8 in state 3 must stay as it is. The
  // data value 4 survives in each existing row; the new quest 9 starts with data 0.
  exec(
      "INSERT INTO quests (character_id, quest_id, state, data) VALUES (?1, 7, 1, 4), "
      "(?1, 8, 3, 4), (?1, 6, 0, 4)",
      rider.character);
  const std::vector<std::uint16_t> ids{7, 8, 9, 6};
  unlock_quests(db, rider.character, ids);
  EXPECT_EQ(load_quests(db, rider.character), (std::vector<QuestRow>{{6, 255, 4, std::nullopt},
                                                                     {7, 255, 4, std::nullopt},
                                                                     {8, 3, 4, std::nullopt},
                                                                     {9, 255, 0, std::nullopt}}));
}

TEST_F(QuestsTest, BuyingUnlocksStoresThemAndChargesInOneTransaction) {
  const auto stars = [&] {
    return value<std::int64_t>("SELECT star_money FROM characters WHERE id = ?1", rider.character);
  };
  exec("UPDATE characters SET star_money = 4 WHERE id = ?1", rider.character);
  exec("INSERT INTO quests (character_id, quest_id, state, data) VALUES (?1, 8, 3, 4)",
       rider.character);
  // Quest 8 is already past unlocking and keeps its state, yet the purchase still charges the
  // whole price: 4 - 10 is held at 0.
  const std::vector<std::uint16_t> ids{7, 8};
  // A price above the balance is not refused: the balance stops at 0.
  EXPECT_EQ(buy_quest_unlocks(db, rider.character, ids, 10), std::optional<std::int32_t>(0));
  EXPECT_EQ(load_quests(db, rider.character),
            (std::vector<QuestRow>{{7, 255, 0, std::nullopt}, {8, 3, 4, std::nullopt}}));

  // Nothing to unlock or no price: nothing is charged and no balance comes back.
  exec("UPDATE characters SET star_money = 50 WHERE id = ?1", rider.character);
  EXPECT_EQ(buy_quest_unlocks(db, rider.character, {}, 10), std::nullopt);
  const std::vector<std::uint16_t> nine{9};
  EXPECT_EQ(buy_quest_unlocks(db, rider.character, nine, 0), std::nullopt);
  EXPECT_EQ(stars(), 50);
  // The free unlock of quest 9 was stored next to 7 and 8, even though it returned no balance.
  EXPECT_EQ(load_quests(db, rider.character).size(), 3u);

  // A failing charge (no such rider) takes the unlocks back with it.
  const std::vector<std::uint16_t> twelve{12};
  EXPECT_THROW(buy_quest_unlocks(db, rider.character + 100, twelve, 5), std::exception);
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM quests WHERE quest_id = 12"), 0);
}

TEST_F(QuestsTest, ResetClearsStateDataAndFlag) {
  exec("INSERT INTO quests VALUES (?1, 3, 5, 9, 99, 1)", rider.character);
  // Quest 4 has no row, and resetting must not create one. Quest 3 goes back to state 1 and data 0
  // but keeps its completion time of 99.
  const std::vector<std::uint16_t> ids{3, 4};
  reset_quest(db, rider.character, ids);
  EXPECT_EQ(load_quests(db, rider.character), (std::vector<QuestRow>{{3, 1, 0, 99}}));
  EXPECT_EQ(quest_field(3, "rewarded"), 0);
}

TEST_F(QuestsTest, CompleteTwicePaysOnce) {
  // The order is xp, horse xp, money, faction, reputation. With test_level, 250 xp gives 250 / 100
  // + 1 = 3 and 120 horse xp gives 120 / 50 + 1 = 3; money becomes 500 + 100 = 600.
  const QuestReward reward{250, 120, 100, 0, 0};
  const auto first = complete(4, reward);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Totals{250, 3, 600, 120, 3, std::nullopt}));
  // Levels are stored along with the xp, not just reported in the totals.
  EXPECT_EQ(load_character(db, rider.account)->level, 3u);
  EXPECT_EQ(load_horse(db, rider.horse)->level, 3u);
  EXPECT_EQ(load_quests(db, rider.character), (std::vector<QuestRow>{{4, 5, 1, 1234}}));
  // The second report brings data 2, but the finished row keeps data 1 as well as its unpaid-again
  // balance.
  EXPECT_EQ(complete(4, reward, 2), std::nullopt);
  EXPECT_EQ(money(), 600);
  EXPECT_EQ(load_quests(db, rider.character), (std::vector<QuestRow>{{4, 5, 1, 1234}}));
  EXPECT_TRUE(unrewarded_quests(db, rider.character).empty());
}

TEST_F(QuestsTest, CompletionWithoutRewardCanBePaidLater) {
  EXPECT_EQ(complete(4, std::nullopt), std::nullopt);
  // Completing without a reward leaves the quest listed as unrewarded, so a later call that does
  // bring one can still pay: 500 + 5 = 505.
  EXPECT_EQ(unrewarded_quests(db, rider.character), (std::vector<std::uint16_t>{4}));
  EXPECT_TRUE(complete(4, QuestReward{10, 0, 5, 0, 0}));
  EXPECT_EQ(money(), 505);
  EXPECT_TRUE(unrewarded_quests(db, rider.character).empty());
}

TEST_F(QuestsTest, PayQuestReward) {
  EXPECT_EQ(complete(4, std::nullopt), std::nullopt);
  EXPECT_EQ(complete(5, std::nullopt), std::nullopt);
  // Without a reward the quest is marked paid and never paid afterwards.
  EXPECT_EQ(pay_quest_reward(db, rider.character, rider.horse, 4, std::nullopt, test_level),
            std::nullopt);
  EXPECT_EQ(quest_field(4, "rewarded"), 1);
  EXPECT_EQ(
      pay_quest_reward(db, rider.character, rider.horse, 4, QuestReward{1, 1, 1, 0, 0}, test_level),
      std::nullopt);
  const auto paid =
      pay_quest_reward(db, rider.character, rider.horse, 5, QuestReward{0, 0, 7, 0, 0}, test_level);
  ASSERT_TRUE(paid);
  // 500 + 7: the reward offered for quest 4 after it was marked paid added nothing.
  EXPECT_EQ(paid->money, 507);
  EXPECT_EQ(
      pay_quest_reward(db, rider.character, rider.horse, 5, QuestReward{0, 0, 7, 0, 0}, test_level),
      std::nullopt);
  // A quest that is not completed is not paid.
  save_quest(db, rider.character, 6, 3, 0);
  EXPECT_EQ(
      pay_quest_reward(db, rider.character, rider.horse, 6, QuestReward{0, 0, 7, 0, 0}, test_level),
      std::nullopt);
  EXPECT_EQ(money(), 507);
}

TEST_F(QuestsTest, RewardedFlagSurvivesAnUndoneReport) {
  const QuestReward reward{0, 0, 100, 0, 0};
  ASSERT_TRUE(complete(4, reward));
  // The client reports the quest undone and then done again: no second payment.
  save_quest(db, rider.character, 4, 3, 0);
  EXPECT_EQ(complete(4, reward), std::nullopt);
  EXPECT_EQ(money(), 600);
  // The quest is done again although nothing was paid, so state and payment move independently.
  EXPECT_EQ(quest_field(4, "state"), 5);
  EXPECT_EQ(quest_field(4, "rewarded"), 1);
  // A completion without reward does not clear the flag either.
  save_quest(db, rider.character, 4, 3, 0);
  EXPECT_EQ(complete(4, std::nullopt), std::nullopt);
  EXPECT_EQ(quest_field(4, "rewarded"), 1);
  EXPECT_EQ(complete(4, reward), std::nullopt);
  EXPECT_EQ(money(), 600);
  // Only the daily reset makes it payable again.
  const std::vector<std::uint16_t> ids{4};
  reset_quest(db, rider.character, ids);
  EXPECT_TRUE(complete(4, reward));
  EXPECT_EQ(money(), 700);
}

TEST_F(QuestsTest, RewardBounds) {
  // xp and money are the rider's values before the reward; the horse starts each case at 0 xp.
  struct Case {
    const char* name;
    std::int64_t xp;
    std::int64_t money;
    QuestReward reward;
    Totals expected;
  };
  // Sums must be formed in a type wider than 32 bits before they are limited to 0 or
  // 2,000,000,000. In the last case 5 + 4,294,967,295 would wrap to 4 in 32 bits. At the cap the
  // rider's level is 2,000,000,000 / 100 + 1 = 20,000,001 and the horse's is 40,000,001.
  const Case cases[] = {
      {"money stops at 0", 0, 500, {0, 0, -600, 0, 0}, {0, 1, 0, 0, 1, std::nullopt}},
      {"xp stops at the cap",
       1'999'999'990,
       0,
       {100, 0, 0, 0, 0},
       {2'000'000'000, 20'000'001, 0, 0, 1, std::nullopt}},
      {"money stops at the cap",
       0,
       1'999'999'999,
       {0, 0, 2'000'000'000, 0, 0},
       {0, 1, 2'000'000'000, 0, 1, std::nullopt}},
      {"largest reward xp",
       5,
       0,
       {4'294'967'295u, 4'294'967'295u, 0, 0, 0},
       {2'000'000'000, 20'000'001, 0, 2'000'000'000, 40'000'001, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE characters SET xp = ?2, money = ?3 WHERE id = ?1", rider.character, c.xp, c.money);
    exec("UPDATE horses SET xp = 0");
    // Every case completes quest 4, so the row of the previous case has to go or its rewarded flag
    // would block the payment.
    exec("DELETE FROM quests");
    EXPECT_EQ(complete(4, c.reward), c.expected);
  }
}

TEST_F(QuestsTest, RewardReputation) {
  // The last two reward values are the faction and the reputation to add; the totals return the
  // faction with its new sum.
  EXPECT_EQ(complete(1, QuestReward{0, 0, 0, 3, 100})->faction, std::pair(3u, 100u));
  exec("UPDATE factions SET reputation = 5990");
  // 5990 + 100 = 6090 is held at 6001, and the totals report the stored value, not the raw sum.
  EXPECT_EQ(complete(2, QuestReward{0, 0, 0, 3, 100})->faction, std::pair(3u, 6001u));
  EXPECT_EQ(load_factions(db, rider.character), (std::vector<FactionRow>{{3, 6001}}));
}

TEST_F(QuestsTest, AddReputationFloorAndCap) {
  struct Case {
    std::optional<std::uint32_t> stored;
    std::uint32_t delta;
    std::uint32_t floor;
    std::uint32_t expected;
  };
  // A missing row counts as 0, so a floor of 500 gives 500. The floor raises 200 to 500 but leaves
  // 800 alone. The cap of 6001 wins over a floor of 9000. Adding 4,294,967,295 to 100 would wrap
  // to 99 in 32 bits, so the sum needs a wider type to end at the cap.
  const Case cases[] = {
      {200, 0, 500, 500},        {800, 0, 500, 800}, {std::nullopt, 0, 500, 500},
      {std::nullopt, 50, 0, 50}, {6000, 5, 0, 6001}, {100, 4'294'967'295u, 0, 6001},
      {100, 0, 9000, 6001},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM factions");
    if (c.stored) exec("INSERT INTO factions VALUES (?1, 2, ?2)", rider.character, *c.stored);
    EXPECT_EQ(add_reputation(db, rider.character, 2, c.delta, c.floor), c.expected);
    EXPECT_EQ(load_factions(db, rider.character), (std::vector<FactionRow>{{2, c.expected}}));
  }
}

TEST_F(QuestsTest, FailedRewardRollsBackTheCompletion) {
  // Horse 999 does not exist, so the call fails. The quest row, the rider's xp and the money must
  // then be as before, which needs one transaction around completion and reward.
  EXPECT_THROW(
      complete_quest(db, rider.character, 999, 4, 1, QuestReward{10, 10, 10, 0, 0}, 1, test_level),
      error::Error);
  EXPECT_TRUE(load_quests(db, rider.character).empty());
  EXPECT_EQ(money(), 500);
  EXPECT_EQ(load_character(db, rider.account)->xp, 0u);
}

TEST_F(QuestsTest, StrictReads) {
  // 70000 exceeds a 16-bit quest id and -5 is no unsigned reputation. Both loads must throw rather
  // than return a truncated number.
  exec("INSERT INTO quests (character_id, quest_id, state, data) VALUES (?1, 70000, 1, 0)",
       rider.character);
  EXPECT_THROW(load_quests(db, rider.character), sqlite::ConversionError);
  exec("INSERT INTO factions VALUES (?1, 1, -5)", rider.character);
  EXPECT_THROW(load_factions(db, rider.character), sqlite::ConversionError);
}

TEST(QuestLogTextTest, Totals) {
  // The log text has a fixed form; a missing faction is written as "none" so the field is still
  // present.
  EXPECT_EQ(to_log_text(Totals{1, 2, 3, 4, 5, std::pair(6u, 7u)}),
            "Totals { xp: 1, level: 2, money: 3, horse_xp: 4, horse_level: 5, faction: (6, 7) }");
  EXPECT_EQ(to_log_text(Totals{}),
            "Totals { xp: 0, level: 0, money: 0, horse_xp: 0, horse_level: 0, faction: none }");
}

}  // namespace
}  // namespace hollimar::db
