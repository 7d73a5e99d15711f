/*
 * Wraps SQLite handles in owning objects and turns its result codes into exceptions. A connection
 * hands out prepared statements from a cache it shares with them; a statement remembers its slot
 * there and returns to it when dropped, or is finalised if the slot is taken or the connection
 * closed. Callers prepare, bind, step and then read columns, and each typed read checks the stored
 * type before fetching the value. Transactions run their BEGIN and COMMIT through the same cached
 * path and fall back to a quiet rollback.
 */
#include "server/db/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/text.hpp"
#include "platform/file.hpp"
#include "platform/platform.hpp"

namespace hollimar::sqlite {

namespace detail {

// The idle prepared statements of one connection, one per SQL text. The program's statements
// are a fixed set of texts; the bound only keeps a caller that builds texts from values from
// growing the cache without end (beyond it statements are prepared per call).
struct StatementCache {
  static constexpr std::size_t max_texts = 256;
  // The transparent hash, with std::equal_to<>, lets a lookup use a string_view without building a
  // std::string. Both types hash alike for equal text, which the lookup depends on.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { finalize_idle(); }

  // Slots become null but their texts stay, so a second call does no harm. A null slot belongs to
  // a statement that is out, and finalising null does nothing.
  void finalize_idle() {
    for (auto& [text, statement] : idle) sqlite3_finalize(std::exchange(statement, nullptr));
  }

  // Node-based: a slot's address stays valid while statements taken from it are out.
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> idle;
  bool open = true;  // false once the connection closed: statements coming back are finalised
};

}  // namespace detail

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

// Semicolons count as space, so "COMMIT; ;" passes as one statement. A comment after the semicolon
// does not pass.
bool only_white_space(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

}  // namespace

ConversionError::ConversionError(std::string message)
    : Error(std::move(message), SQLITE_MISMATCH) {}

int library_version_number() { return sqlite3_libversion_number(); }
std::string_view library_version() { return sqlite3_libversion(); }

// The path checks all run before the file is touched, so a refused name creates nothing. The
// file's mode is settled before SQLite opens it.
Connection Connection::open(const std::filesystem::path& path) {
  // SQLite takes UTF-8 names on every system; a name that does not convert both ways is refused.
  const std::string name = file::utf8(path);
  if (name.find('\0') != std::string::npos) {
    throw Error("the path contains a NUL character", SQLITE_CANTOPEN);
  }
  if (!text::is_valid_utf8(name) || file::path_from_utf8(name) != path) {
    throw Error("the path is not valid Unicode", SQLITE_CANTOPEN);
  }
  if (!path.is_absolute()) throw Error("the path is not absolute", SQLITE_CANTOPEN);
  // The file holds token and key digests: a new one is made for its owner alone, and SQLite
  // gives its journal and its -wal and -shm companions the mode of the main file. A file an
  // older build made with the umask's mode is restricted too, with companions a crash left.
  platform::create_owner_only_file(path);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::path file = path;
    file += suffix;
    platform::make_owner_only(file);
  }
  sqlite3* handle = nullptr;
  // No SQLITE_OPEN_URI: the path is a file name and nothing else. An absolute path also
  // never reads as ":memory:" or as a "file:" name where URIs are on by default.
  const int rc =
      sqlite3_open_v2(name.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. Its message belongs to that handle,
    // so message and code are copied before the close; without a handle only the result code is
    // left to describe the failure.
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    const int code = handle ? sqlite3_extended_errcode(handle) : rc;
    sqlite3_close_v2(handle);
    throw Error(std::move(message), code);
  }
  sqlite3_extended_result_codes(handle, 1);
  return Connection(handle);
}

Connection::Connection(sqlite3* handle)
    : handle_(handle), cache_(std::make_shared<detail::StatementCache>()) {}

// The moved-from connection keeps neither handle nor cache, so its close() does nothing and the
// handle is closed once.
Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// The cache is marked closed before it is emptied, so a statement dropped later finalises itself
// instead of going back. Such a statement shares ownership of the cache, which keeps its slot
// pointer valid after this connection lets go.
void Connection::close() {
  if (cache_) {
    cache_->open = false;
    cache_->finalize_idle();
    cache_.reset();
  }
  if (handle_ != nullptr) {
    // A statement still held elsewhere keeps the file open until it is dropped (close_v2).
    sqlite3_close_v2(handle_);
    handle_ = nullptr;
  }
}

// Comparing the primary code also catches the extended forms: SQLITE_BUSY_SNAPSHOT is 517, and 517
// & 0xff is 5, SQLITE_BUSY.
bool Error::busy() const {
  return primary_code() == SQLITE_BUSY || primary_code() == SQLITE_LOCKED;
}

// Must run before another call on the handle, which could replace the stored message and code. The
// caller's code is used only when SQLite has recorded no error.
void Connection::fail(int code) const {
  const int extended = sqlite3_extended_errcode(handle_);
  throw Error(sqlite3_errmsg(handle_), extended != SQLITE_OK ? extended : code);
}

void Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(handle_, milliseconds);
  if (rc != SQLITE_OK) fail(rc);
}

void Connection::execute_script(std::string_view sql) {
  // sqlite3_exec reads up to a NUL, which a string_view need not have, hence the copy.
  const std::string text(sql);
  const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc);
}

Statement Connection::prepare(std::string_view sql) {
  // Without a cache the iterator is only a placeholder; the test of cache_ in the next line keeps
  // it from being compared.
  auto found = cache_ ? cache_->idle.find(sql) : decltype(cache_->idle)::iterator{};
  const bool known = cache_ && found != cache_->idle.end();
  if (known && found->second != nullptr) {
    // Taking the pointer leaves null in the slot, which marks the statement as out.
    Statement statement(std::exchange(found->second, nullptr), handle_);
    statement.cache_ = cache_;
    statement.slot_ = &found->second;
    return statement;
  }
  // A known text with a null slot gets a second statement tied to the same slot: the first one
  // dropped fills it and the other is finalised. A new text is cached only while fewer than 256
  // are held.
  const bool cacheable = known || (cache_ && cache_->idle.size() < cache_->max_texts);
  sqlite3_stmt* handle = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()),
                                    cacheable ? SQLITE_PREPARE_PERSISTENT : 0u, &handle, &tail);
  if (rc != SQLITE_OK) fail(rc);
  // The handle is wrapped before the checks below so that their exceptions finalise it. It has no
  // slot yet, so a refused statement cannot enter the cache.
  Statement statement(handle, handle_);
  // SQLite reports success with a null handle for text that holds only blanks or comments.
  if (handle == nullptr) throw Error("empty SQL statement", SQLITE_MISUSE);
  const std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (!only_white_space(sql.substr(used))) {
    throw Error("more than one SQL statement in one prepared statement", SQLITE_MISUSE);
  }
  if (cacheable) {
    if (!known) found = cache_->idle.emplace(std::string(sql), nullptr).first;
    statement.cache_ = cache_;
    statement.slot_ = &found->second;
  }
  return statement;
}

// Statements other than INSERT, UPDATE and DELETE leave this count alone, so after a BEGIN it
// still tells of an earlier write.
std::int64_t Connection::changes() const { return sqlite3_changes64(handle_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }

bool Connection::in_transaction() const {
  return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0;
}

// SQLite ends a transaction by itself on some errors, so the state is checked first. The result of
// the ROLLBACK is ignored because callers are already unwinding or rethrowing another error.
void Connection::rollback_quietly() noexcept {
  if (in_transaction()) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Statement::Statement(Statement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      db_(other.db_),
      cache_(std::move(other.cache_)),
      slot_(std::exchange(other.slot_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Reuse needs an open cache and an empty slot. A moved-from statement has a null handle and takes
// the other branch, where finalising null is harmless. The cache reference goes last, since slot_
// points into it.
void Statement::release() noexcept {
  if (handle_ != nullptr && cache_ && cache_->open && *slot_ == nullptr) {
    // Back to the cache as a fresh statement: no read left open, no value left bound.
    sqlite3_reset(handle_);
    sqlite3_clear_bindings(handle_);
    *slot_ = std::exchange(handle_, nullptr);
  } else {
    sqlite3_finalize(std::exchange(handle_, nullptr));
  }
  cache_.reset();
  slot_ = nullptr;
}

// SQLite would run with unbound parameters as NULL, so a miscount is refused here. The count is
// the highest parameter number: a statement that uses ?1 twice still takes one argument.
void Statement::check_parameter_count(int count) const {
  const int expected = sqlite3_bind_parameter_count(handle_);
  if (expected != count) {
    throw Error(fmt::format("statement takes {} parameters, {} given", expected, count),
                SQLITE_RANGE);
  }
}

namespace {
void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db), rc);
}
}  // namespace

void Statement::bind_null(int index) { check_bind(db_, sqlite3_bind_null(handle_, index)); }

void Statement::bind_int64(int index, std::int64_t value) {
  check_bind(db_, sqlite3_bind_int64(handle_, index, value));
}

void Statement::bind_double(int index, double value) {
  check_bind(db_, sqlite3_bind_double(handle_, index, value));
}

void Statement::bind_text(int index, std::string_view value) {
  if (!text::is_valid_utf8(value)) {
    throw ConversionError(fmt::format("parameter {} is not valid UTF-8", index));
  }
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
  // statement is stepped.
  check_bind(db_, sqlite3_bind_text64(handle_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                      SQLITE_UTF8));
}

bool Statement::step() {
  const int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw Error(sqlite3_errmsg(db_), sqlite3_extended_errcode(db_));
}

// A write with RETURNING, or a read that still has rows, is complete only after SQLite reports
// done.
void Statement::finish() {
  while (step()) {
  }
}

int Statement::column_count() const { return sqlite3_column_count(handle_); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(handle_, column) == SQLITE_NULL;
}

namespace {
std::string column_label(sqlite3_stmt* handle, int column) {
  const char* name = sqlite3_column_name(handle, column);
  return fmt::format("column {} ({})", column, name ? name : "?");
}
}  // namespace

// The type is checked first because SQLite would convert silently: the text "abc" would read as 0.
// NULL fails here too, so optional reads test for it beforehand.
std::int64_t Statement::get_int64(int column) const {
  const int type = sqlite3_column_type(handle_, column);
  if (type != SQLITE_INTEGER) {
    throw ConversionError(fmt::format("{}: {} where an integer is required",
                                      column_label(handle_, column), type_name(type)));
  }
  return sqlite3_column_int64(handle_, column);
}

double Statement::get_double(int column) const {
  const int type = sqlite3_column_type(handle_, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    throw ConversionError(fmt::format("{}: {} where a real is required",
                                      column_label(handle_, column), type_name(type)));
  }
  return sqlite3_column_double(handle_, column);
}

std::string Statement::get_text(int column) const {
  const int type = sqlite3_column_type(handle_, column);
  if (type != SQLITE_TEXT) {
    throw ConversionError(fmt::format("{}: {} where text is required",
                                      column_label(handle_, column), type_name(type)));
  }
  // The text is fetched before its size, so the size is that of the UTF-8 form. Building the
  // string from both keeps any NUL characters inside it.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
  const int size = sqlite3_column_bytes(handle_, column);
  std::string value(bytes ? bytes : "", static_cast<std::size_t>(size));
  if (!text::is_valid_utf8(value)) {
    throw ConversionError(
        fmt::format("{}: text is not valid UTF-8", column_label(handle_, column)));
  }
  return value;
}

void Statement::out_of_range(int column, std::int64_t value, std::string_view type) const {
  throw ConversionError(
      fmt::format("{}: {} is out of range for {}", column_label(handle_, column), value, type));
}

// Values between the largest float and half a step above it round down to that float; from the
// halfway point on they become infinite, as 1e39 does, and -1e39 becomes negative infinity. NaN,
// infinities and values in range go straight to the cast.
float narrow_to_float(double value) {
  constexpr double max = std::numeric_limits<float>::max();
  constexpr double overflow = 0x1.ffffffp127;  // max plus half a step
  if (std::isfinite(value) && std::fabs(value) > max) {
    const float limit = std::fabs(value) >= overflow ? std::numeric_limits<float>::infinity()
                                                     : std::numeric_limits<float>::max();
    return value > 0 ? limit : -limit;
  }
  return static_cast<float>(value);
}

// If BEGIN fails, as it does inside an open transaction, the constructor throws and the destructor
// never runs, so the outer transaction is not rolled back. Immediate takes the write lock here;
// deferred waits until a statement needs a lock.
Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
  connection_.prepare(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED").finish();
}

Transaction::~Transaction() {
  if (!done_) connection_.rollback_quietly();
}

void Transaction::commit() {
  // Set before COMMIT runs, so the destructor leaves the rollback after a failure to the handler
  // below. A COMMIT that fails as busy leaves the transaction open, and without that rollback the
  // connection's next BEGIN would fail.
  done_ = true;
  try {
    connection_.prepare("COMMIT").finish();
  } catch (...) {
    connection_.rollback_quietly();
    throw;
  }
}

}  // namespace hollimar::sqlite
