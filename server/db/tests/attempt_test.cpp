/*
 * Checks `attempt`, which runs a callable and returns either its result or, when something is
 * thrown, an error text. The database tests use real queries for both outcomes, while the
 * parameterised ones throw directly and compare the text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/error.hpp"
#include "server/db/accounts.hpp"
#include "server/db/handle.hpp"
#include "server/db/tests/db_test_support.hpp"

namespace hollimar::db {
namespace {

using testing::DbTest;

class AttemptTest : public DbTest {};

TEST_F(AttemptTest, PassesTheResultOfASuccessfulCall) {
  const AccountRow anna = ensure_account(db, "anna");
  const auto found = attempt([&] { return account_by_name(db, "ANNA"); });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, anna);
  // Finding no account is a success: the outer result holds a value, and that value is an empty
  // optional.
  const auto missing = attempt([&] { return account_by_name(db, "bert"); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);
}

TEST_F(AttemptTest, RunsAVoidCallOnce) {
  int runs = 0;
  const auto done = attempt([&] {
    ++runs;
    exec("INSERT INTO accounts (username, created_at) VALUES ('cara', 0)");
  });
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(account_by_name(db, "cara"));
}

// Renaming the table makes the lookup fail inside SQLite, whose own message has to come through
// unchanged.
TEST_F(AttemptTest, ASqliteFailureBecomesItsMessage) {
  exec("ALTER TABLE accounts RENAME TO gone");
  const auto found = attempt([&] { return account_by_name(db, "anna"); });
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "no such table: accounts");
  // The handle stays usable after the failure.
  EXPECT_EQ(value<std::int64_t>("SELECT COUNT(*) FROM gone"), 0);
}

// `name` becomes part of the test's name, for which GoogleTest needs unique names of letters and
// digits, without spaces.
struct FailureCase {
  const char* name;
  std::function<int()> call;
  std::string expected;
};

class AttemptFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(AttemptFailureTest, JoinsTheCauseChain) {
  const auto result = attempt(GetParam().call);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().expected);
}

// The causes are joined from the outermost inwards with ": ". A thrown int carries no message, so
// a fixed text stands in for it.
INSTANTIATE_TEST_SUITE_P(
    Failures, AttemptFailureTest,
    ::testing::Values(FailureCase{"Plain", []() -> int { throw std::runtime_error("disk full"); },
                                  "disk full"},
                      FailureCase{"Nested",
                                  []() -> int {
                                    return error::with_context("saving progress", []() -> int {
                                      throw sqlite::Error("database is locked", 5);
                                    });
                                  },
                                  "saving progress: database is locked"},
                      FailureCase{"NotAnException", []() -> int { throw 7; }, "unknown error"}),
    [](const auto& c) { return std::string(c.param.name); });

// `std::unique_ptr` can only be moved, so a copy of the result anywhere inside `attempt` would
// stop this test from compiling.
TEST(Attempt, MovesAResultThatCannotBeCopied) {
  auto result = attempt([] { return std::make_unique<int>(42); });
  ASSERT_TRUE(result.has_value());
  ASSERT_NE(*result, nullptr);
  EXPECT_EQ(**result, 42);
}

}  // namespace
}  // namespace hollimar::db
