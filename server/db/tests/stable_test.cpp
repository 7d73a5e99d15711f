/*
 * Runs the stable and money operations against a test database and checks both what they return
 * and what they leave stored. Each test makes its riders with make_rider, which also gives them a
 * main horse, adds further horses by plain SQL, calls the operation, then reads the rows back
 * through balance, horse_count or load_horse. A refusal must name the right reason and leave
 * horses and balances as they were. Where two reasons apply at once, the tests also fix which one
 * is reported.
 */
#include "server/db/stable.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "server/db/characters.hpp"
#include "server/db/tests/db_test_support.hpp"

namespace hollimar::db {
namespace {

using testing::DbTest;

// Helpers that go around the code under test: rows are written and read with direct SQL, so a
// mistake in a stable operation can't hide itself in the check.
class StableTest : public DbTest {
 protected:
  // A horse row of the rider, id chosen by SQLite.
  std::uint32_t add_horse(std::uint32_t character, int stall, bool island = false,
                          bool main = false, bool original = false) {
    // The values bind to ?1 to ?5 in argument order. Columns not named here take the defaults of
    // the table.
    exec(
        "INSERT INTO horses (character_id, name, stall, at_island, is_main, original) VALUES "
        "(?1, 'h', ?2, ?3, ?4, ?5)",
        character, stall, island, main, original);
    // SQLite answers with the latest insert on the connection, so no other insert may come between
    // the two statements.
    return value<std::uint32_t>("SELECT last_insert_rowid()");
  }
  // SQL parameters can bind values but not column names, so the column is spliced into the text;
  // pass only fixed names. The default is star_money because buying and training are charged in
  // it.
  std::int64_t balance(std::uint32_t character, const char* column = "star_money") {
    return value<std::int64_t>(std::string("SELECT ") + column + " FROM characters WHERE id = ?1",
                               character);
  }
  // free_stall works on a bare connection, so it is run inside db.locked, unlike the operations
  // that take db itself.
  std::optional<std::uint8_t> stall_for(std::uint32_t character) {
    return db.locked([&](sqlite::Connection& c) { return free_stall(c, character); });
  }
  // Counts the horses of all riders, the main horses from make_rider included.
  std::int64_t horse_count() { return value<std::int64_t>("SELECT COUNT(*) FROM horses"); }
};

// Each case builds one rider, asks for a stall and clears the accounts again. The answer is the
// lowest free stall from 1 to 9, or none once ten horses are at home.
TEST_F(StableTest, FreeStallSearch) {
  struct Case {
    const char* name;
    std::vector<int> home_stalls;    // other horses at home besides the main horse
    std::vector<int> island_stalls;  // horses on Horse Island
    std::optional<std::uint8_t> expected;
  };
  // Two limits are at work. With nine extra horses all in stall 0, stalls 1 to 9 are empty, yet
  // the main horse makes ten at home and the answer is none. In the island case stall 9 is given
  // out although an island row holds that number, because only home rows count.
  const Case cases[] = {
      {"only the main horse", {}, {}, 1},
      {"stalls 2 and 5", {2, 5}, {}, 1},
      {"stalls 1 2 3", {1, 2, 3}, {}, 4},
      {"all nine stalls", {1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, std::nullopt},
      {"ten at home whatever their stalls", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, std::nullopt},
      {"island horses do not count", {1, 2, 3, 4, 5, 6, 7, 8}, {0, 9}, 9},
      {"eight taken, one free", {1, 2, 3, 4, 6, 7, 8, 9}, {}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rider = make_rider("anna");
    for (int s : c.home_stalls) add_horse(rider.character, s);
    for (int s : c.island_stalls) add_horse(rider.character, s, true);
    EXPECT_EQ(stall_for(rider.character), c.expected);
    // The next case uses the same account name and must start from its own horses alone.
    exec("DELETE FROM accounts");
  }
  // The main horse's stall is ignored.
  const auto rider = make_rider("anna");
  // Without that exception stall 1 would count as taken and the answer would be 2.
  exec("UPDATE horses SET stall = 1 WHERE id = ?1", rider.horse);
  EXPECT_EQ(stall_for(rider.character), 1);
}

// The rider has 100 star coins and horses in stalls 2 and 5. A price of 101 is refused and adds no
// row; a price of 60 leaves 40 and puts the new horse in stall 1, the lowest free one.
TEST_F(StableTest, BuyHorse) {
  const auto rider = make_rider("anna", "Anna", "Smith", 0, 100);
  add_horse(rider.character, 2);
  add_horse(rider.character, 5);
  NewHorse horse{"Star", {}, 7};
  horse.look.saddle = "saddle_1";
  EXPECT_EQ(buy_horse(db, rider.character, horse, 101), std::unexpected(StableRefusal::Funds));
  // Still the main horse and the two added above.
  EXPECT_EQ(horse_count(), 3);
  const auto paid = buy_horse(db, rider.character, horse, 60);
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->balance, 40);
  // Points into paid, so it is valid only as long as paid lives.
  const HorseRow* bought = &paid->horse;
  EXPECT_EQ(bought->name, "Star");
  EXPECT_EQ(bought->type_id, 7u);
  EXPECT_EQ(bought->look, horse.look);
  EXPECT_EQ(bought->stall, 1);
  EXPECT_EQ(bought->level, 1u);
  EXPECT_FALSE(bought->is_main || bought->original || bought->at_island);
  EXPECT_EQ(bought->care, CareValues{});
  EXPECT_EQ(bought->wellbeing, 7);
  // Compares the returned horse with the stored row. An empty optional never equals a value, so a
  // missing row fails here too.
  EXPECT_EQ(load_horse(db, bought->id), *bought);
  EXPECT_EQ(balance(rider.character), 40);
}

// Nine horses plus the main one fill the stable. At a price of 1000 both reasons apply and Full is
// reported; at a price of 1 the 5 star coins would do, and it is still Full.
TEST_F(StableTest, BuyHorseFullComesBeforeFunds) {
  const auto rider = make_rider("anna", "Anna", "Smith", 0, 5);
  for (int s = 1; s <= 9; ++s) add_horse(rider.character, s);
  EXPECT_EQ(buy_horse(db, rider.character, {"x", {}, 1}, 1000),
            std::unexpected(StableRefusal::Full));
  EXPECT_EQ(buy_horse(db, rider.character, {"x", {}, 1}, 1), std::unexpected(StableRefusal::Full));
  EXPECT_EQ(balance(rider.character), 5);
  EXPECT_EQ(horse_count(), 10);
}

// Only a horse of the rider that stands at home can be sold, and then neither the main nor an
// original one. Whose horse it is and where it stands decide first: an original on the island
// gives NoSuchHorse, not Kept.
TEST_F(StableTest, SellHorseRefusals) {
  // Starts 1000 below the cap, so that the sale at the end runs into it.
  const auto rider = make_rider("anna", "Anna", "Smith", 1'999'999'000);
  const auto other = make_rider("bert", "Bert", "Jones");
  const auto spare = add_horse(rider.character, 1);
  const auto island = add_horse(rider.character, 0, true);
  const auto island_original = add_horse(rider.character, 0, true, false, true);
  const auto original_at_home = add_horse(rider.character, 3, false, false, true);
  struct Case {
    const char* name;
    std::uint32_t horse;
    StableRefusal refusal;
  };
  const Case cases[] = {
      {"main and original", rider.horse, StableRefusal::Kept},
      {"original at home", original_at_home, StableRefusal::Kept},
      {"another rider's", other.horse, StableRefusal::NoSuchHorse},
      {"missing", 999, StableRefusal::NoSuchHorse},
      {"on the island", island, StableRefusal::NoSuchHorse},
      {"original on the island", island_original, StableRefusal::NoSuchHorse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sell_horse(db, rider.character, c.horse, 2000), std::unexpected(c.refusal));
  }
  // Two horses from make_rider and four from add_horse: no refused sale removed a row.
  EXPECT_EQ(horse_count(), 6);
  // 1,999,999,000 + 2000 would be 2,000,001,000; the balance stops at 2,000,000,000 and the sale
  // still goes through. The proceeds go to money, not star_money.
  EXPECT_EQ(sell_horse(db, rider.character, spare, 2000), 2'000'000'000);
  EXPECT_EQ(balance(rider.character, "money"), 2'000'000'000);
  EXPECT_FALSE(load_horse(db, spare));
  // The balance stays capped.
  EXPECT_EQ(add_money(db, rider.character, Currency::money, 1), 2'000'000'000);
}

// Switching swaps the two horses' places: the new main horse moves from stall 4 to stall 0 and the
// old one takes over stall 4, so no stall has to be searched for.
TEST_F(StableTest, SwitchMainHorse) {
  const auto rider = make_rider("anna");
  const auto other = make_rider("bert", "Bert", "Jones");
  const auto in_four = add_horse(rider.character, 4);
  const auto island = add_horse(rider.character, 0, true);
  // Refused in turn: the horse that is main already, one on the island, another rider's and a
  // missing one. The u suffix is needed because a braced list in a range-for must have one element
  // type.
  for (std::uint32_t horse : {rider.horse, island, other.horse, 999u}) {
    EXPECT_EQ(switch_main_horse(db, rider.character, horse),
              std::unexpected(StableRefusal::NoSuchHorse));
  }
  const auto main = switch_main_horse(db, rider.character, in_four);
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->is_main);
  EXPECT_EQ(main->stall, 0);
  const auto old = load_horse(db, rider.horse);
  EXPECT_FALSE(old->is_main);
  EXPECT_EQ(old->stall, 4);
  // The new main horse is listed first although its row was added after the old one's.
  EXPECT_EQ(load_horses(db, rider.character).front().id, in_four);
}

// The rider has 50 money and 10 star coins, so each price shows which purse is charged.
TEST_F(StableTest, SendHorseToIsland) {
  const auto rider = make_rider("anna", "Anna", "Smith", 50, 10);
  const auto horse = add_horse(rider.character, 2);
  // NoSuchHorse comes before Funds: the main horse never goes.
  EXPECT_EQ(send_horse_to_island(db, rider.character, rider.horse, Currency::money, 1000),
            std::unexpected(StableRefusal::NoSuchHorse));
  // 11 star coins are refused although the 50 money would cover the number: one currency doesn't
  // stand in for the other.
  EXPECT_EQ(send_horse_to_island(db, rider.character, horse, Currency::star_money, 11),
            std::unexpected(StableRefusal::Funds));
  EXPECT_EQ(load_horse(db, horse)->stall, 2);
  EXPECT_FALSE(load_horse(db, horse)->at_island);
  // A price equal to the whole balance is accepted and leaves 0. The horse gives up stall 2 and is
  // stored with stall 0.
  const auto sent = send_horse_to_island(db, rider.character, horse, Currency::money, 50);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->horse.at_island);
  EXPECT_EQ(sent->horse.stall, 0);
  EXPECT_EQ(sent->balance, 0);
  EXPECT_EQ(balance(rider.character, "money"), 0);
  EXPECT_EQ(balance(rider.character, "star_money"), 10);
  // The price is 0, so only the horse being on the island already can cause the refusal.
  EXPECT_EQ(send_horse_to_island(db, rider.character, horse, Currency::money, 0),
            std::unexpected(StableRefusal::NoSuchHorse));
}

// A fetched horse gets the lowest free stall like a bought one: stall 1 is taken, so it lands in
// 2.
TEST_F(StableTest, FetchHorseFromIsland) {
  const auto rider = make_rider("anna");
  const auto island = add_horse(rider.character, 0, true);
  const auto home = add_horse(rider.character, 1);
  EXPECT_EQ(fetch_horse_from_island(db, rider.character, home),
            std::unexpected(StableRefusal::NoSuchHorse));
  const auto fetched = fetch_horse_from_island(db, rider.character, island);
  ASSERT_TRUE(fetched);
  EXPECT_FALSE(fetched->at_island);
  EXPECT_EQ(fetched->stall, 2);
  // Full comes before NoSuchHorse.
  for (int s = 3; s <= 9; ++s) add_horse(rider.character, s);
  // Main horse, stalls 1 and 2 and the seven just added make ten at home. Horse 999 doesn't exist
  // either, but the full stable is reported.
  EXPECT_EQ(fetch_horse_from_island(db, rider.character, 999),
            std::unexpected(StableRefusal::Full));
}

// The two writers clamp differently. set_money only raises negatives to 0, while add_money holds
// the sum between 0 and 2,000,000,000. So 2,100,000,000 is stored as set, and adding 0 afterwards
// brings it down to the cap.
TEST_F(StableTest, BalanceClamps) {
  struct Case {
    const char* name;
    std::int32_t start;
    std::optional<std::int32_t> set;  // set_money before the add
    std::int32_t add;
    std::int64_t expected;
  };
  // The last case uses an amount whose sign can't be flipped in 32 bits, so a clamp that negates
  // the amount first would go wrong on it.
  const Case cases[] = {
      {"add below zero stops at 0", 500, std::nullopt, -600, 0},
      {"add past the cap stops there", 1'999'999'000, std::nullopt, 2000, 2'000'000'000},
      {"set negative stores 0", 500, -5, 0, 0},
      {"set above the cap is kept until the next add", 0, 2'100'000'000, 0, 2'000'000'000},
      {"most negative amount", 7, std::nullopt, std::numeric_limits<std::int32_t>::min(), 0},
  };
  for (Currency currency : {Currency::money, Currency::star_money}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto rider = make_rider("anna");
      const auto column = std::string(currency_column(currency));
      // There is no WHERE, so this sets the balance of all characters; the case has made just one.
      exec("UPDATE characters SET " + column + " = ?1", c.start);
      if (c.set) {
        set_money(db, rider.character, currency, *c.set);
        // Checked between set and add, since the add would hide a value stored above the cap.
        EXPECT_EQ(balance(rider.character, column.c_str()), std::max(*c.set, 0));
      }
      EXPECT_EQ(add_money(db, rider.character, currency, c.add), c.expected);
      EXPECT_EQ(balance(rider.character, column.c_str()), c.expected);
      exec("DELETE FROM accounts");
    }
  }
}

// Subtracting a negative price as it stands would pay the rider: 0 - (-5) = 5. Each paid operation
// must succeed for a rider with nothing and leave both balances at 0.
TEST_F(StableTest, NegativePricesAreChargedAsZero) {
  struct Case {
    const char* name;
    // Returns whether the operation went through. The spare horse is for the cases that send one
    // away, as the main horse can't go.
    std::function<bool(const Rider&, std::uint32_t spare)> run;
  };
  const Case cases[] = {
      {"buy a horse",
       [&](const Rider& r, std::uint32_t) {
         return buy_horse(db, r.character, {"x", {}, 1}, -5).has_value();
       }},
      {"send in shillings",
       [&](const Rider& r, std::uint32_t spare) {
         return send_horse_to_island(db, r.character, spare, Currency::money, -5).has_value();
       }},
      {"send in star coins",
       [&](const Rider& r, std::uint32_t spare) {
         return send_horse_to_island(db, r.character, spare, Currency::star_money,
                                     std::numeric_limits<std::int32_t>::min())
             .has_value();
       }},
      {"train",
       [&](const Rider& r, std::uint32_t) {
         // Comparing an optional with 0 is true only if it holds 0, so a refusal counts as a
         // failure here and in the vet case.
         return train_horse(db, r.character, r.horse, 50, 2, -5) == 0;
       }},
      {"vet",
       [&](const Rider& r, std::uint32_t) {
         return pay_vet(db, r.character, *load_horse(db, r.horse), -5) == 0;
       }},
      {"stable care",
       [&](const Rider& r, std::uint32_t) {
         return buy_stable_care(db, r.character, 739010, -5,
                                std::vector<HorseRow>{*load_horse(db, r.horse)})
             .has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rider = make_rider("anna");
    const auto spare = add_horse(rider.character, 1);
    EXPECT_TRUE(c.run(rider, spare));
    EXPECT_EQ(balance(rider.character, "money"), 0);
    EXPECT_EQ(balance(rider.character, "star_money"), 0);
    exec("DELETE FROM accounts");
  }
}

// The three differ when no such character exists: add_money has no balance to return and throws,
// set_money changes nothing without complaint, and spend gives none even at price 0. An empty
// result of spend therefore doesn't prove that money was short.
TEST_F(StableTest, BalanceOfAMissingRider) {
  EXPECT_THROW(add_money(db, 42, Currency::money, 5), sqlite::Error);
  EXPECT_NO_THROW(set_money(db, 42, Currency::money, 5));
  EXPECT_FALSE(db.locked([](sqlite::Connection& c) { return spend(c, 42, Currency::money, 0); }));
}

// The calls build on each other from 30: 31 is refused and takes nothing, since the next charge of
// 10 leaves 20; a charge of exactly 20 then leaves 0.
TEST_F(StableTest, SpendReportsTheStoredBalance) {
  const auto rider = make_rider("anna", "Anna", "Smith", 30, 0);
  auto charge = [&](std::int32_t price) {
    return db.locked(
        [&](sqlite::Connection& c) { return spend(c, rider.character, Currency::money, price); });
  };
  EXPECT_EQ(charge(31), std::nullopt);
  EXPECT_EQ(charge(10), 20);
  EXPECT_EQ(charge(-100), 20);  // a negative price is charged as 0
  EXPECT_EQ(charge(20), 0);
  EXPECT_EQ(charge(-1), 0);
}

TEST_F(StableTest, CurrencyFlags) {
  EXPECT_EQ(currency_from_flag(0), Currency::money);
  EXPECT_EQ(currency_from_flag(1), Currency::star_money);
  EXPECT_EQ(currency_from_flag(2), std::nullopt);
  EXPECT_EQ(to_string(StableRefusal::NoSuchHorse), "NoSuchHorse");
  EXPECT_EQ(to_string(StableRefusal::Full), "Full");
  // Pins the number behind the name, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(StableRefusal::Kept), 3);
}

// The experience and level passed in are stored as given, not added: a level 1 horse trained with
// 2 ends at level 2, not 3. The returned value is the balance left.
TEST_F(StableTest, TrainHorse) {
  const auto rider = make_rider("anna", "Anna", "Smith", 0, 100);
  EXPECT_EQ(train_horse(db, rider.character, rider.horse, 300, 2, 101), std::nullopt);
  // A refused payment must not store the training either.
  EXPECT_EQ(load_horse(db, rider.horse)->level, 1u);
  EXPECT_EQ(train_horse(db, rider.character, rider.horse, 300, 2, 60), 40);
  EXPECT_EQ(load_horse(db, rider.horse)->xp, 300u);
  EXPECT_EQ(load_horse(db, rider.horse)->level, 2u);
  EXPECT_EQ(balance(rider.character), 40);
  // A negative price is charged as 0, so a rider with nothing can still train.
  EXPECT_EQ(train_horse(db, rider.character, rider.horse, 900, 3, 40), 0);
  EXPECT_EQ(train_horse(db, rider.character, rider.horse, 1800, 4, -5), 0);
  EXPECT_EQ(load_horse(db, rider.horse)->level, 4u);
  EXPECT_EQ(balance(rider.character), 0);
}

// Payment and horse write succeed or fail together. All calls here are affordable, so each refusal
// comes from the horse, and the rider must still have 100 at the end.
TEST_F(StableTest, PaidServicesKeepNoPriceForMissingHorses) {
  const auto rider = make_rider("anna", "Anna", "Smith", 0, 100);
  const auto other = make_rider("bert", "Bert", "Jones");
  // Training another rider's horse or a missing one stores nothing and charges nothing.
  EXPECT_EQ(train_horse(db, rider.character, other.horse, 300, 2, 10), std::nullopt);
  EXPECT_EQ(train_horse(db, rider.character, 999, 300, 2, 10), std::nullopt);
  EXPECT_EQ(load_horse(db, other.horse)->level, 1u);

  // A real row with only its id changed, so that nothing but the id can cause the refusal.
  HorseRow missing = *load_horse(db, rider.horse);
  missing.id = 999;
  EXPECT_EQ(pay_vet(db, rider.character, missing, 10), std::nullopt);

  HorseRow horse = *load_horse(db, rider.horse);
  horse.care = {1, 1, 1, 1, 1};
  horse.wellbeing = 2;
  // One missing horse refuses the whole list: the existing horse stands first in it, yet its new
  // care isn't stored, the care date stays 0 and nothing is charged.
  EXPECT_EQ(buy_stable_care(db, rider.character, 739010, 10, std::vector<HorseRow>{horse, missing}),
            std::nullopt);
  EXPECT_EQ(load_horse(db, rider.horse)->care, CareValues{});
  EXPECT_EQ(load_character(db, rider.account)->stable_care_until, 0);
  EXPECT_EQ(balance(rider.character), 100);
}

// Both services take horse rows already changed by the caller and store their care once the price
// is paid. The vet's 10 leaves 20 of 30, and stable care for 20 then empties the purse.
TEST_F(StableTest, VetAndStableCare) {
  const auto rider = make_rider("anna", "Anna", "Smith", 0, 30);
  const auto second = add_horse(rider.character, 1);
  HorseRow horse = *load_horse(db, rider.horse);
  horse.care = {0.5f, 0, 0, 0, 1};
  horse.wellbeing = 6;
  EXPECT_EQ(pay_vet(db, rider.character, horse, 31), std::nullopt);
  // The refused visit left the stored wellbeing at 7; the 6 exists only in the local copy.
  EXPECT_EQ(load_horse(db, rider.horse)->wellbeing, 7);
  EXPECT_EQ(pay_vet(db, rider.character, horse, 10), 20);
  // Compares the whole row, so a care write that touched another column would show. 0.5 is exact
  // in binary, so it comes back equal.
  EXPECT_EQ(load_horse(db, rider.horse), horse);
  EXPECT_EQ(balance(rider.character), 20);

  HorseRow other = *load_horse(db, second);
  other.care_flags = 15;
  other.care_day = 739000;
  EXPECT_EQ(buy_stable_care(db, rider.character, 739007, 21, std::vector<HorseRow>{other}),
            std::nullopt);
  // One coin less than the refused 21 is exactly the balance. The day passed in becomes the
  // character's stable_care_until.
  EXPECT_EQ(buy_stable_care(db, rider.character, 739007, 20, std::vector<HorseRow>{other}), 0);
  EXPECT_EQ(load_horse(db, second), other);
  EXPECT_EQ(load_character(db, rider.account)->stable_care_until, 739007);
  EXPECT_EQ(balance(rider.character), 0);
}

// The care write of a payment matches the paying rider too: another rider's horse changes no
// row, so the payment is refused whole.
TEST_F(StableTest, PaidCareNeverReachesAnotherRidersHorse) {
  const auto rider = make_rider("anna", "Anna", "Smith", 0, 100);
  const auto other = make_rider("bert", "Bert", "Jones");
  const HorseRow before = *load_horse(db, other.horse);
  // Keeps the id of the other rider's horse, while rider is the one who pays below.
  HorseRow cared = before;
  cared.care_flags = 15;
  cared.wellbeing = 3;
  cared.care_day = 739000;
  EXPECT_EQ(pay_vet(db, rider.character, cared, 10), std::nullopt);
  EXPECT_EQ(buy_stable_care(db, rider.character, 739007, 10, std::vector<HorseRow>{cared}),
            std::nullopt);
  EXPECT_EQ(load_horse(db, other.horse), before);
  EXPECT_EQ(balance(rider.character), 100);
  EXPECT_EQ(load_character(db, rider.account)->stable_care_until, 0);
  // The unpaid care save matches the horse alone.
  EXPECT_TRUE(db.locked([&](sqlite::Connection& c) { return write_horse_care(c, cared); }));
  // The same row is stored this time, so the refusals above were due to the paying rider and not
  // to the values.
  EXPECT_EQ(load_horse(db, other.horse), cared);
}

}  // namespace
}  // namespace hollimar::db
