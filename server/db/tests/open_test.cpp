/*
 * Checks what opening a database file does: it creates folders and schema, migrates older files
 * step by step to version 6, and refuses files that are newer, damaged or not databases. Most
 * tests prepare a file through a plain SQLite connection, close it, call open, and compare the
 * schema as text or the file byte for byte. The last tests cover file permissions and the sharing
 * of one connection between copies of a handle, also across threads. Inner blocks matter
 * throughout, because a connection must be closed before the file is compared or opened afresh.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/error.hpp"
#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/db/handle.hpp"
#include "server/db/schema.hpp"
#include "server/db/stable.hpp"
#include "server/db/tests/db_test_support.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::db {
namespace {

using testsupport::read_file;
using testsupport::TempDir;

// Every table, column (in stored order), foreign key and index of a database, as text.
std::string describe_schema(sqlite::Connection& c) {
  // Collects the names first; the block ends this statement before the queries for each table
  // start on the same connection.
  std::vector<std::string> tables;
  {
    auto s = c.query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
    while (s.step()) tables.push_back(s.get<std::string>(0));
  }
  std::string out;
  for (const auto& table : tables) {
    out += "table " + table + "\n";
    // The rows come in column order, so a migration that adds the right columns in another order
    // still shows as a difference. "notnull" is quoted because it is also an SQL keyword.
    auto columns =
        c.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", table);
    while (columns.step()) {
      // pk is 0 outside the primary key and otherwise the position within it, counted from 1: in
      // items, character_id, container and slot have 1, 2 and 3.
      out += "  column " + columns.get<std::string>(0) + " " + columns.get<std::string>(1) +
             (columns.get<bool>(2) ? " NOT NULL" : "") +
             " default=" + columns.get<std::optional<std::string>>(3).value_or("none") +
             " pk=" + std::to_string(columns.get<std::int64_t>(4)) + "\n";
    }
    auto keys = c.query(
        "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?1) ORDER BY "
        "\"from\"",
        table);
    while (keys.step()) {
      out += "  references " + keys.get<std::string>(0) + "(" + keys.get<std::string>(2) +
             ") from " + keys.get<std::string>(1) + " on delete " + keys.get<std::string>(3) + "\n";
    }
    // Origin 'c' means made by CREATE INDEX. Indexes that SQLite makes itself for PRIMARY KEY and
    // UNIQUE constraints are left out, so a lost UNIQUE constraint would not show in this text.
    auto indexes = c.query(
        "SELECT name, \"unique\" FROM pragma_index_list(?1) WHERE origin = 'c' ORDER BY name",
        table);
    while (indexes.step()) {
      const std::string name = indexes.get<std::string>(0);
      out += "  index " + name + (indexes.get<bool>(1) ? " unique" : "") + " (";
      // index_xinfo is used because it names the collation, on which the case-blind rider names
      // depend. It also lists the row id that SQLite appends to an index; key = 1 drops that.
      auto parts = c.query(
          "SELECT name, coll FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno", name);
      while (parts.step()) out += parts.get<std::string>(0) + " " + parts.get<std::string>(1) + ",";
      out += ")\n";
    }
  }
  return out;
}

std::string describe_schema(const Db& db) {
  return db.locked([](sqlite::Connection& c) { return describe_schema(c); });
}

// The schema at version 6 as the file format fixes it.
constexpr std::string_view expected_schema =
    R"(table accounts
  column id INTEGER default=none pk=1
  column username TEXT NOT NULL default=none pk=0
  column created_at INTEGER NOT NULL default=none pk=0
  column join_key_hash TEXT default=none pk=0
table achievements
  column character_id INTEGER NOT NULL default=none pk=1
  column achievement_id INTEGER NOT NULL default=none pk=2
  column progress INTEGER NOT NULL default=none pk=0
  references characters(id) from character_id on delete CASCADE
table characters
  column id INTEGER default=none pk=1
  column account_id INTEGER NOT NULL default=none pk=0
  column first_name TEXT NOT NULL default=none pk=0
  column last_name TEXT NOT NULL default=none pk=0
  column labels_json TEXT NOT NULL default='{}' pk=0
  column level INTEGER NOT NULL default=0 pk=0
  column xp INTEGER NOT NULL default=0 pk=0
  column stars INTEGER NOT NULL default=0 pk=0
  column money INTEGER NOT NULL default=0 pk=0
  column star_money INTEGER NOT NULL default=0 pk=0
  column items_json TEXT NOT NULL default='{}' pk=0
  column pose_json TEXT default=none pk=0
  column language_code TEXT NOT NULL default='' pk=0
  column created_at INTEGER NOT NULL default=none pk=0
  column updated_at INTEGER NOT NULL default=none pk=0
  column home_location INTEGER NOT NULL default=0 pk=0
  column stable_care_until INTEGER NOT NULL default=0 pk=0
  references accounts(id) from account_id on delete CASCADE
  index characters_full_name unique (first_name NOCASE,last_name NOCASE,)
table factions
  column character_id INTEGER NOT NULL default=none pk=1
  column faction_id INTEGER NOT NULL default=none pk=2
  column reputation INTEGER NOT NULL default=none pk=0
  references characters(id) from character_id on delete CASCADE
table horses
  column id INTEGER default=none pk=1
  column character_id INTEGER NOT NULL default=none pk=0
  column name TEXT NOT NULL default=none pk=0
  column labels_json TEXT NOT NULL default='{}' pk=0
  column level INTEGER NOT NULL default=1 pk=0
  column xp INTEGER NOT NULL default=0 pk=0
  column type_id INTEGER NOT NULL default=0 pk=0
  column items_json TEXT NOT NULL default='{}' pk=0
  column pose_json TEXT default=none pk=0
  column is_main INTEGER NOT NULL default=1 pk=0
  column care_json TEXT default=none pk=0
  column stall INTEGER NOT NULL default=0 pk=0
  column at_island INTEGER NOT NULL default=0 pk=0
  column original INTEGER NOT NULL default=0 pk=0
  column care_flags INTEGER NOT NULL default=0 pk=0
  column care_day INTEGER NOT NULL default=0 pk=0
  column wellbeing INTEGER NOT NULL default=7 pk=0
  references characters(id) from character_id on delete CASCADE
  index horses_by_character (character_id BINARY,)
table items
  column character_id INTEGER NOT NULL default=none pk=1
  column container INTEGER NOT NULL default=none pk=2
  column slot INTEGER NOT NULL default=none pk=3
  column item_id INTEGER NOT NULL default=none pk=0
  column count INTEGER NOT NULL default=none pk=0
  references characters(id) from character_id on delete CASCADE
table locations
  column character_id INTEGER NOT NULL default=none pk=1
  column location_id INTEGER NOT NULL default=none pk=2
  column visits INTEGER NOT NULL default=none pk=0
  column star_mask INTEGER NOT NULL default=none pk=0
  references characters(id) from character_id on delete CASCADE
table quests
  column character_id INTEGER NOT NULL default=none pk=1
  column quest_id INTEGER NOT NULL default=none pk=2
  column state INTEGER NOT NULL default=none pk=0
  column data INTEGER NOT NULL default=none pk=0
  column completed_at INTEGER default=none pk=0
  column rewarded INTEGER NOT NULL default=0 pk=0
  references characters(id) from character_id on delete CASCADE
table race_results
  column character_id INTEGER NOT NULL default=none pk=0
  column competition_id INTEGER NOT NULL default=none pk=0
  column seconds REAL NOT NULL default=none pk=0
  column finished_at INTEGER NOT NULL default=none pk=0
  references characters(id) from character_id on delete CASCADE
  index race_results_by_character (character_id BINARY,competition_id BINARY,)
  index race_results_by_competition (competition_id BINARY,seconds BINARY,)
  index race_results_by_period (competition_id BINARY,finished_at BINARY,seconds BINARY,)
  index race_results_by_rider_best (competition_id BINARY,character_id BINARY,seconds BINARY,)
table tokens
  column token TEXT default=none pk=1
  column kind TEXT NOT NULL default=none pk=0
  column account_id INTEGER NOT NULL default=none pk=0
  column expires_at INTEGER NOT NULL default=none pk=0
  references accounts(id) from account_id on delete CASCADE
  index tokens_by_account (account_id BINARY,kind BINARY,)
)";

// Reads the version through a plain connection, since opening the file as a Db would migrate it
// first and hide the stored number.
std::int64_t file_version(const std::filesystem::path& path) {
  auto c = sqlite::Connection::open(path);
  return c.single_value<std::int64_t>("PRAGMA user_version");
}

// A file as an older build left it: the batches up to `version` and a few rows.
void write_old_file(const std::filesystem::path& path, int version, std::int64_t stored_version) {
  auto c = sqlite::Connection::open(path);
  for (int batch = 1; batch <= std::max(version, 1); ++batch) {
    for (auto statement : schema::batch(batch)) c.execute_script(statement);
  }
  // The first rider owns horses 4, 9 and 12, the second owns 7. Only the oldest columns are named,
  // so the same insert works after any number of batches.
  c.execute_script(
      "INSERT INTO accounts (id, username, created_at) VALUES (1, 'anna', 5), (2, 'bert', 5);"
      "INSERT INTO characters (id, account_id, first_name, last_name, created_at, updated_at) "
      "VALUES (1, 1, 'Anna', 'Smith', 5, 5), (2, 2, 'Bert', 'Jones', 5, 5);"
      "INSERT INTO horses (id, character_id, name) VALUES (4, 1, 'a'), (9, 1, 'b'), "
      "(12, 1, 'c'), (7, 2, 'd');");
  c.execute_script("PRAGMA user_version = " + std::to_string(stored_version));
}

TEST(DbOpenTest, FreshFileInMissingFoldersHasTheWholeSchema) {
  TempDir dir;
  // Neither folder exists yet, so open has to create both.
  const auto path = dir.path() / "a" / "b" / "hollimar.sqlite3";
  {
    // The handle closes at the end of this block, before file_version opens the file again.
    Db db = open(path);
    EXPECT_EQ(describe_schema(db), expected_schema);
    EXPECT_EQ(db.locked([](auto& c) {
      return c.template single_value<std::string>("PRAGMA journal_mode");
    }),
              "wal");
    // NORMAL (1): commits do not wait for a disk flush; the log keeps the file whole.
    EXPECT_EQ(db.locked([](auto& c) {
      return c.template single_value<std::int64_t>("PRAGMA synchronous");
    }),
              1);
    // SQLite keeps this setting per connection and usually has it off. Without it the cascading
    // deletes in the schema would do nothing.
    EXPECT_EQ(db.locked([](auto& c) {
      return c.template single_value<std::int64_t>("PRAGMA foreign_keys");
    }),
              1);
  }
  EXPECT_EQ(file_version(path), 6);
}

TEST(DbOpenTest, DatabasePathJoinsTheFileName) {
  EXPECT_EQ(database_path("/data/Hollimar"),
            std::filesystem::path("/data/Hollimar/hollimar.sqlite3"));
}

// The parameter is the version number stored in the file before it is opened.
class DbMigrationTest : public ::testing::TestWithParam<std::int64_t> {};

TEST_P(DbMigrationTest, OlderFileEndsAtVersionSixWithTheSameSchema) {
  TempDir dir;
  const auto path = dir.path() / "hollimar.sqlite3";
  const std::int64_t stored = GetParam();
  // For -3 and 0 the version passed is 1, so the file has the first tables although its number
  // does not say so.
  write_old_file(path, static_cast<int>(std::max<std::int64_t>(stored, 1)), stored);
  {
    Db db = open(path);
    EXPECT_EQ(describe_schema(db), expected_schema);
    // The first horse of each rider becomes original and main; the others neither.
    auto horses = db.locked([](sqlite::Connection& c) {
      std::vector<std::string> out;
      auto s = c.query(
          "SELECT id, original, is_main, stall, at_island, care_flags, care_day, wellbeing "
          "FROM horses ORDER BY id");
      while (s.step()) {
        std::string row;
        // Joins the eight columns into one text per horse. "9 0 0 0 0 0 0 7 " is horse 9, neither
        // original nor main, with only wellbeing set to 7.
        for (int i = 0; i < 8; ++i) row += std::to_string(s.get<std::int64_t>(i)) + " ";
        out.push_back(row);
      }
      return out;
    });
    // The first horse is the one with the lowest id of its rider, hence 4 and 7. Horses 9 and 12
    // must lose is_main even though the column's default is 1.
    EXPECT_EQ(horses, (std::vector<std::string>{"4 1 1 0 0 0 0 7 ", "7 1 1 0 0 0 0 7 ",
                                                "9 0 0 0 0 0 0 7 ", "12 0 0 0 0 0 0 7 "}));
    EXPECT_EQ(db.locked([](sqlite::Connection& c) {
      return c.single_value<std::int64_t>(
          "SELECT COUNT(*) FROM characters WHERE stable_care_until = 0 AND "
          "home_location = 0");
    }),
              2);
  }
  EXPECT_EQ(file_version(path), 6);
}

// With -3 and 0, open meets tables that already exist and must still reach version 6. Version 6
// itself has tests of its own below.
INSTANTIATE_TEST_SUITE_P(Versions, DbMigrationTest, ::testing::Values(-3, 0, 1, 2, 3, 4, 5));

// A version 6 file from a build before the read indexes gains them on open, keeps its
// version and its rows.
TEST(DbOpenTest, VersionSixFileGainsTheReadIndexes) {
  TempDir dir;
  const auto path = dir.path() / "hollimar.sqlite3";
  {
    auto c = sqlite::Connection::open(path);
    // The six batches alone do not create the read indexes. Since open adds them without a new
    // version number, a file already at 6 gets them too.
    for (int batch = 1; batch <= 6; ++batch) {
      for (auto statement : schema::batch(batch)) c.execute_script(statement);
    }
    c.execute_script(
        "INSERT INTO accounts (id, username, created_at) VALUES (1, 'anna', 5);"
        "PRAGMA user_version = 6");
  }
  Db db = open(path);
  EXPECT_EQ(describe_schema(db), expected_schema);
  EXPECT_EQ(list_accounts(db), (std::vector<AccountRow>{{1, "anna"}}));
  EXPECT_EQ(file_version(path), 6);
}

TEST(DbOpenTest, ReopeningVersionSixChangesNoData) {
  TempDir dir;
  const auto path = dir.path() / "hollimar.sqlite3";
  std::uint32_t account = 0;
  {
    // The block closes the first handle, so the second open starts from the file and not from a
    // shared connection.
    Db db = open(path);
    account = ensure_account(db, "anna").id;
  }
  Db db = open(path);
  EXPECT_EQ(describe_schema(db), expected_schema);
  EXPECT_EQ(list_accounts(db), (std::vector<AccountRow>{{account, "anna"}}));
}

TEST(DbOpenTest, NewerFileIsRefusedAndLeftByteForByte) {
  TempDir dir;
  const auto path = dir.path() / "hollimar.sqlite3";
  {
    auto c = sqlite::Connection::open(path);
    // Version 7 is one above the newest supported, and the file holds a table that this build does
    // not know.
    c.execute_script(
        "CREATE TABLE future (x INTEGER); INSERT INTO future VALUES (1);"
        "PRAGMA user_version = 7");
  }
  const std::string before = read_file(path);
  try {
    open(path);
    FAIL() << "opened";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "database schema 7 is newer than this Hollimar build supports");
  }
  // Switching to WAL mode rewrites part of the file header, so equal bytes also show that the
  // version is checked before the journal mode is changed.
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

TEST(DbOpenTest, FailedMigrationLeavesTheFileAsItWas) {
  TempDir dir;
  const auto path = dir.path() / "hollimar.sqlite3";
  write_old_file(path, 1, 1);
  {
    // Left by an upgrade that stopped part-way under an older build.
    auto c = sqlite::Connection::open(path);
    // The file says version 1 but already has a column that a later batch adds, so that batch
    // fails on a duplicate name.
    c.execute_script("ALTER TABLE characters ADD COLUMN home_location INTEGER NOT NULL DEFAULT 0");
    // Files of earlier builds are in WAL mode too.
    c.query("PRAGMA journal_mode = WAL").finish();
  }
  const std::string before = read_file(path);
  try {
    open(path);
    FAIL() << "opened";
  } catch (const sqlite::Error& e) {
    EXPECT_NE(std::string(e.what()).find("duplicate column name: home_location"), std::string::npos)
        << e.what();
  }
  // Nothing that ran before the failing statement may stay. With the version still 1, a later open
  // starts from the same point.
  EXPECT_EQ(read_file(path), before);
  EXPECT_EQ(file_version(path), 1);
}

TEST(DbOpenTest, FolderThatCannotBeCreated) {
  TempDir dir;
  // A plain file stands where a folder is needed, so the folder below it cannot be made. The
  // temporary stream closes at the end of the statement, which puts the byte on disk.
  std::ofstream(dir.path() / "blocker") << "x";
  const auto path = dir.path() / "blocker" / "sub" / "hollimar.sqlite3";
  try {
    open(path);
    FAIL() << "opened";
  } catch (...) {
    const auto chain = error::chain(std::current_exception());
    // The first entry says what was being done and to which path, the second is the cause. The
    // cause is not compared, because its wording depends on the system.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "creating " + (dir.path() / "blocker" / "sub").string());
  }
}

TEST(DbOpenTest, FileThatIsNotADatabase) {
  TempDir dir;
  const auto path = dir.path() / "hollimar.sqlite3";
  // SQLite reads a file only when it is first used, so this fails after the connection itself has
  // been made. The error must still carry the path.
  std::ofstream(path) << std::string(4096, 'x');
  const std::string before = read_file(path);
  try {
    open(path);
    FAIL() << "opened";
  } catch (...) {
    const auto chain = error::chain(std::current_exception());
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "opening " + path.string());
  }
  EXPECT_EQ(read_file(path), before);
  // A folder in place of the file cannot be opened either.
  EXPECT_THROW(open(dir.path()), error::Error);
}

#ifndef _WIN32
// The file holds token and key digests: it and its write-ahead companions are the owner's
// alone under the usual umask, whether the file is new or an older build made it readable to
// all (with a shared-memory file a crash left).
TEST(DbOpenTest, TheFileAndItsCompanionsAreTheOwnersAlone) {
  const auto mode = [](const std::filesystem::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    // Keeps the nine permission bits and drops the file type that st_mode also holds.
    return st.st_mode & 0777;
  };
  for (const bool made_before : {false, true}) {
    TempDir dir;
    const auto path = dir.path() / "hollimar.sqlite3";
    // Under this mask a new file would normally get 0644, so a result of 0600 has to come from
    // open. The mask applies to the whole process and is therefore put back before the checks.
    const mode_t saved = ::umask(022);
    if (made_before) {
      // The returned handle is dropped at once, which closes the database before the files are
      // made readable to all. The empty -shm file plays the part of the one left by a crash.
      open(path);
      std::ofstream(path.string() + "-shm").close();
      for (const char* suffix : {"", "-shm"}) ::chmod((path.string() + suffix).c_str(), 0644);
    }
    Db db = open(path);
    // A write makes sure that the -wal and -shm files are there. The handle must stay open until
    // the checks are done, because SQLite removes both when the last connection closes.
    ensure_account(db, "anna");
    ::umask(saved);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode(path.string() + suffix), 0600u) << suffix << " made before: " << made_before;
    }
  }
}
#endif

TEST(DbOpenTest, TwoHandlesOnOneFile) {
  TempDir dir;
  const auto path = dir.path() / "hollimar.sqlite3";
  Db first = open(path);
  Db second = open(path);
  ensure_account(first, "anna");
  // The second handle sees the commit of the first without being opened again, and finds the
  // account whatever the case of the name.
  EXPECT_TRUE(account_by_name(second, "ANNA"));
}

TEST(DbOpenTest, HandleSurvivesAFailureInsideTheLock) {
  TempDir dir;
  Db db = open(dir.path() / "hollimar.sqlite3");
  Db copy = db;
  EXPECT_THROW(db.locked([](sqlite::Connection& c) {
    // The exception leaves the function with a transaction open. locked must roll it back and
    // release the lock, or the next user of the shared connection would find itself inside that
    // transaction.
    c.execute_script("BEGIN");
    c.execute("INSERT INTO accounts (username, created_at) VALUES ('x', 1)");
    throw std::runtime_error("interrupted");
  }),
               std::runtime_error);
  // Asked through the copy, which uses the same connection as the handle that failed.
  EXPECT_FALSE(copy.locked([](sqlite::Connection& c) { return c.in_transaction(); }));
  EXPECT_TRUE(list_accounts(copy).empty());
}

TEST(DbOpenTest, CopiesShareOneConnectionAcrossThreads) {
  TempDir dir;
  Db db = open(dir.path() / "hollimar.sqlite3");
  const auto [account, rider, horse] =
      testing::make_rider(db, {.user_name = "anna", .last_name = "Smith", .horse_type_id = 0});
  // A ticket for an account of its own each time: an account keeps only its newest few.
  std::vector<std::uint32_t> holders;
  for (int i = 0; i < 80; ++i) holders.push_back(ensure_account(db, "u" + std::to_string(i)).id);
  {
    // The threads join when this vector is destroyed at the end of the block, so the totals below
    // are read after all work is done, and holders outlives its users.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread takes its own copy of the handle, while all copies lead to one connection that
      // the lock hands out in turn.
      threads.emplace_back([copy = db, rider, &holders, t] {
        for (int i = 0; i < 20; ++i) {
          add_money(copy, rider, Currency::money, 1);
          // Each thread has 20 accounts of its own: thread 0 uses 0 to 19, and thread 3 ends at 3
          // * 20 + 19 = 79, the last of the 80.
          issue_token(copy, TokenKind::ticket, holders[static_cast<std::size_t>(t * 20 + i)], 60);
        }
      });
    }
  }
  // Four threads add 1 twenty times each. An update lost between reading and writing the balance
  // would leave less than 80.
  EXPECT_EQ(load_character(db, account)->money, 80);
  EXPECT_EQ(db.locked([](sqlite::Connection& connection) {
    return connection.single_value<std::int64_t>("SELECT COUNT(*) FROM tokens");
  }),
            80);
}

// The real clock moves, so only a lower bound can be checked; tests that need exact times use the
// manual clock of DbTest.
TEST(DbClockTest, NowIsTheSystemClock) { EXPECT_GT(now(), 1'600'000'000); }

}  // namespace
}  // namespace hollimar::db
