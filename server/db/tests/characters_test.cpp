/*
 * Checks how riders and their horses are created, loaded, saved and deleted in SQLite. DbTest
 * gives each test a fresh database file and a hand-driven clock; the test makes a rider through
 * create_character or the shorter make_rider, changes it, and compares what the load functions
 * return with the rows it expects. Raw SQL through exec and value goes round those functions, to
 * read stored columns directly or to plant values for the readers to meet. Failures are checked
 * along with what they leave behind, such as stray horses or a changed busy wait.
 */
#include "server/db/characters.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "server/db/accounts.hpp"
#include "server/db/tests/db_test_support.hpp"
#include "tests/support/server/db/exclusive_hold.hpp"

namespace hollimar::db {
namespace {

using testing::DbTest;

class CharactersTest : public DbTest {
 protected:
  // Sets most fields to recognisable values, so that a column which is dropped or mixed up shows
  // in a comparison. The labels are listed with z before a, which lets CreateAndLoad tell sorted
  // keys from the order given.
  NewCharacter new_character(const std::string& first, const std::string& last) {
    NewCharacter c;
    c.first_name = first;
    c.last_name = last;
    c.labels = {{"z", "last"}, {"a", "first"}};
    c.language_code = "de";
    c.look.face = "face_02";
    c.look.top = "shirt";
    c.money = 500;
    c.star_money = 20;
    c.horse_name = "Blaze";
    c.horse_labels = {{"name", "Blaze"}};
    c.horse_type_id = 12;
    c.horse_look.body = "body_3";
    return c;
  }
};

TEST_F(CharactersTest, CreateAndLoad) {
  const auto account = ensure_account(db, "anna").id;
  EXPECT_FALSE(load_character(db, account));
  const NewCharacter nc = new_character("Rosa", "Miller");
  const std::uint32_t id = create_character(db, account, nc);

  const auto c = load_character(db, account);
  ASSERT_TRUE(c);
  // Fields not set here keep the defaults of CharacterRow, so the whole-row comparison also fails
  // if creation stores something unexpected in them.
  CharacterRow expected;
  expected.id = id;
  expected.account_id = account;
  expected.first_name = "Rosa";
  expected.last_name = "Miller";
  expected.money = 500;
  expected.star_money = 20;
  expected.look = nc.look;
  EXPECT_EQ(*c, expected);
  EXPECT_EQ(value<std::string>("SELECT labels_json FROM characters"),
            R"({"a":"first","z":"last"})");
  EXPECT_EQ(value<std::string>("SELECT language_code FROM characters"), "de");
  // The manual clock has not been advanced, so the time can be compared exactly.
  EXPECT_EQ(value<std::int64_t>("SELECT updated_at FROM characters"), start_time);

  const auto horses = load_horses(db, id);
  ASSERT_EQ(horses.size(), 1u);
  HorseRow horse;
  // The database assigns the id, so it is taken from the result; the other fields are fixed in
  // advance. Level 1 and wellbeing 7 are not part of NewCharacter here, yet a new horse must have
  // them.
  horse.id = horses[0].id;
  horse.character_id = id;
  horse.name = "Blaze";
  horse.level = 1;
  horse.type_id = 12;
  horse.look = nc.horse_look;
  horse.is_main = true;
  horse.original = true;
  horse.wellbeing = 7;
  EXPECT_EQ(horses[0], horse);
  EXPECT_EQ(load_horse(db, horse.id), horse);
  EXPECT_FALSE(load_horse(db, horse.id + 100));
  EXPECT_EQ(value<std::string>("SELECT labels_json FROM horses"), R"({"name":"Blaze"})");
}

TEST_F(CharactersTest, SecondCharacterIsRefused) {
  const auto account = ensure_account(db, "anna").id;
  create_character(db, account, new_character("Rosa", "Miller"));
  try {
    create_character(db, account, new_character("Other", "Name"));
    FAIL() << "created";
  } catch (const error::Error& e) {
    // The text is compared word for word, which EXPECT_THROW could not do, so rewording the
    // message breaks this test.
    EXPECT_STREQ(e.what(), "this account already has a character");
  }
  EXPECT_EQ(load_character(db, account)->first_name, "Rosa");
  // Only Rosa's horse exists: the refused call must not leave a horse behind.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM horses"), 1);
}

TEST_F(CharactersTest, FullNamesAreUniqueIgnoringAsciiCase) {
  create_character(db, ensure_account(db, "anna").id, new_character("Rosa", "Miller"));
  const auto bert = ensure_account(db, "bert").id;
  // The clash comes from the unique index over first and last name, whose NOCASE collation makes
  // ROSA equal to Rosa. It therefore arrives as a sqlite::Error and not with a message of its own
  // like the second character above.
  EXPECT_THROW(create_character(db, bert, new_character("ROSA", "miller")), sqlite::Error);
  EXPECT_FALSE(load_character(db, bert));
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM horses"), 1);
  // Case of non-ASCII letters is not folded.
  create_character(db, ensure_account(db, "cleo").id, new_character("\xc3\x89lise", "Roy"));
  // bert has no character after the refused try, so the same account can be used again. The two
  // first names differ in a single byte, 0x89 against 0xa9, and NOCASE folds only A to Z.
  EXPECT_NO_THROW(create_character(db, bert, new_character("\xc3\xa9lise", "Roy")));
}

TEST_F(CharactersTest, HorsesComeMainThenHomeByStallThenIsland) {
  const auto rider = make_rider("anna");
  // The ids work against the expected order: stall-1 has the highest, 60, and stall-3 the lowest
  // of these, 40, so sorting by id alone would fail. The island horses are inserted with 50 before
  // 45 to rule out insertion order.
  exec(
      "INSERT INTO horses (id, character_id, name, is_main, stall, at_island) VALUES "
      "(50, ?1, 'island-b', 0, 0, 1), (40, ?1, 'stall-3', 0, 3, 0), "
      "(45, ?1, 'island-a', 0, 0, 1), (60, ?1, 'stall-1', 0, 1, 0)",
      rider.character);
  std::vector<std::string> names;
  for (const auto& h : load_horses(db, rider.character)) names.push_back(h.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Blaze", "stall-1", "stall-3", "island-a", "island-b"}));
  EXPECT_TRUE(load_horses(db, rider.character + 1).empty());
}

TEST_F(CharactersTest, SavePositionKeepsTheHigherLevelAndStoredPoses) {
  const auto rider = make_rider("anna");
  const StoredPose pose{{1, 2, 3}, {0, 0, 0, 1}};
  const StoredPose horse_pose{{4, 5, 6}, {0, 1, 0, 0}};
  // Moving the clock makes the save's own timestamp differ from the one written at creation.
  clock->advance(std::chrono::seconds(30));
  save_position(db, rider.character, 5, pose, rider.horse, horse_pose);
  EXPECT_EQ(load_character(db, rider.account)->level, 5u);
  EXPECT_EQ(load_character(db, rider.account)->pose, pose);
  EXPECT_EQ(load_horse(db, rider.horse)->pose, horse_pose);
  EXPECT_EQ(value<std::int64_t>("SELECT updated_at FROM characters"), start_time + 30);

  // Level 3 is below the stored 5, so 5 stays. A missing pose means "leave the stored one", not
  // "clear it".
  save_position(db, rider.character, 3, std::nullopt, rider.horse, std::nullopt);
  const auto c = load_character(db, rider.account);
  EXPECT_EQ(c->level, 5u);
  EXPECT_EQ(c->pose, pose);
  EXPECT_EQ(load_horse(db, rider.horse)->pose, horse_pose);
  save_position(db, rider.character, 9, std::nullopt, rider.horse, std::nullopt);
  EXPECT_EQ(load_character(db, rider.account)->level, 9u);
}

TEST_F(CharactersTest, SavePositionWithoutTheBusyWaitFailsAsBusyAndRestoresTheWait) {
  const auto rider = make_rider("anna");
  const StoredPose pose{{1, 2, 3}, {0, 0, 0, 1}};
  const auto busy_timeout = [&] { return value<std::int64_t>("PRAGMA busy_timeout"); };
  ASSERT_EQ(busy_timeout(), 5000);
  // The wait is 0 only while this lock is held; the next check finds 5000 again on the same
  // connection.
  EXPECT_EQ(
      db.locked(
          [](sqlite::Connection& c) { return c.single_value<std::int64_t>("PRAGMA busy_timeout"); },
          BusyWait::none),
      0);
  EXPECT_EQ(busy_timeout(), 5000);

  // While the hold lasts the save cannot write. With the wait turned off it fails at once, where
  // the usual setting would keep trying for up to 5000 ms.
  testing::ExclusiveHold hold(path());
  try {
    save_position(db, rider.character, 5, pose, rider.horse, pose, BusyWait::none);
    // Unlike FAIL, this does not return from the test, so the checks on the restored wait and the
    // later save still run.
    ADD_FAILURE() << "saved into a held database";
  } catch (const sqlite::Error& e) {
    EXPECT_TRUE(e.busy()) << e.what();
  }
  EXPECT_EQ(busy_timeout(), 5000);  // restored after the failure too
  hold.release();
  // The same save succeeds once the hold is gone, so the failed try left the connection usable.
  save_position(db, rider.character, 5, pose, rider.horse, pose, BusyWait::none);
  EXPECT_EQ(load_character(db, rider.account)->pose, pose);
}

TEST_F(CharactersTest, LooksAndCareAreStored) {
  const auto rider = make_rider("anna");
  PlayerLook look;
  look.hat = "hat_7";
  save_player_look(db, rider.character, look);
  EXPECT_EQ(load_character(db, rider.account)->look, look);
  HorseLook horse_look;
  horse_look.saddle = "saddle_2";
  save_horse_look(db, rider.horse, horse_look);
  EXPECT_EQ(load_horse(db, rider.horse)->look, horse_look);

  // Starting from the loaded row lets the comparison after the save cover the columns that care
  // does not touch as well.
  HorseRow horse = *load_horse(db, rider.horse);
  // All five values have an exact binary form, so both the float comparison and the JSON text can
  // be exact.
  horse.care = {0.5f, 1.0f, 0.0f, 2.25f, 100.0f};
  horse.care_flags = 15;
  horse.care_day = 739000;
  horse.wellbeing = 3;
  save_horse_care(db, horse);
  EXPECT_EQ(load_horse(db, rider.horse), horse);
  EXPECT_EQ(value<std::string>("SELECT care_json FROM horses"), "[0.5,1.0,0.0,2.25,100.0]");

  // NaN has no JSON form and is written as null. The reader rejects an array that holds null as a
  // whole, so all five values come back as defaults, not just the third.
  horse.care[2] = std::nanf("");
  save_horse_care(db, horse);
  EXPECT_EQ(load_horse(db, rider.horse)->care, CareValues{});

  HorseRow missing = horse;
  missing.id += 100;
  EXPECT_NO_THROW(save_horse_care(db, missing));
  // write_horse_care reports whether a row matched, while save_horse_care passes over a missing
  // horse silently. The next line gets true although the row already holds those very values.
  EXPECT_FALSE(db.locked([&](sqlite::Connection& c) { return write_horse_care(c, missing); }));
  EXPECT_TRUE(db.locked([&](sqlite::Connection& c) { return write_horse_care(c, horse); }));
}

TEST_F(CharactersTest, LenientJsonColumnsReadAsEmpty) {
  const auto rider = make_rider("anna");
  // These columns hold proper text whose JSON is broken or has the wrong shape, such as a pose
  // without "rot". That reads as empty, whereas a wrong storage type or range throws in the next
  // test.
  exec("UPDATE characters SET items_json = 'not json', pose_json = '{\"pos\":[1,2,3]}'");
  exec("UPDATE horses SET items_json = '[1]', pose_json = 'null', care_json = 'x'");
  const auto c = load_character(db, rider.account);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->look, PlayerLook{});
  EXPECT_FALSE(c->pose);
  const auto h = load_horse(db, rider.horse);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->look, HorseLook{});
  EXPECT_FALSE(h->pose);
  EXPECT_EQ(h->care, CareValues{});
}

TEST_F(CharactersTest, CorruptedColumnsFailTheRead) {
  struct Case {
    const char* update;
    bool horse;  // read through the horse readers instead of the rider's
  };
  // Numbers fail just past their width: 256 for the stall, 4294967296 for the type id, -2147483649
  // for a signed 32-bit amount. SQLite keeps 'many' as text and 1.5 as a real even in an INTEGER
  // column, and blobs are not accepted as text.
  const Case cases[] = {
      {"UPDATE characters SET money = 3000000000", false},
      {"UPDATE characters SET star_money = -2147483649", false},
      {"UPDATE characters SET level = -1", false},
      {"UPDATE characters SET xp = 'many'", false},
      {"UPDATE characters SET first_name = x'41'", false},
      {"UPDATE characters SET items_json = x'7b7d'", false},
      {"UPDATE characters SET pose_json = x'00'", false},
      {"UPDATE characters SET last_name = CAST(x'ff' AS TEXT)", false},
      {"UPDATE characters SET stable_care_until = 1.5", false},
      {"UPDATE horses SET stall = 256", true},
      {"UPDATE horses SET wellbeing = 'seven'", true},
      {"UPDATE horses SET care_flags = -1", true},
      {"UPDATE horses SET care_json = x'5b5d'", true},
      {"UPDATE horses SET type_id = 4294967296", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    const auto rider = make_rider("anna");
    exec(c.update);
    if (c.horse) {
      EXPECT_THROW(load_horse(db, rider.horse), sqlite::ConversionError);
      EXPECT_THROW(load_horses(db, rider.character), sqlite::ConversionError);
      // The damage stays local: a bad horse row must not stop the rider from loading, nor the
      // other way round.
      EXPECT_NO_THROW(load_character(db, rider.account));
    } else {
      EXPECT_THROW(load_character(db, rider.account), sqlite::ConversionError);
      EXPECT_NO_THROW(load_horses(db, rider.character));
    }
    // The delete cascades to riders and horses, so the next case can use the name anna again and
    // its UPDATE, which has no WHERE, meets only a fresh row.
    exec("DELETE FROM accounts");
  }
}

TEST_F(CharactersTest, ResetRemovesTheRiderAndEveryChildRow) {
  const auto rider = make_rider("anna");
  // The second rider is the control: each of its rows must survive, which catches a delete that is
  // not limited to one character.
  const auto other = make_rider("bert", "Bert", "Jones");
  const std::string token = issue_token(db, TokenKind::launcher, rider.account, 600);
  // These are the tables with a character_id column, so a new child table belongs here too. The
  // horses rows come from make_rider and are not inserted below.
  const char* tables[] = {"items",    "quests",       "achievements", "locations",
                          "factions", "race_results", "horses"};
  for (std::uint32_t id : {rider.character, other.character}) {
    exec("INSERT INTO items VALUES (?1, 1, 1, 7, 3)", id);
    exec("INSERT INTO quests (character_id, quest_id, state, data) VALUES (?1, 4, 5, 0)", id);
    exec("INSERT INTO achievements VALUES (?1, 2, 10)", id);
    exec("INSERT INTO locations VALUES (?1, 3, 1, 0)", id);
    exec("INSERT INTO factions VALUES (?1, 1, 100)", id);
    exec("INSERT INTO race_results VALUES (?1, 1, 50.5, 0)", id);
  }
  EXPECT_TRUE(reset_character(db, rider.account));
  EXPECT_FALSE(load_character(db, rider.account));
  for (const char* table : tables) {
    SCOPED_TRACE(table);
    EXPECT_EQ(value<std::int64_t>(
                  std::string("SELECT COUNT(*) FROM ") + table + " WHERE character_id = ?1",
                  rider.character),
              0);
    EXPECT_EQ(value<std::int64_t>(
                  std::string("SELECT COUNT(*) FROM ") + table + " WHERE character_id = ?1",
                  other.character),
              1);
  }
  EXPECT_TRUE(account_by_id(db, rider.account));
  // Tokens hang on the account, not on the character, so a reset must not log the player out.
  EXPECT_EQ(account_for_token(db, TokenKind::launcher, token), rider.account);
  // False means that there was no character left to remove.
  EXPECT_FALSE(reset_character(db, rider.account));
  // The account can start again.
  EXPECT_NO_THROW(create_character(db, rider.account, new_character("Rosa", "New")));
}

}  // namespace
}  // namespace hollimar::db
