// Fixtures for the database tests: a pinned clock and a fresh database in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/db/handle.hpp"
#include "tests/support/server/db/rider.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::db::testing {

// A fresh database in a temporary folder with the clock at 1,700,000,000.
class DbTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t start_time = 1'700'000'000;

  std::filesystem::path path() const { return dir_.path() / "hollimar.sqlite3"; }

  // Runs raw SQL on the handle's connection (setting up fixtures, corrupting columns).
  template <typename... Args>
  std::int64_t exec(std::string_view sql, const Args&... args) {
    return db.locked([&](sqlite::Connection& c) { return c.execute(sql, args...); });
  }
  template <typename T, typename... Args>
  T value(std::string_view sql, const Args&... args) {
    return db.locked([&](sqlite::Connection& c) { return c.single_value<T>(sql, args...); });
  }

  // An account with a rider and its first horse.
  struct Rider {
    std::uint32_t account = 0;
    std::uint32_t character = 0;
    std::uint32_t horse = 0;
  };
  Rider make_rider(const std::string& user, const std::string& first = "Anna",
                   const std::string& last = "Smith", std::int32_t money = 0,
                   std::int32_t star_money = 0) {
    const MadeRider made = db::testing::make_rider(db, {.user_name = user,
                                                        .first_name = first,
                                                        .last_name = last,
                                                        .money = money,
                                                        .star_money = star_money});
    return {made.account_id, made.character_id, made.horse_id};
  }

  testsupport::TempDir dir_;
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(start_time);
  Db db = open(path(), clock);
};

}  // namespace hollimar::db::testing
