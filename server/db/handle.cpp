#include "server/db/handle.hpp"

#include <sqlite3.h>

#include <array>
#include <system_error>

#include "platform/clock.hpp"
#include "platform/file.hpp"
#include "server/db/schema.hpp"

namespace hollimar::db {

namespace schema {
namespace {

constexpr std::array<std::string_view, 5> base_batch{
    R"(CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE COLLATE NOCASE,
  created_at INTEGER NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS characters (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL UNIQUE REFERENCES accounts(id) ON DELETE CASCADE,
  first_name TEXT NOT NULL,
  last_name TEXT NOT NULL,
  labels_json TEXT NOT NULL DEFAULT '{}',
  level INTEGER NOT NULL DEFAULT 0,
  xp INTEGER NOT NULL DEFAULT 0,
  stars INTEGER NOT NULL DEFAULT 0,
  money INTEGER NOT NULL DEFAULT 0,
  star_money INTEGER NOT NULL DEFAULT 0,
  items_json TEXT NOT NULL DEFAULT '{}',
  pose_json TEXT,
  language_code TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
))",
    R"(CREATE UNIQUE INDEX IF NOT EXISTS characters_full_name
  ON characters (first_name COLLATE NOCASE, last_name COLLATE NOCASE))",
    R"(CREATE TABLE IF NOT EXISTS horses (
  id INTEGER PRIMARY KEY,
  character_id INTEGER NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  labels_json TEXT NOT NULL DEFAULT '{}',
  level INTEGER NOT NULL DEFAULT 1,
  xp INTEGER NOT NULL DEFAULT 0,
  type_id INTEGER NOT NULL DEFAULT 0,
  items_json TEXT NOT NULL DEFAULT '{}',
  pose_json TEXT,
  is_main INTEGER NOT NULL DEFAULT 1
))",
    R"(CREATE TABLE IF NOT EXISTS tokens (
  token TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
))",
};

constexpr std::array<std::string_view, 6> batch_2{
    "ALTER TABLE characters ADD COLUMN home_location INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE horses ADD COLUMN care_json TEXT",
    R"(CREATE TABLE IF NOT EXISTS quests (
  character_id INTEGER NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
  quest_id INTEGER NOT NULL,
  state INTEGER NOT NULL,
  data INTEGER NOT NULL,
  PRIMARY KEY (character_id, quest_id)
))",
    R"(CREATE TABLE IF NOT EXISTS items (
  character_id INTEGER NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
  container INTEGER NOT NULL,
  slot INTEGER NOT NULL,
  item_id INTEGER NOT NULL,
  count INTEGER NOT NULL,
  PRIMARY KEY (character_id, container, slot)
))",
    R"(CREATE TABLE IF NOT EXISTS achievements (
  character_id INTEGER NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
  achievement_id INTEGER NOT NULL,
  progress INTEGER NOT NULL,
  PRIMARY KEY (character_id, achievement_id)
))",
    R"(CREATE TABLE IF NOT EXISTS locations (
  character_id INTEGER NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
  location_id INTEGER NOT NULL,
  visits INTEGER NOT NULL,
  star_mask INTEGER NOT NULL,
  PRIMARY KEY (character_id, location_id)
))",
};

constexpr std::array<std::string_view, 1> batch_3{
    "ALTER TABLE accounts ADD COLUMN join_key_hash TEXT",
};

constexpr std::array<std::string_view, 3> batch_4{
    R"(CREATE TABLE IF NOT EXISTS race_results (
  character_id INTEGER NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
  competition_id INTEGER NOT NULL,
  seconds REAL NOT NULL,
  finished_at INTEGER NOT NULL
))",
    R"(CREATE INDEX IF NOT EXISTS race_results_by_competition
  ON race_results (competition_id, seconds))",
    R"(CREATE INDEX IF NOT EXISTS race_results_by_character
  ON race_results (character_id, competition_id))",
};

constexpr std::array<std::string_view, 3> batch_5{
    "ALTER TABLE quests ADD COLUMN completed_at INTEGER",
    "ALTER TABLE quests ADD COLUMN rewarded INTEGER NOT NULL DEFAULT 0",
    R"(CREATE TABLE IF NOT EXISTS factions (
  character_id INTEGER NOT NULL REFERENCES characters(id) ON DELETE CASCADE,
  faction_id INTEGER NOT NULL,
  reputation INTEGER NOT NULL,
  PRIMARY KEY (character_id, faction_id)
))",
};

constexpr std::array<std::string_view, 10> batch_6{
    "ALTER TABLE horses ADD COLUMN stall INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE horses ADD COLUMN at_island INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE horses ADD COLUMN original INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE horses ADD COLUMN care_flags INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE horses ADD COLUMN care_day INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE horses ADD COLUMN wellbeing INTEGER NOT NULL DEFAULT 7",
    "ALTER TABLE characters ADD COLUMN stable_care_until INTEGER NOT NULL DEFAULT 0",
    // A rider's first horse is the original one and becomes the ridden one.
    "UPDATE horses SET original = 1 WHERE id IN (SELECT MIN(id) FROM horses GROUP BY "
    "character_id);",
    "UPDATE horses SET is_main = (id IN (SELECT MIN(id) FROM horses GROUP BY character_id));",
    "CREATE INDEX IF NOT EXISTS horses_by_character ON horses (character_id)",
};

constexpr std::array<std::string_view, 3> read_index_statements{
    R"(CREATE INDEX IF NOT EXISTS race_results_by_period
  ON race_results (competition_id, finished_at, seconds))",
    R"(CREATE INDEX IF NOT EXISTS race_results_by_rider_best
  ON race_results (competition_id, character_id, seconds))",
    // Each new token trims its account's tokens of its kind, which reads only those.
    R"(CREATE INDEX IF NOT EXISTS tokens_by_account ON tokens (account_id, kind))",
};

}  // namespace

std::span<const std::string_view> read_indexes() { return read_index_statements; }

std::span<const std::string_view> batch(int version) {
  switch (version) {
    case 1:
      return base_batch;
    case 2:
      return batch_2;
    case 3:
      return batch_3;
    case 4:
      return batch_4;
    case 5:
      return batch_5;
    case 6:
      return batch_6;
    default:
      return {};
  }
}

}  // namespace schema

std::int64_t now() { return clock::system_clock().unix_seconds(); }

Db::Db(sqlite::Connection connection, std::shared_ptr<const clock::Clock> clock,
       std::chrono::milliseconds busy_timeout)
    : shared_(std::make_shared<Shared>()) {
  shared_->connection = std::move(connection);
  shared_->clock = clock ? std::move(clock) : clock::shared_system_clock();
  shared_->busy_timeout = busy_timeout;
}

Db::BusyWaitScope::BusyWaitScope(Shared& shared, BusyWait wait) {
  if (wait != BusyWait::none) return;
  shared.connection.set_busy_timeout(0);
  lowered_ = &shared;
}

Db::BusyWaitScope::~BusyWaitScope() {
  if (lowered_ == nullptr) return;
  try {
    lowered_->connection.set_busy_timeout(static_cast<int>(lowered_->busy_timeout.count()));
  } catch (...) {
    // Only a closed connection refuses a time-out, and it has no statements left to wait.
  }
}

void Db::wait_for(std::unique_lock<std::mutex>& lock) const {
  const auto start = std::chrono::steady_clock::now();
  lock.lock();
  const auto waited = std::chrono::steady_clock::now() - start;
  shared_->waits.fetch_add(1, std::memory_order_relaxed);
  shared_->waited_ns.fetch_add(std::chrono::nanoseconds(waited).count(), std::memory_order_relaxed);
}

Db::LockWaits Db::lock_waits() const {
  return {shared_->waits.load(std::memory_order_relaxed),
          std::chrono::nanoseconds(shared_->waited_ns.load(std::memory_order_relaxed))};
}

std::filesystem::path database_path(const std::filesystem::path& data_dir) {
  return data_dir / "hollimar.sqlite3";
}

namespace {

// The oldest library with RETURNING, which the queries rely on.
constexpr int minimum_sqlite = 3035000;

[[noreturn]] void fail_newer(std::int64_t version) {
  error::fail("database schema {} is newer than this Hollimar build supports", version);
}

void migrate(sqlite::Connection& connection) {
  // One write transaction for every batch and the version: an error or an interruption
  // leaves the file as it was, and a concurrent opener waits and then sees version 6.
  sqlite::Transaction transaction(connection, sqlite::Transaction::Kind::immediate);
  const auto version = connection.single_value<std::int64_t>("PRAGMA user_version");
  if (version > schema_version) fail_newer(version);
  for (int batch = 1; batch <= schema_version; ++batch) {
    if (batch > 1 && version >= batch) continue;
    for (std::string_view statement : schema::batch(batch)) connection.execute_script(statement);
  }
  // Indexes that only speed up reads: made on every open, so a file of any version 6 gains
  // them without a new schema version (a build that does not know them ignores them). The
  // period bests and the ranking read only the competition's own rows with them; without
  // them the first result of a day and every ranking read the whole competition while the
  // engine waits.
  for (std::string_view statement : schema::read_indexes()) connection.execute_script(statement);
  connection.execute_script("PRAGMA user_version = 6");
  transaction.commit();
}

}  // namespace

Db open(const std::filesystem::path& path, std::shared_ptr<const clock::Clock> clock,
        std::chrono::milliseconds busy_timeout) {
  if (sqlite::library_version_number() < minimum_sqlite) {
    error::fail("SQLite {} is too old: Hollimar needs SQLite 3.35.0 or newer",
                sqlite::library_version());
  }
  std::error_code ec;
  std::filesystem::path file = path.empty() ? path : std::filesystem::absolute(path, ec);
  if (ec) file = path;
  if (file.has_parent_path()) {
    const std::filesystem::path parent = file.parent_path();
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      error::with_context(fmt::format("creating {}", file::utf8(parent)),
                          [&] { throw error::Error(ec.message()); });
    }
  }
  sqlite::Connection connection;
  std::int64_t version = 0;
  // The first read of the file is part of opening it: a file that is not a database fails here.
  error::with_context(fmt::format("opening {}", file::utf8(path)), [&] {
    connection = sqlite::Connection::open(file);
    // The time-out first, so that every later statement waits for a busy file.
    connection.set_busy_timeout(static_cast<int>(busy_timeout.count()));
    connection.execute_script("PRAGMA foreign_keys = ON");
    version = connection.single_value<std::int64_t>("PRAGMA user_version");
  });
  // Checked before anything could write: a newer file stays byte for byte as it is.
  if (version > schema_version) fail_newer(version);
  migrate(connection);
  connection.query("PRAGMA journal_mode = WAL").finish();
  // With the write-ahead log, NORMAL syncs at checkpoints instead of at every commit: a stable
  // that ends or crashes loses nothing, and a power cut may lose the last commits but never
  // damages the file. A commit then costs no disk flush, so the engine does not wait for one.
  connection.execute_script("PRAGMA synchronous = NORMAL");
  return Db(std::move(connection), std::move(clock), busy_timeout);
}

}  // namespace hollimar::db
