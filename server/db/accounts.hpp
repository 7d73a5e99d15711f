// Accounts, user names, login tokens and the accounts of friends who join through the relay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "server/db/handle.hpp"

namespace hollimar::db {

struct AccountRow {
  std::uint32_t id = 0;
  std::string username;
  bool operator==(const AccountRow&) const = default;
};

// A user name that breaks the rule (proto/user_name.hpp); the message is the rule's text.
class BadUserName : public error::Error {
 public:
  using error::Error::Error;
};

// The account of that name (any ASCII case, returned as stored), created when missing.
// Throws BadUserName for a name that breaks the rule.
AccountRow ensure_account(const Db& db, std::string_view name);
std::optional<AccountRow> account_by_name(const Db& db, std::string_view name);
std::optional<AccountRow> account_by_id(const Db& db, std::uint32_t id);
std::vector<AccountRow> list_accounts(const Db& db);
// True when a rider of another account has this full name (ASCII case ignored).
bool name_taken(const Db& db, std::string_view first_name, std::string_view last_name,
                std::uint32_t account_id);

enum class TokenKind { ticket, launcher };
// "ticket" or "launcher".
std::string_view token_kind_text(TokenKind kind);

// Tokens of one kind one account keeps: a client holds one or two at a time (a game start's
// launcher token, the ticket of its login), so older ones are only what a caller asking again
// and again would pile up.
inline constexpr std::int64_t TOKENS_KEPT_PER_KIND = 16;

// A new token (48 lower-case hexadecimal characters) valid for `lifetime_seconds`. The
// database keeps only its SHA-256; expired tokens of every account are deleted first, and the
// account's tokens of this kind beyond the newest TOKENS_KEPT_PER_KIND, the new one among
// them, go with its insert.
std::string issue_token(const Db& db, TokenKind kind, std::uint32_t account_id,
                        std::int64_t lifetime_seconds);
// The account of an unexpired token of that kind, or none.
std::optional<std::uint32_t> account_for_token(const Db& db, TokenKind kind,
                                               std::string_view token);
// Lower-case hexadecimal SHA-256 of a device key.
std::string join_key_hash(std::span<const std::uint8_t> device_key);

namespace join {
struct Joined {
  AccountRow account;
  bool operator==(const Joined&) const = default;
};
struct BadName {
  std::string message;
  bool operator==(const BadName&) const = default;
};
struct NameTaken {
  bool operator==(const NameTaken&) const = default;
};
// The account would be one more than the limit on new friend accounts allows just now.
struct TooManyNew {
  bool operator==(const TooManyNew&) const = default;
};
}  // namespace join
using JoinAccount = std::variant<join::Joined, join::BadName, join::NameTaken, join::TooManyNew>;

// How many friend accounts joins may create within any stretch of `window_seconds`.
struct NewAccountLimit {
  std::int64_t accounts = 30;
  std::int64_t window_seconds = 60;
};

// The account a friend plays as: found by name with the same device key, or created with
// the key's hash; a name held locally or by another key is taken. A new account is made only
// while fewer than `limit` friend accounts were made in the window up to now (the handle's
// clock); an existing one is never held back.
JoinAccount account_for_join(const Db& db, std::string_view name,
                             std::span<const std::uint8_t> device_key, NewAccountLimit limit);

}  // namespace hollimar::db
