/*
 * Exercises the SQLite wrapper: strict typed reads, parameter binding, reuse of prepared
 * statements, transactions and the check of database paths. Most tests run on a new database file
 * in a temporary directory and build their own tables. Values are never converted silently between
 * text and numbers, and a failure surfaces as an exception. Where reuse matters, the tests look at
 * SQLite's own statement list through the raw connection.
 */
#include "server/db/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <vector>

#include "server/db/tests/db_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::sqlite {
namespace {

using testsupport::TempDir;

class SqliteTest : public ::testing::Test {
 protected:
  // Must be declared before the connection: members are built in this order, and the connection
  // needs the path. Destruction runs in reverse, so the file is closed before the directory object
  // goes away.
  TempDir dir;
  Connection connection = Connection::open(dir.path() / "t.sqlite3");
};

// One strict read: the SQL expression, how it is read, and whether the read must succeed.
struct ReadCase {
  const char* expression;
  std::function<std::string(const Statement&)> read;
  const char* expected;  // nullptr: the read must throw ConversionError
};

// Builds a reader for column 0 that turns the value into text, so cases of different types fit one
// table. The constexpr branches are needed because std::to_string does not accept a string or an
// optional.
template <typename T>
std::function<std::string(const Statement&)> as() {
  return [](const Statement& s) {
    if constexpr (IsOptional<T>::value) {
      auto v = s.get<T>(0);
      if (!v) return std::string("none");
      if constexpr (std::is_same_v<typename T::value_type, std::string>) {
        return *v;
      } else {
        return std::to_string(*v);
      }
    } else if constexpr (std::is_same_v<T, std::string>) {
      return s.get<T>(0);
    } else {
      return std::to_string(s.get<T>(0));
    }
  };
}

TEST_F(SqliteTest, StrictColumnReads) {
  // Integer types accept just integers within their range: 5.0 and '5' fail even though they equal
  // 5. Reading a double also takes an integer, and bool maps each nonzero integer to true. Float
  // is the exception to range checks, as 1e300 becomes infinity. NULL needs an optional, which
  // still rejects a value of the wrong type. Text must be valid UTF-8, which the byte ff never is.
  const ReadCase cases[] = {
      {"255", as<std::uint8_t>(), "255"},
      {"256", as<std::uint8_t>(), nullptr},
      {"-1", as<std::uint8_t>(), nullptr},
      {"65535", as<std::uint16_t>(), "65535"},
      {"65536", as<std::uint16_t>(), nullptr},
      {"4294967295", as<std::uint32_t>(), "4294967295"},
      {"4294967296", as<std::uint32_t>(), nullptr},
      {"-1", as<std::uint32_t>(), nullptr},
      {"2147483647", as<std::int32_t>(), "2147483647"},
      {"2147483648", as<std::int32_t>(), nullptr},
      {"-2147483648", as<std::int32_t>(), "-2147483648"},
      {"-2147483649", as<std::int32_t>(), nullptr},
      {"-9223372036854775808", as<std::int64_t>(), "-9223372036854775808"},
      {"'5'", as<std::int64_t>(), nullptr},
      {"5.0", as<std::int64_t>(), nullptr},
      {"x'05'", as<std::int64_t>(), nullptr},
      {"NULL", as<std::int64_t>(), nullptr},
      {"NULL", as<std::optional<std::int64_t>>(), "none"},
      {"7", as<std::optional<std::int64_t>>(), "7"},
      {"'7'", as<std::optional<std::int64_t>>(), nullptr},
      {"2", as<bool>(), "1"},
      {"0", as<bool>(), "0"},
      {"'1'", as<bool>(), nullptr},
      {"3", as<double>(), "3.000000"},
      {"2.5", as<double>(), "2.500000"},
      {"'2.5'", as<double>(), nullptr},
      {"1e300", as<float>(), "inf"},
      {"'abc'", as<std::string>(), "abc"},
      {"12", as<std::string>(), nullptr},
      {"x'41'", as<std::string>(), nullptr},
      {"CAST(x'ff41' AS TEXT)", as<std::string>(), nullptr},
      {"NULL", as<std::string>(), nullptr},
      {"NULL", as<std::optional<std::string>>(), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    // The expression goes into the SQL as text because its literal form decides the storage class
    // SQLite returns.
    auto statement = connection.query(std::string("SELECT ") + c.expression);
    ASSERT_TRUE(statement.step());
    if (c.expected == nullptr) {
      EXPECT_THROW(c.read(statement), ConversionError);
    } else {
      EXPECT_EQ(c.read(statement), c.expected);
    }
  }
}

TEST_F(SqliteTest, ConversionErrorNamesTheColumn) {
  auto statement = connection.query("SELECT 300 AS stall");
  ASSERT_TRUE(statement.step());
  // A plain EXPECT_THROW would not show the message, which names the column's index and alias, the
  // value and the target type.
  try {
    (void)statement.get<std::uint8_t>(0);
    FAIL() << "no error";
  } catch (const ConversionError& e) {
    EXPECT_STREQ(e.what(), "column 0 (stall): 300 is out of range for u8");
  }
}

TEST_F(SqliteTest, ParametersAreBoundInOrderAndCounted) {
  connection.execute_script("CREATE TABLE t (a INTEGER, b TEXT, c REAL, d INTEGER)");
  // 4,000,000,000 needs more than a signed 32-bit bind, the quoted text must arrive as data and
  // not as SQL, and the empty optional is stored as NULL.
  connection.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", std::uint32_t{4000000000},
                     std::string_view("it's; DROP TABLE t"), 1.5f, std::optional<int>());
  auto row = connection.first_row<std::int64_t, std::string, double, std::optional<int>>(
      "SELECT a, b, c, d FROM t");
  ASSERT_TRUE(row);
  EXPECT_EQ(std::get<0>(*row), 4000000000);
  EXPECT_EQ(std::get<1>(*row), "it's; DROP TABLE t");
  EXPECT_EQ(std::get<2>(*row), 1.5);
  EXPECT_FALSE(std::get<3>(*row));
  // SQLite itself treats an unbound parameter as NULL, so too few values would go unnoticed
  // without a count. One value too many is refused as well.
  EXPECT_THROW(connection.execute("INSERT INTO t (a) VALUES (?1)", 1, 2), Error);
  EXPECT_THROW(connection.execute("INSERT INTO t (a) VALUES (?1)"), Error);
  // 2^63 is one more than the largest integer SQLite can store, and must not turn negative.
  EXPECT_THROW(connection.execute("INSERT INTO t (a) VALUES (?1)", std::uint64_t{1} << 63),
               ConversionError);
}

TEST_F(SqliteTest, InvalidUtf8TextIsNotBound) {
  connection.execute_script("CREATE TABLE t (b TEXT)");
  EXPECT_THROW(connection.execute("INSERT INTO t VALUES (?1)", std::string("a\xff")),
               ConversionError);
  // The bad text is caught before the insert runs, so the table is still empty.
  EXPECT_EQ(connection.single_value<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
}

TEST_F(SqliteTest, OneStatementPerPrepare) {
  // SQLite compiles just the first statement of a text and hands back the rest, so "SELECT 2"
  // would otherwise be dropped without notice. A closing semicolon leaves nothing behind and is
  // fine.
  EXPECT_THROW(connection.prepare("SELECT 1; SELECT 2"), Error);
  EXPECT_NO_THROW(connection.prepare("SELECT 1;"));
}

TEST_F(SqliteTest, PreparedStatementsAreReusedFreshAndNeverShared) {
  connection.execute_script("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  const char* sql = "SELECT a FROM t WHERE a >= ?1 ORDER BY a";
  auto read_all = [](Statement& s) {
    std::vector<std::int64_t> values;
    while (s.step()) values.push_back(s.get<std::int64_t>(0));
    return values;
  };
  sqlite3_stmt* first = nullptr;
  {
    Statement s = connection.query(sql, 2);
    ASSERT_TRUE(s.step());  // dropped with a row unread and a value bound
    // With a null second argument, sqlite3_next_stmt returns the first statement on the
    // connection's list. The pointer is kept for comparison alone, as the wrapper still owns the
    // statement.
    first = sqlite3_next_stmt(connection.raw(), nullptr);
  }
  {
    // The same text gets the same prepared statement back, with nothing bound ("a >= NULL"
    // matches no row) and read from the start again.
    Statement again = connection.prepare(sql);
    EXPECT_EQ(sqlite3_next_stmt(connection.raw(), nullptr), first);
    EXPECT_EQ(read_all(again), std::vector<std::int64_t>{}) << "a bound value survived";
  }
  // Binding 1 after the run with nothing bound returns the three rows, so the statement is fully
  // usable again.
  Statement outer = connection.query(sql, 1);
  EXPECT_EQ(read_all(outer), (std::vector<std::int64_t>{1, 2, 3}));
  // While one is held, the same text is prepared apart, and each reads its own rows.
  Statement held = connection.query(sql, 2);
  ASSERT_TRUE(held.step());
  // Shares its text with held, which stands on row 2. If both used one prepared statement, binding
  // 3 and stepping here would disturb held; instead held still reads 2 and then moves on to 3.
  Statement inner = connection.query(sql, 3);
  EXPECT_EQ(read_all(inner), std::vector<std::int64_t>{3});
  EXPECT_EQ(held.get<std::int64_t>(0), 2);
  ASSERT_TRUE(held.step());
  EXPECT_EQ(held.get<std::int64_t>(0), 3);
}

TEST_F(SqliteTest, ReturningRowCompletesTheWrite) {
  connection.execute_script("CREATE TABLE t (a INTEGER)");
  // RETURNING makes the insert yield a row, here 5 + 1 = 6. Taking that row must also finish the
  // statement, so that the write is complete and no transaction stays open.
  auto v = connection.first_value<std::int64_t>("INSERT INTO t VALUES (5) RETURNING a + 1");
  EXPECT_EQ(v, 6);
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(connection.single_value<std::int64_t>("SELECT a FROM t"), 5);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  connection.execute_script("CREATE TABLE t (a INTEGER)");
  {
    // Leaves its block without a commit, so the destructor has to roll back the insert.
    Transaction tx(connection);
    connection.execute("INSERT INTO t VALUES (1)");
    EXPECT_TRUE(connection.in_transaction());
  }
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(connection.single_value<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
  {
    Transaction tx(connection, Transaction::Kind::immediate);
    connection.execute("INSERT INTO t VALUES (2)");
    tx.commit();
  }
  EXPECT_EQ(connection.single_value<std::int64_t>("SELECT a FROM t"), 2);
}

TEST_F(SqliteTest, FailedCommitRollsBackAndThrowsItsError) {
  // A deferred foreign key is checked at commit, not at the insert. Row 9 has no parent in p, so
  // the insert passes and the commit is what fails.
  connection.execute_script(
      "PRAGMA foreign_keys = ON;"
      "CREATE TABLE p (id INTEGER PRIMARY KEY);"
      "CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  Transaction tx(connection);
  connection.execute("INSERT INTO c VALUES (9)");
  try {
    // SQLite keeps the transaction open when a commit fails on a deferred key, so commit has to
    // roll back itself and still throw the constraint error, not one from the rollback.
    tx.commit();
    FAIL() << "commit succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_CONSTRAINT);
  }
  // tx is still alive here, so the rollback came from commit and not from the destructor.
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(connection.single_value<std::int64_t>("SELECT COUNT(*) FROM c"), 0);
}

TEST(SqliteOpenTest, RefusesPathsThatAreNotPlainFileNames) {
  EXPECT_THROW(Connection::open("relative.sqlite3"), Error);
  // The length of 8 keeps the zero byte and the "b" after it in the string. A C interface would
  // stop at the zero and open "/tmp/a" instead.
  EXPECT_THROW(Connection::open(std::string("/tmp/a\0b", 8)), Error);
#ifdef _WIN32
  // A lone surrogate, which Windows names may hold, has no UTF-8 form.
  EXPECT_THROW(Connection::open(std::filesystem::path(L"C:\\bad\xD800.sqlite3")), Error);
#else
  // The byte ff cannot occur in UTF-8, the encoding SQLite expects for file names.
  EXPECT_THROW(Connection::open("/tmp/bad\xff.sqlite3"), Error);
#endif
}

}  // namespace
}  // namespace hollimar::sqlite
