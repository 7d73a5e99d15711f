/*
 * Moves horses between a rider's stalls and the island, and charges or credits the rider's two
 * balances in SQLite. The horse operations and paid services share one shape: take the connection
 * through `db.locked`, open a transaction, check, charge and write, then commit. A return before
 * the commit drops what was written so far, which lets a refusal come after a write. `free_stall`,
 * `spend` and `add_balance` do the shared work on a connection the caller already holds and open
 * no transaction of their own.
 */
#include "server/db/stable.hpp"

#include <fmt/format.h>

#include <array>

#include "server/db/internal.hpp"

namespace hollimar::db {

// A value outside the enum ends in "Unknown". With no default case, a compiler can warn when a new
// refusal has no name here.
std::string_view to_string(StableRefusal refusal) {
  switch (refusal) {
    case StableRefusal::Full:
      return "Full";
    case StableRefusal::Funds:
      return "Funds";
    case StableRefusal::NoSuchHorse:
      return "NoSuchHorse";
    case StableRefusal::Kept:
      return "Kept";
  }
  return "Unknown";
}

// Checks the raw byte before it becomes a `Currency`: casting a flag such as 2 instead would give
// a value on which `currency_column` throws.
std::optional<Currency> currency_from_flag(std::uint8_t flag) {
  switch (flag) {
    case 0:
      return Currency::money;
    case 1:
      return Currency::star_money;
    default:
      return std::nullopt;
  }
}

// The result is formatted straight into SQL text, since a column name cannot be a bound parameter,
// so it has to stay one of these literals. A value outside the enum throws.
std::string_view currency_column(Currency currency) {
  switch (currency) {
    case Currency::money:
      return "money";
    case Currency::star_money:
      return "star_money";
  }
  throw error::Error("unknown currency");
}

namespace {

// Reads the row inside the caller's open transaction, so the result is what was just stored,
// though not yet committed. A missing row throws, which leaves the caller before its commit.
HorseRow read_horse(sqlite::Connection& connection, std::uint32_t horse_id) {
  auto statement =
      connection.query(fmt::format("SELECT {} FROM horses WHERE id = ?1", horse_columns), horse_id);
  if (!statement.step()) throw sqlite::Error("query returned no rows", 101 /* SQLITE_DONE */);
  return horse_from_row(statement);
}

}  // namespace

// Counts the horses at home, main horse included, and picks the lowest stall that is not taken.
// With a main horse and others in stalls 1, 2 and 4, the count is 4 and the answer 3. The two
// limits are separate: nine horses in stalls 1 to 9 without a main horse count as 9, yet leave no
// free stall.
std::optional<std::uint8_t> free_stall(sqlite::Connection& connection, std::uint32_t character_id) {
  auto statement = connection.query(
      "SELECT stall, is_main FROM horses WHERE character_id = ?1 AND at_island = 0", character_id);
  // Indexed by stall number. Slot 0 is where main and island horses are put; the search below
  // starts at 1, so 0 is never handed out.
  std::array<bool, 10> taken{};
  int at_home = 0;
  while (statement.step()) {
    const auto [stall, is_main] = statement.row<std::uint8_t, bool>();
    ++at_home;
    // The main horse counts towards the ten but blocks no stall. The bound keeps a stored stall of
    // 10 or more from writing past the array.
    if (!is_main && stall < taken.size()) taken[stall] = true;
  }
  if (at_home >= 10) return std::nullopt;
  for (std::uint8_t stall = 1; stall <= 9; ++stall) {
    if (!taken[stall]) return stall;
  }
  return std::nullopt;
}

// Tests and subtracts in one statement, so no other write can come between check and charge. A
// balance of 500 and a price of 200 give 300; a price of 600 matches no row and gives none, as
// does an unknown character.
std::optional<std::int32_t> spend(sqlite::Connection& connection, std::uint32_t character_id,
                                  Currency currency, std::int32_t price) {
  const std::string_view column = currency_column(currency);
  return connection.first_value<std::int32_t>(
      fmt::format("UPDATE characters SET {0} = {0} - ?2 WHERE id = ?1 AND {0} >= ?2 "
                  "RETURNING {0}",
                  column),
      character_id, std::max(price, 0));
}

// SQLite adds in 64 bits, so two 32-bit values cannot overflow before the clamp: 1999999990 plus
// 50 is stored as 2000000000, and 30 minus 50 as 0. The limit in the SQL text repeats
// `balance_cap`; the two have to change together.
std::int32_t add_balance(sqlite::Connection& connection, std::uint32_t character_id,
                         Currency currency, std::int32_t amount) {
  const std::string_view column = currency_column(currency);
  return connection.single_value<std::int32_t>(
      fmt::format("UPDATE characters SET {0} = MAX(MIN({0} + ?2, 2000000000), 0) WHERE id = ?1 "
                  "RETURNING {0}",
                  column),
      character_id, amount);
}

StableResult<PaidHorse> buy_horse(const Db& db, std::uint32_t character_id, const NewHorse& horse,
                                  std::int32_t price) {
  return db.locked([&](sqlite::Connection& connection) -> StableResult<PaidHorse> {
    sqlite::Transaction transaction(connection);
    const auto stall = free_stall(connection, character_id);
    if (!stall) return std::unexpected(StableRefusal::Full);
    const auto balance = spend(connection, character_id, Currency::star_money, price);
    if (!balance) return std::unexpected(StableRefusal::Funds);
    connection.execute(
        "INSERT INTO horses (character_id, name, level, type_id, items_json, stall, is_main, "
        "original)\n"
        "VALUES (?1, ?2, 1, ?3, ?4, ?5, 0, 0)",
        character_id, horse.name, horse.type_id, horse_look_to_json(horse.look), *stall);
    // The new id is that of the connection's last insert, so no other insert may run between the
    // two calls.
    HorseRow row = read_horse(connection, detail::id_from_rowid(connection.last_insert_rowid()));
    transaction.commit();
    return PaidHorse{std::move(row), *balance};
  });
}

// Delete and credit share one transaction: if the rider's row is missing, `add_balance` throws and
// the horse is kept.
StableResult<std::int32_t> sell_horse(const Db& db, std::uint32_t character_id,
                                      std::uint32_t horse_id, std::int32_t price) {
  return db.locked([&](sqlite::Connection& connection) -> StableResult<std::int32_t> {
    sqlite::Transaction transaction(connection);
    const auto row = connection.first_row<bool, bool, bool>(
        "SELECT original, is_main, at_island FROM horses WHERE id = ?1 AND character_id = ?2",
        horse_id, character_id);
    if (!row) return std::unexpected(StableRefusal::NoSuchHorse);
    const auto [original, is_main, at_island] = *row;
    // A horse on the island is answered as if it did not exist, even an original one, so this test
    // comes before the one for Kept.
    if (at_island) return std::unexpected(StableRefusal::NoSuchHorse);
    if (original || is_main) return std::unexpected(StableRefusal::Kept);
    // The id alone is enough here, because the select above already matched the owner.
    connection.execute("DELETE FROM horses WHERE id = ?1", horse_id);
    const std::int32_t money = add_balance(connection, character_id, Currency::money, price);
    transaction.commit();
    return money;
  });
}

// Naming the current main horse gives NoSuchHorse. If the chosen horse stands in stall 4, the old
// main horse ends in stall 4 and the chosen one in stall 0. A rider without a main horse still
// succeeds, as the first update then changes no row.
StableResult<HorseRow> switch_main_horse(const Db& db, std::uint32_t character_id,
                                         std::uint32_t horse_id) {
  return db.locked([&](sqlite::Connection& connection) -> StableResult<HorseRow> {
    sqlite::Transaction transaction(connection);
    const auto stall = connection.first_value<std::uint8_t>(
        "SELECT stall FROM horses WHERE id = ?1 AND character_id = ?2 AND is_main = 0 AND "
        "at_island = 0",
        horse_id, character_id);
    if (!stall) return std::unexpected(StableRefusal::NoSuchHorse);
    // The old main horse has to be demoted first: were the chosen horse already main, this update
    // would match it too and take the flag away again.
    connection.execute(
        "UPDATE horses SET is_main = 0, stall = ?2 WHERE character_id = ?1 AND is_main = 1",
        character_id, *stall);
    connection.execute("UPDATE horses SET is_main = 1, stall = 0 WHERE id = ?1", horse_id);
    HorseRow row = read_horse(connection, horse_id);
    transaction.commit();
    return row;
  });
}

// Moves the horse before charging, which puts NoSuchHorse ahead of Funds. The WHERE clause does
// the checking: a main horse, one already on the island or another rider's changes no row.
StableResult<PaidHorse> send_horse_to_island(const Db& db, std::uint32_t character_id,
                                             std::uint32_t horse_id, Currency currency,
                                             std::int32_t price) {
  return db.locked([&](sqlite::Connection& connection) -> StableResult<PaidHorse> {
    sqlite::Transaction transaction(connection);
    const auto moved = connection.execute(
        "UPDATE horses SET at_island = 1, stall = 0\n"
        "WHERE id = ?1 AND character_id = ?2 AND is_main = 0 AND at_island = 0",
        horse_id, character_id);
    if (moved == 0) return std::unexpected(StableRefusal::NoSuchHorse);
    const auto balance = spend(connection, character_id, currency, price);
    // Leaving here also undoes the move above.
    if (!balance) return std::unexpected(StableRefusal::Funds);
    HorseRow row = read_horse(connection, horse_id);
    transaction.commit();
    return PaidHorse{std::move(row), *balance};
  });
}

StableResult<HorseRow> fetch_horse_from_island(const Db& db, std::uint32_t character_id,
                                               std::uint32_t horse_id) {
  return db.locked([&](sqlite::Connection& connection) -> StableResult<HorseRow> {
    sqlite::Transaction transaction(connection);
    // The update needs a stall number, so the stall is sought first; a full stable answers Full
    // even when the horse id is wrong.
    const auto stall = free_stall(connection, character_id);
    if (!stall) return std::unexpected(StableRefusal::Full);
    const auto moved = connection.execute(
        "UPDATE horses SET at_island = 0, stall = ?3 WHERE id = ?1 AND character_id = ?2 AND "
        "at_island = 1",
        horse_id, character_id, *stall);
    if (moved == 0) return std::unexpected(StableRefusal::NoSuchHorse);
    HorseRow row = read_horse(connection, horse_id);
    transaction.commit();
    return row;
  });
}

// The paid services keep the price only when every row they store exists and is the paying
// rider's: a write that changes nothing rolls the whole transaction back.
std::optional<std::int32_t> train_horse(const Db& db, std::uint32_t character_id,
                                        std::uint32_t horse_id, std::uint32_t xp,
                                        std::uint32_t level, std::int32_t price) {
  return db.locked([&](sqlite::Connection& connection) -> std::optional<std::int32_t> {
    sqlite::Transaction transaction(connection);
    const auto balance = spend(connection, character_id, Currency::star_money, price);
    if (!balance) return std::nullopt;
    // `xp` and `level` replace the stored values, so the caller passes totals, not gains.
    // `at_island` is not tested: a horse on the island can be trained too.
    const auto changed = connection.execute(
        "UPDATE horses SET xp = ?3, level = ?4 WHERE id = ?1 AND character_id = ?2", horse_id,
        character_id, xp, level);
    if (changed == 0) return std::nullopt;
    transaction.commit();
    return balance;
  });
}

// No healing is worked out here: the care state to store comes in with `horse`.
std::optional<std::int32_t> pay_vet(const Db& db, std::uint32_t character_id, const HorseRow& horse,
                                    std::int32_t price) {
  return db.locked([&](sqlite::Connection& connection) -> std::optional<std::int32_t> {
    sqlite::Transaction transaction(connection);
    const auto balance = spend(connection, character_id, Currency::star_money, price);
    if (!balance) return std::nullopt;
    if (!write_horse_care(connection, horse, character_id)) return std::nullopt;
    transaction.commit();
    return balance;
  });
}

// An empty `horses` still pays and stores `until`, which replaces the earlier time instead of
// extending it. If the third of five horses cannot be written, the two before it, the new time and
// the charge are all dropped.
std::optional<std::int32_t> buy_stable_care(const Db& db, std::uint32_t character_id,
                                            std::int64_t until, std::int32_t price,
                                            std::span<const HorseRow> horses) {
  return db.locked([&](sqlite::Connection& connection) -> std::optional<std::int32_t> {
    sqlite::Transaction transaction(connection);
    const auto balance = spend(connection, character_id, Currency::star_money, price);
    if (!balance) return std::nullopt;
    // The row count needs no check: `spend` has just returned a balance from this same character
    // row.
    connection.execute("UPDATE characters SET stable_care_until = ?2 WHERE id = ?1", character_id,
                       until);
    for (const HorseRow& horse : horses) {
      if (!write_horse_care(connection, horse, character_id)) return std::nullopt;
    }
    transaction.commit();
    return balance;
  });
}

// A single UPDATE is atomic in SQLite, so no transaction is opened.
std::int32_t add_money(const Db& db, std::uint32_t character_id, Currency currency,
                       std::int32_t amount) {
  return db.locked([&](sqlite::Connection& connection) {
    return add_balance(connection, character_id, currency, amount);
  });
}

// Applies the lower bound but not `balance_cap`: 2100000000 is stored as given, and a later
// `add_money` of 0 would bring it down to 2000000000.
void set_money(const Db& db, std::uint32_t character_id, Currency currency, std::int32_t value) {
  const std::string_view column = currency_column(currency);
  db.locked([&](sqlite::Connection& connection) {
    connection.execute(fmt::format("UPDATE characters SET {} = MAX(?2, 0) WHERE id = ?1", column),
                       character_id, value);
  });
}

}  // namespace hollimar::db
