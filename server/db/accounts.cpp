#include "server/db/accounts.hpp"

#include <array>

#include "base/digest.hpp"
#include "base/random.hpp"
#include "proto/user_name.hpp"
#include "server/db/internal.hpp"

namespace hollimar::db {

namespace {

constexpr std::string_view select_account_by_name =
    "SELECT id, username FROM accounts WHERE username = ?1";

std::optional<AccountRow> account_row(std::optional<std::tuple<std::uint32_t, std::string>> row) {
  if (!row) return std::nullopt;
  return AccountRow{std::get<0>(*row), std::move(std::get<1>(*row))};
}

}  // namespace

AccountRow ensure_account(const Db& db, std::string_view name) {
  if (auto rule = accounts::check_user_name(name); !rule) throw BadUserName(rule.error());
  if (auto found = account_by_name(db, name)) return *found;
  // The lookup and the insert take the lock separately: a creator that wins the race in
  // between makes this insert fail on the unique user name, so nothing is created twice.
  return db.locked([&](sqlite::Connection& connection) {
    connection.execute("INSERT INTO accounts (username, created_at) VALUES (?1, ?2)", name,
                       db.now());
    return AccountRow{detail::id_from_rowid(connection.last_insert_rowid()), std::string(name)};
  });
}

std::optional<AccountRow> account_by_name(const Db& db, std::string_view name) {
  return db.locked([&](sqlite::Connection& connection) {
    return account_row(
        connection.first_row<std::uint32_t, std::string>(select_account_by_name, name));
  });
}

std::optional<AccountRow> account_by_id(const Db& db, std::uint32_t id) {
  return db.locked([&](sqlite::Connection& connection) {
    return account_row(connection.first_row<std::uint32_t, std::string>(
        "SELECT id, username FROM accounts WHERE id = ?1", id));
  });
}

std::vector<AccountRow> list_accounts(const Db& db) {
  return db.locked([&](sqlite::Connection& connection) {
    std::vector<AccountRow> accounts;
    auto statement = connection.query("SELECT id, username FROM accounts ORDER BY id");
    while (statement.step()) {
      auto [id, username] = statement.row<std::uint32_t, std::string>();
      accounts.push_back(AccountRow{id, std::move(username)});
    }
    return accounts;
  });
}

bool name_taken(const Db& db, std::string_view first_name, std::string_view last_name,
                std::uint32_t account_id) {
  return db.locked([&](sqlite::Connection& connection) {
    const auto count = connection.single_value<std::int64_t>(
        "SELECT COUNT(*) FROM characters\n"
        "WHERE first_name = ?1 COLLATE NOCASE AND last_name = ?2 COLLATE NOCASE\n"
        "AND account_id != ?3",
        first_name, last_name, account_id);
    return count > 0;
  });
}

std::string_view token_kind_text(TokenKind kind) {
  return kind == TokenKind::ticket ? "ticket" : "launcher";
}

std::string issue_token(const Db& db, TokenKind kind, std::uint32_t account_id,
                        std::int64_t lifetime_seconds) {
  std::array<std::uint8_t, 24> bytes{};
  random::fill(bytes);
  std::string token = digest::hex(bytes);
  // Only the digest is stored: a copy of the file does not hand out working tokens.
  const std::string stored = digest::sha256_hex(token);
  db.locked([&](sqlite::Connection& connection) {
    connection.execute("DELETE FROM tokens WHERE expires_at < ?1", db.now());
    const std::int64_t expires_at = detail::saturating_add(db.now(), lifetime_seconds);
    sqlite::Transaction transaction(connection);
    connection.execute(
        "INSERT INTO tokens (token, kind, account_id, expires_at) VALUES (?1, ?2, ?3, ?4)", stored,
        token_kind_text(kind), account_id, expires_at);
    // A caller asking again and again adds no row beyond the bound. A new row's id is one above
    // the greatest present, so row ids order the present rows by their issue.
    connection.execute(
        "DELETE FROM tokens WHERE rowid IN (SELECT rowid FROM tokens WHERE account_id = ?1 AND "
        "kind = ?2 ORDER BY rowid DESC LIMIT -1 OFFSET ?3)",
        account_id, token_kind_text(kind), TOKENS_KEPT_PER_KIND);
    transaction.commit();
  });
  return token;
}

std::optional<std::uint32_t> account_for_token(const Db& db, TokenKind kind,
                                               std::string_view token) {
  const std::string stored = digest::sha256_hex(token);
  return db.locked([&](sqlite::Connection& connection) {
    return connection.first_value<std::uint32_t>(
        "SELECT account_id FROM tokens WHERE token = ?1 AND kind = ?2 AND expires_at >= ?3", stored,
        token_kind_text(kind), db.now());
  });
}

std::string join_key_hash(std::span<const std::uint8_t> device_key) {
  return digest::sha256_hex(device_key);
}

JoinAccount account_for_join(const Db& db, std::string_view name,
                             std::span<const std::uint8_t> device_key, NewAccountLimit limit) {
  if (auto rule = accounts::check_user_name(name); !rule) return join::BadName{rule.error()};
  const std::string hash = join_key_hash(device_key);
  return db.locked([&](sqlite::Connection& connection) -> JoinAccount {
    auto row = connection.first_row<std::uint32_t, std::string, std::optional<std::string>>(
        "SELECT id, username, join_key_hash FROM accounts WHERE username = ?1", name);
    if (!row) {
      // Counted under the same hold of the lock as the insert, so concurrent joins cannot
      // overshoot. Only the newest friend accounts are read (by id, newest first), and one
      // stamped ahead of the clock does not count, so a clock set back blocks nobody.
      const std::int64_t now = db.now();
      const auto recent = connection.single_value<std::int64_t>(
          "SELECT COUNT(*) FROM (SELECT created_at FROM accounts WHERE join_key_hash IS NOT "
          "NULL ORDER BY id DESC LIMIT ?1) WHERE created_at > ?2 - ?3 AND created_at <= ?2",
          limit.accounts, now, limit.window_seconds);
      if (recent >= limit.accounts) return join::TooManyNew{};
      connection.execute(
          "INSERT INTO accounts (username, created_at, join_key_hash) VALUES (?1, ?2, ?3)", name,
          now, hash);
      return join::Joined{
          AccountRow{detail::id_from_rowid(connection.last_insert_rowid()), std::string(name)}};
    }
    auto& [id, username, stored] = *row;
    if (stored && *stored == hash) return join::Joined{AccountRow{id, std::move(username)}};
    return join::NameTaken{};
  });
}

}  // namespace hollimar::db
