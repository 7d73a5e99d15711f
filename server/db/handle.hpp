// The stable's database handle `Db`: opening and migrating the file, and the lock and the
// clock every query runs with. The queries themselves live in one header per area
// (accounts, characters, stable, inventory, quests, progress, races).
//
// Every operation taking a `Db` locks its one mutex for one statement, a short fixed series
// or one transaction, and runs synchronously on the calling thread. SQLite failures are
// thrown (sqlite::Error, with SQLite's message and no added context); outcomes that callers
// branch on (none, a refusal, false) are returned as values. Building blocks that take a
// `sqlite::Connection&` run on a connection (or transaction) their caller already holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "server/db/sqlite.hpp"

namespace hollimar::db {

// The newest schema this build knows (SQLite's user_version).
inline constexpr std::int64_t schema_version = 6;

// The current time as unix seconds by the system clock (0 before 1970).
std::int64_t now();

// How long a statement waits for a file another connection holds before it fails as busy.
inline constexpr std::chrono::milliseconds default_busy_timeout{5000};

// How a call meets a file another connection holds: waits up to the handle's busy time-out,
// or fails as busy at once (for retries that must not hold up their caller).
enum class BusyWait { timeout, none };

// The database handle: one SQLite connection behind one mutex, shared by reference counting.
// Copies refer to the same connection, which closes with the last copy.
class Db {
 public:
  // Without a clock the handle takes the system clock. `busy_timeout` is the wait the
  // connection was given, restored after every call made without it.
  Db(sqlite::Connection connection, std::shared_ptr<const clock::Clock> clock,
     std::chrono::milliseconds busy_timeout = default_busy_timeout);

  // Runs `body(connection)` under the lock. A transaction the body left open is rolled back.
  // With BusyWait::none the connection's busy time-out is 0 for the body and restored after
  // it, under the same hold of the lock.
  template <typename F>
  decltype(auto) locked(F&& body, BusyWait wait = BusyWait::timeout) const {
    std::unique_lock lock(shared_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) wait_for(lock);
    const TransactionCheck check{shared_->connection};
    const BusyWaitScope scope(*shared_, wait);
    return std::forward<F>(body)(shared_->connection);
  }

  // How often a caller found the lock held and waited for it, and how long in all: every wait
  // is a caller's thread stalled behind another's statements.
  struct LockWaits {
    std::uint64_t count = 0;
    std::chrono::nanoseconds waited{0};
  };
  LockWaits lock_waits() const;

  // The handle's current time, unix seconds.
  std::int64_t now() const { return shared_->clock->unix_seconds(); }

 private:
  struct TransactionCheck {
    sqlite::Connection& connection;
    ~TransactionCheck() { connection.rollback_quietly(); }
  };
  // Takes the lock that `lock` found held, counting the wait.
  void wait_for(std::unique_lock<std::mutex>& lock) const;

  struct Shared {
    std::mutex mutex;
    std::atomic<std::uint64_t> waits{0};
    std::atomic<std::int64_t> waited_ns{0};
    sqlite::Connection connection;
    std::shared_ptr<const clock::Clock> clock;
    std::chrono::milliseconds busy_timeout{};
  };
  // Sets the busy time-out to 0 for BusyWait::none and restores the handle's on leaving.
  class BusyWaitScope {
   public:
    BusyWaitScope(Shared& shared, BusyWait wait);
    BusyWaitScope(const BusyWaitScope&) = delete;
    BusyWaitScope& operator=(const BusyWaitScope&) = delete;
    ~BusyWaitScope();

   private:
    Shared* lowered_ = nullptr;
  };
  std::shared_ptr<Shared> shared_;
};

// Runs one database call for a handler that answers its failure in-band: the call's result,
// or the failure's text with its causes joined by ": " for the handler's log record. The
// handler decides what the client gets; nothing is thrown past it.
template <typename F>
auto attempt(F&& call) -> std::expected<std::remove_cvref_t<std::invoke_result_t<F>>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(call)();
      return {};
    } else {
      return std::forward<F>(call)();
    }
  } catch (...) {
    return std::unexpected(error::chain_text());
  }
}

// `data_dir`/hollimar.sqlite3.
std::filesystem::path database_path(const std::filesystem::path& data_dir);

// Opens (creating when missing) and migrates the database at `path`. The migration runs in
// one transaction with the version write, so a failure leaves the file as it was. Errors:
// "creating {folder}", "opening {path}", "database schema {N} is newer than this Hollimar
// build supports", or SQLite's own error of a failed migration. Tests shorten the busy wait.
Db open(const std::filesystem::path& path, std::shared_ptr<const clock::Clock> clock = nullptr,
        std::chrono::milliseconds busy_timeout = default_busy_timeout);

}  // namespace hollimar::db
