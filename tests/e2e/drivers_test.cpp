// The database subcommands of the built program: `accounts` lists what a stable's database
// holds, `reset-character` deletes a rider, each with its console texts and exit codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/db/handle.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/server/db/rider.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test gets its own temporary folder. The test and the program, a separate process, meet only
// in the database file under data().
class DatabaseCommandsTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  // Every use takes the handle as a temporary, which ends with its statement, so the test holds no
  // handle of its own while the program runs.
  db::Db database() const { return db::open(db::database_path(data())); }

  ProgramResult run(std::vector<std::string> args) {
    // The option has to stand before the subcommand: {"accounts"} becomes --data-dir <folder>/data
    // accounts.
    args.insert(args.begin(), {"--data-dir", data().string()});
    return run_hollimar(args, clean_environment());
  }

  void rider(const std::string& user, const std::string& first, const std::string& last,
             std::uint32_t level) {
    db::testing::make_rider(database(), {.user_name = user,
                                         .first_name = first,
                                         .last_name = last,
                                         .horse_name = "Star",
                                         .horse_type_id = 1,
                                         .level = level});
  }

  TempDir dir_;
};

TEST_F(DatabaseCommandsTest, AccountsListsEveryAccountWithItsRider) {
  rider("rider", "Anna", "Berg", 3);
  // Made second on purpose: the expected rows give ids in order of creation, 1 for the rider and 2
  // for this account without one.
  db::ensure_account(database(), "selftest");

  const ProgramResult r = run({"accounts"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("   1  rider                Anna Berg (level 3)\n"
                               "   2  selftest             (no character)\n"));
}

TEST_F(DatabaseCommandsTest, AccountsOnANewDataDirectoryCreatesTheDatabase) {
  const ProgramResult r = run({"accounts"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // A row for an account without a rider would read "(no character)", so the missing word shows
  // that no such row was printed.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("character")));
  EXPECT_TRUE(fs::is_regular_file(data() / "hollimar.sqlite3"));
}

TEST_F(DatabaseCommandsTest, ResetCharacterDeletesTheRiderOnce) {
  rider("rider", "Anna", "Berg", 3);

  // The account was made as "rider": the name matches whatever its case, and the message repeats
  // it as typed.
  ProgramResult r = run({"reset-character", "--user", "RIDER"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("character of RIDER deleted; the game will open the character "
                               "creator next time\n"));
  // Read from the database itself, so the check does not rest on the program's message.
  EXPECT_FALSE(db::load_character(database(), 1).has_value());

  // A second reset finds nothing to delete and still succeeds; only an unknown account gives exit
  // code 1.
  r = run({"reset-character", "--user", "rider"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("rider has no character\n"));

  r = run({"accounts"});
  // The account outlives its rider and keeps id 1.
  EXPECT_THAT(r.out, HasSubstr("   1  rider                (no character)\n"));
}

TEST_F(DatabaseCommandsTest, ResetCharacterOfAnUnknownAccountFails) {
  const ProgramResult r = run({"reset-character", "--user", "nobody"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no such account\n");
  // Neither the deletion message nor "has no character" may appear for an account that does not
  // exist.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("character")));
}

}  // namespace
}  // namespace hollimar::testsupport
