// The stable's database: the shared handle `Db`, opening and migrating the file, and every
// query the world, the launcher routes and the command line run on it.
//
// Every operation taking a `Db` locks its one mutex for one statement, a short fixed series
// or one transaction, and runs synchronously on the calling thread. SQLite failures are
// thrown (sqlite::Error, with SQLite's message and no added context); outcomes that callers
// branch on (none, a refusal, false) are returned as values. Building blocks that take a
// `sqlite::Connection&` run on a connection (or transaction) their caller already holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "server/db_records.hpp"
#include "server/sqlite.hpp"

namespace hollimar::db {

// ---- handle, clock, schema ----

// The newest schema this build knows (SQLite's user_version).
inline constexpr std::int64_t schema_version = 6;

// Unix seconds; 0 for an instant before 1970.
std::int64_t unix_seconds(std::chrono::system_clock::time_point instant);
// The current time as unix seconds by the system clock (0 before 1970).
std::int64_t now();

// Where a handle takes the current time; tests pin it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now() const = 0;
};
// The system clock, as `db::now`.
std::shared_ptr<const Clock> system_clock();

// The database handle: one SQLite connection behind one mutex, shared by reference counting.
// Copies refer to the same connection, which closes with the last copy.
class Db {
 public:
  Db(sqlite::Connection connection, std::shared_ptr<const Clock> clock);

  // Runs `body(connection)` under the lock. A transaction the body left open is rolled back.
  template <typename F>
  decltype(auto) locked(F&& body) const {
    std::lock_guard lock(shared_->mutex);
    const TransactionCheck check{shared_->connection};
    return std::forward<F>(body)(shared_->connection);
  }

  // The handle's current time, unix seconds.
  std::int64_t now() const { return shared_->clock->now(); }

 private:
  struct TransactionCheck {
    sqlite::Connection& connection;
    ~TransactionCheck() { connection.rollback_quietly(); }
  };
  struct Shared {
    std::mutex mutex;
    sqlite::Connection connection;
    std::shared_ptr<const Clock> clock;
  };
  std::shared_ptr<Shared> shared_;
};

// `data_dir`/hollimar.sqlite3.
std::filesystem::path database_path(const std::filesystem::path& data_dir);

// Opens (creating when missing) and migrates the database at `path`. The migration runs in
// one transaction with the version write, so a failure leaves the file as it was. Errors:
// "creating {folder}", "opening {path}", "database schema {N} is newer than this Hollimar
// build supports", or SQLite's own error of a failed migration.
Db open(const std::filesystem::path& path, std::shared_ptr<const Clock> clock = nullptr);

// ---- accounts, user names and tokens ----

struct AccountRow {
  std::uint32_t id = 0;
  std::string username;
  bool operator==(const AccountRow&) const = default;
};

// A user name that breaks the rule; the message is the rule's text.
class BadUserName : public error::Error {
 public:
  using error::Error::Error;
};

inline constexpr std::string_view user_name_length_message = "user name must be 1 to 32 characters";
inline constexpr std::string_view user_name_characters_message =
    "user name may only contain letters, digits, '_', '-' and '.'";

// Nothing, or the message of the rule the name breaks (length first, then characters).
std::expected<void, std::string> check_user_name(std::string_view name);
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

// A new token (48 lower-case hexadecimal characters) valid for `lifetime_seconds`. The
// database keeps only its SHA-256; expired tokens of every account are deleted first.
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
}  // namespace join
using JoinAccount = std::variant<join::Joined, join::BadName, join::NameTaken>;

// The account a friend plays as: found by name with the same device key, or created with
// the key's hash; a name held locally or by another key is taken.
JoinAccount account_for_join(const Db& db, std::string_view name,
                             std::span<const std::uint8_t> device_key);

// ---- characters and horses ----

struct CharacterRow {
  std::uint32_t id = 0;
  std::uint32_t account_id = 0;
  std::string first_name;
  std::string last_name;
  std::uint32_t level = 0;
  std::uint32_t xp = 0;
  std::uint32_t stars = 0;
  std::int32_t money = 0;
  std::int32_t star_money = 0;
  PlayerLook look;
  std::optional<StoredPose> pose;
  std::int64_t stable_care_until = 0;
  bool operator==(const CharacterRow&) const = default;
};

struct HorseRow {
  std::uint32_t id = 0;
  std::uint32_t character_id = 0;
  std::string name;
  std::uint32_t level = 0;
  std::uint32_t xp = 0;
  std::uint32_t type_id = 0;
  HorseLook look;
  std::optional<StoredPose> pose;
  CareValues care{};
  std::uint8_t stall = 0;
  bool at_island = false;
  bool original = false;
  bool is_main = false;
  std::uint8_t care_flags = 0;
  std::int64_t care_day = 0;
  std::uint8_t wellbeing = 0;
  bool operator==(const HorseRow&) const = default;
};

// What the launcher hands over to create a rider with the first horse.
struct NewCharacter {
  std::string first_name;
  std::string last_name;
  nlohmann::json labels = nlohmann::json::object();
  std::string language_code;
  PlayerLook look;
  std::int32_t money = 0;
  std::int32_t star_money = 0;
  std::string horse_name;
  nlohmann::json horse_labels = nlohmann::json::object();
  std::uint32_t horse_type_id = 0;
  HorseLook horse_look;
};

// The horse column list, in HorseRow's reading order.
inline constexpr std::string_view horse_columns =
    "id, character_id, name, level, xp, type_id, items_json, pose_json, care_json, stall, "
    "at_island, original, is_main, care_flags, care_day, wellbeing";

// The new rider's id; throws "this account already has a character" or SQLite's error.
std::uint32_t create_character(const Db& db, std::uint32_t account_id,
                               const NewCharacter& character);
std::optional<CharacterRow> load_character(const Db& db, std::uint32_t account_id);
// True when a rider was deleted (with all its rows); the account and its tokens stay.
bool reset_character(const Db& db, std::uint32_t account_id);
std::optional<HorseRow> load_horse(const Db& db, std::uint32_t horse_id);
// Main horse first, then horses at home before those on Horse Island, by stall, then id.
std::vector<HorseRow> load_horses(const Db& db, std::uint32_t character_id);
// Stores the level (never lowering it) and the poses (none keeps the stored one).
void save_position(const Db& db, std::uint32_t character_id, std::uint32_t level,
                   const std::optional<StoredPose>& pose, std::uint32_t horse_id,
                   const std::optional<StoredPose>& horse_pose);
void save_player_look(const Db& db, std::uint32_t character_id, const PlayerLook& look);
void save_horse_look(const Db& db, std::uint32_t horse_id, const HorseLook& look);
void save_horse_care(const Db& db, const HorseRow& horse);
// Writes the care state of `horse` on an open connection or transaction; true when the
// horse's row exists.
bool write_horse_care(sqlite::Connection& connection, const HorseRow& horse);
// One row of the horse column list.
HorseRow horse_from_row(const sqlite::Statement& row);

}  // namespace hollimar::db
