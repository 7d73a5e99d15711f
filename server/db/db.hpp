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

#include "base/clock.hpp"
#include "base/error.hpp"
#include "server/db/json_records.hpp"
#include "server/db/sqlite.hpp"
#include "server/gamedata/catalog_quest.hpp"
#include "server/gamedata/levels.hpp"

namespace hollimar::db {

// ---- handle, clock, schema ----

// The newest schema this build knows (SQLite's user_version).
inline constexpr std::int64_t schema_version = 6;

// The current time as unix seconds by the system clock (0 before 1970).
std::int64_t now();

// The database handle: one SQLite connection behind one mutex, shared by reference counting.
// Copies refer to the same connection, which closes with the last copy.
class Db {
 public:
  // Without a clock the handle takes the system clock.
  Db(sqlite::Connection connection, std::shared_ptr<const clock::Clock> clock);

  // Runs `body(connection)` under the lock. A transaction the body left open is rolled back.
  template <typename F>
  decltype(auto) locked(F&& body) const {
    std::lock_guard lock(shared_->mutex);
    const TransactionCheck check{shared_->connection};
    return std::forward<F>(body)(shared_->connection);
  }

  // The handle's current time, unix seconds.
  std::int64_t now() const { return shared_->clock->unix_seconds(); }

 private:
  struct TransactionCheck {
    sqlite::Connection& connection;
    ~TransactionCheck() { connection.rollback_quietly(); }
  };
  struct Shared {
    std::mutex mutex;
    sqlite::Connection connection;
    std::shared_ptr<const clock::Clock> clock;
  };
  std::shared_ptr<Shared> shared_;
};

// `data_dir`/hollimar.sqlite3.
std::filesystem::path database_path(const std::filesystem::path& data_dir);

// Opens (creating when missing) and migrates the database at `path`. The migration runs in
// one transaction with the version write, so a failure leaves the file as it was. Errors:
// "creating {folder}", "opening {path}", "database schema {N} is newer than this Hollimar
// build supports", or SQLite's own error of a failed migration.
Db open(const std::filesystem::path& path, std::shared_ptr<const clock::Clock> clock = nullptr);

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

// ---- stable transactions and balances ----

// Why a stable operation was refused; the transaction was rolled back.
enum class StableRefusal : std::uint8_t { Full = 0, Funds = 1, NoSuchHorse = 2, Kept = 3 };
// "Full", "Funds", "NoSuchHorse" or "Kept".
std::string_view to_string(StableRefusal refusal);
template <typename T>
using StableResult = std::expected<T, StableRefusal>;

// The two balances of a rider. Each maps to its column in one place (`currency_column`);
// nothing from outside ever becomes part of a statement.
enum class Currency : std::uint8_t { money = 0, star_money = 1 };
// The client's currency flag: 0 shillings, 1 star coins, anything else none.
std::optional<Currency> currency_from_flag(std::uint8_t flag);
std::string_view currency_column(Currency currency);

// Added amounts keep a balance within 0 and this cap.
inline constexpr std::int64_t balance_cap = 2'000'000'000;

struct NewHorse {
  std::string name;
  HorseLook look;
  std::uint32_t type_id = 0;
};

// A new level-1 horse in the lowest free stall, paid in star coins; Full before Funds.
StableResult<HorseRow> buy_horse(const Db& db, std::uint32_t character_id, const NewHorse& horse,
                                 std::int32_t price);
// Deletes a horse at home that is neither main nor original; the new shilling balance.
StableResult<std::int32_t> sell_horse(const Db& db, std::uint32_t character_id,
                                      std::uint32_t horse_id, std::int32_t price);
// Swaps the main horse with a horse at home (the old main horse takes its stall).
StableResult<HorseRow> switch_main_horse(const Db& db, std::uint32_t character_id,
                                         std::uint32_t horse_id);
// NoSuchHorse before Funds.
StableResult<HorseRow> send_horse_to_island(const Db& db, std::uint32_t character_id,
                                            std::uint32_t horse_id, Currency currency,
                                            std::int32_t price);
// Full before NoSuchHorse.
StableResult<HorseRow> fetch_horse_from_island(const Db& db, std::uint32_t character_id,
                                               std::uint32_t horse_id);
// Paid services: true when paid and stored; false (nothing written) when the star coins do
// not suffice or a horse row to update does not exist.
bool train_horse(const Db& db, std::uint32_t character_id, std::uint32_t horse_id, std::uint32_t xp,
                 std::uint32_t level, std::int32_t price);
bool pay_vet(const Db& db, std::uint32_t character_id, const HorseRow& horse, std::int32_t price);
bool buy_stable_care(const Db& db, std::uint32_t character_id, std::int64_t until,
                     std::int32_t price, std::span<const HorseRow> horses);
// Adds (or with a negative amount takes) within 0 and balance_cap; the stored balance.
std::int32_t add_money(const Db& db, std::uint32_t character_id, Currency currency,
                       std::int32_t amount);
// Stores max(value, 0); a rider that does not exist is no error.
void set_money(const Db& db, std::uint32_t character_id, Currency currency, std::int32_t value);

// Building blocks on an open connection or transaction.
// The lowest free stall 1..9, none when ten horses are at home or every stall is taken.
std::optional<std::uint8_t> free_stall(sqlite::Connection& connection, std::uint32_t character_id);
// Charges the price (a negative price as 0) when the balance covers it: the stored balance
// afterwards, or none when nothing was charged.
std::optional<std::int32_t> spend(sqlite::Connection& connection, std::uint32_t character_id,
                                  Currency currency, std::int32_t price);
// The stored balance after adding; a missing rider is an error.
std::int32_t add_balance(sqlite::Connection& connection, std::uint32_t character_id,
                         Currency currency, std::int32_t amount);

// ---- inventory ----

namespace inventory_change {
struct Set {
  std::uint8_t container = 0;
  std::uint8_t slot = 0;
  std::uint16_t item_id = 0;
  std::uint16_t count = 0;
  bool operator==(const Set&) const = default;
};
struct Add {
  std::uint8_t container = 0;
  std::uint8_t slot = 0;
  std::uint16_t item_id = 0;
  std::uint16_t count = 0;
  bool operator==(const Add&) const = default;
};
struct Clear {
  std::uint8_t container = 0;
  std::uint8_t slot = 0;
  bool operator==(const Clear&) const = default;
};
struct SlotRef {
  std::uint8_t container = 0;
  std::uint8_t slot = 0;
  bool operator==(const SlotRef&) const = default;
};
struct Move {
  SlotRef from;
  SlotRef to;
  bool operator==(const Move&) const = default;
};
}  // namespace inventory_change

// One change to one rider's items.
using InventoryChange = std::variant<inventory_change::Set, inventory_change::Add,
                                     inventory_change::Clear, inventory_change::Move>;
// `Move { from: (1, 2), to: (1, 5) }` and the like.
std::string to_log_text(const InventoryChange& change);

// Stores one change in one transaction.
void apply_item_change(const Db& db, std::uint32_t character_id, const InventoryChange& change);

// ---- quests, factions, rewards ----

struct QuestRow {
  std::uint16_t quest_id = 0;
  std::uint8_t state = 0;
  std::uint8_t data = 0;
  std::optional<std::int64_t> completed_at;
  bool operator==(const QuestRow&) const = default;
};

struct FactionRow {
  std::uint32_t faction_id = 0;
  std::uint32_t reputation = 0;
  bool operator==(const FactionRow&) const = default;
};

// The reward of one quest (`money` may be negative, `faction` 0 is none); the catalog's
// record, so a catalog quest's reward is paid as it stands. Its log text is
// catalog::debug_text.
using QuestReward = catalog::QuestReward;

// The state after a reward; `faction` (id, new reputation) when the reward named one.
struct Totals {
  std::uint32_t xp = 0;
  std::uint32_t level = 0;
  std::int32_t money = 0;
  std::uint32_t horse_xp = 0;
  std::uint32_t horse_level = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> faction;
  bool operator==(const Totals&) const = default;
};

std::string to_log_text(const Totals& totals);

// The caller's level rule: (xp, whose table) to level.
using levels::LevelFunction;
using levels::LevelOf;

inline constexpr std::uint32_t reputation_cap = 6001;
inline constexpr std::uint8_t quest_completed = 5;
inline constexpr std::uint8_t quest_available = 255;

// Ascending by quest id.
std::vector<QuestRow> load_quests(const Db& db, std::uint32_t character_id);
// Keeps the completion time and the paid flag of an existing row.
void save_quest(const Db& db, std::uint32_t character_id, std::uint16_t quest_id,
                std::uint8_t state, std::uint8_t data);
// New quests and those in state 0 or 1 become available (255); others stay.
void unlock_quests(const Db& db, std::uint32_t character_id,
                   std::span<const std::uint16_t> quest_ids);
// State 1, data 0 and the paid flag cleared; the completion time stays.
void reset_quest(const Db& db, std::uint32_t character_id,
                 std::span<const std::uint16_t> quest_ids);
// Completed quests whose reward was not paid.
std::vector<std::uint16_t> unrewarded_quests(const Db& db, std::uint32_t character_id);
// Records a completion and pays the reward once: a quest whose reward was paid is never
// paid again until reset_quest. The totals when a reward was paid.
std::optional<Totals> complete_quest(const Db& db, std::uint32_t character_id,
                                     std::uint32_t horse_id, std::uint16_t quest_id,
                                     std::uint8_t data, const std::optional<QuestReward>& reward,
                                     std::int64_t completed_at, const LevelFunction& level);
// Pays a completed, unpaid quest and marks it paid (also when there is no reward).
std::optional<Totals> pay_quest_reward(const Db& db, std::uint32_t character_id,
                                       std::uint32_t horse_id, std::uint16_t quest_id,
                                       const std::optional<QuestReward>& reward,
                                       const LevelFunction& level);
// Ascending by faction id.
std::vector<FactionRow> load_factions(const Db& db, std::uint32_t character_id);
// min(max(old + delta, floor), 6001), old 0 for a new row; the stored reputation.
std::uint32_t add_reputation(const Db& db, std::uint32_t character_id, std::uint32_t faction_id,
                             std::uint32_t delta, std::uint32_t floor);

// Building blocks on an open connection or transaction.
std::uint32_t add_reputation_row(sqlite::Connection& connection, std::uint32_t character_id,
                                 std::uint32_t faction_id, std::uint32_t delta,
                                 std::uint32_t floor);
// Pays a reward to the rider and the horse (both must exist) at `now` (unix seconds).
Totals apply_rewards(sqlite::Connection& connection, std::uint32_t character_id,
                     std::uint32_t horse_id, const QuestReward& reward, const LevelFunction& level,
                     std::int64_t now);

// ---- progress ----

struct StoredItem {
  std::uint16_t item_id = 0;
  std::uint8_t container = 0;
  std::uint8_t slot = 0;
  std::uint16_t count = 0;
  bool operator==(const StoredItem&) const = default;
};
struct StoredAchievement {
  std::uint16_t achievement_id = 0;
  std::uint16_t progress = 0;
  bool operator==(const StoredAchievement&) const = default;
};
struct StoredLocation {
  std::uint16_t location_id = 0;
  std::uint16_t visits = 0;
  std::uint32_t star_mask = 0;
  bool operator==(const StoredLocation&) const = default;
};
struct RaceBest {
  std::uint16_t competition_id = 0;
  double seconds = 0;
  bool operator==(const RaceBest&) const = default;
};
// One entry of the player record's quest list (filled by the world at spawn).
struct QuestListEntry {
  std::uint16_t quest_id = 0;
  std::uint8_t state = 0;
  std::uint8_t data = 0;
  std::uint16_t time_lock = 0;
  bool operator==(const QuestListEntry&) const = default;
};
// One entry of the player record's faction list (filled by the world at spawn).
struct FactionListEntry {
  std::uint16_t faction_id = 0;
  std::uint16_t reputation = 0;
  std::uint8_t tier = 0;
  bool operator==(const FactionListEntry&) const = default;
};

// A rider's progress as restored at spawn.
struct StoredProgress {
  std::vector<StoredItem> items;  // count above 0, by container, then slot
  std::vector<StoredAchievement> achievements;
  std::vector<QuestListEntry> quests;  // empty from load_progress
  std::vector<StoredLocation> locations;
  std::vector<RaceBest> race_bests;        // by competition id
  std::vector<FactionListEntry> factions;  // empty from load_progress
  std::uint32_t home_location = 0;
  bool operator==(const StoredProgress&) const = default;
};

inline constexpr std::uint16_t progress_cap = 65535;

// All of it or an error (no partial progress); a missing rider is an error.
StoredProgress load_progress(const Db& db, std::uint32_t character_id);
std::uint32_t home_location(sqlite::Connection& connection, std::uint32_t character_id);
// The stored progress, capped at 65535.
std::uint16_t add_achievement_progress(const Db& db, std::uint32_t character_id,
                                       std::uint16_t achievement_id, std::uint16_t amount);
// The stored visit count, capped at 65535; a new location starts with star mask 0.
std::uint16_t visit_location(const Db& db, std::uint32_t character_id, std::uint16_t location_id,
                             std::uint16_t count);
// Replaces the mask; a new location counts one visit.
void set_location_stars(const Db& db, std::uint32_t character_id, std::uint16_t location_id,
                        std::uint32_t star_mask);
void set_home_location(const Db& db, std::uint32_t character_id, std::uint32_t location);

// ---- race results ----

// The best times that stood before a result was stored.
struct RaceBests {
  std::optional<float> own;    // the rider's best in the competition
  std::optional<float> day;    // the competition's best since the start of the local day
  std::optional<float> week;   // ... of the local week
  std::optional<float> month;  // ... of the local month
  bool operator==(const RaceBests&) const = default;
};

struct RankingRow {
  std::string name;  // first name, one space, last name
  std::uint32_t character_id = 0;
  float best = 0;
  bool operator==(const RankingRow&) const = default;
};

RaceBests record_race_result(const Db& db, std::uint32_t character_id, std::uint16_t competition_id,
                             float seconds, std::int64_t finished_at, std::int64_t day_start,
                             std::int64_t week_start, std::int64_t month_start);
// Every rider's best in the competition, fastest first, equal bests by character id.
std::vector<RankingRow> race_ranking(const Db& db, std::uint16_t competition_id);
// A row of (character_id, first_name, last_name, best).
RankingRow ranking_from_row(const sqlite::Statement& row);

}  // namespace hollimar::db
