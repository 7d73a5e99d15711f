// A thin RAII layer over the SQLite C API: a connection, statements with bound parameters
// and strict typed column reads, and a transaction guard that rolls back unless committed.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace hollimar::sqlite {

// A failure reported by SQLite (or by this layer) with SQLite's message.
class Error : public error::Error {
 public:
  Error(std::string message, int code) : error::Error(std::move(message)), code_(code) {}
  // SQLite's extended result code (SQLITE_CONSTRAINT_UNIQUE, SQLITE_BUSY, ...).
  int code() const { return code_; }
  // The primary result code (the low byte of the extended code).
  int primary_code() const { return code_ & 0xff; }
  // Another connection (or a statement of this one) holds the file or table: a later try may
  // succeed where this one failed.
  bool busy() const;

 private:
  int code_;
};

// A column value that does not convert to the type asked for; nothing is ever clamped.
class ConversionError : public Error {
 public:
  explicit ConversionError(std::string message);
};

// A stored double as a float: rounds to the nearest float like any other value; only what
// rounds past the largest float becomes infinite (a plain cast of such a value is undefined).
float narrow_to_float(double value);

class Statement;

namespace detail {
struct StatementCache;
}

// The version of the linked SQLite library, as SQLite numbers it (3040001 for 3.40.1).
int library_version_number();
std::string_view library_version();

class Connection {
 public:
  // Opens `path` as a plain file name: read-write, created when missing (readable and writable
  // by its owner only, as are its companion files), no URI names, no SQLite-level mutex
  // (callers serialise access themselves).
  static Connection open(const std::filesystem::path& path);

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return handle_ != nullptr; }
  void close();

  void set_busy_timeout(int milliseconds);
  // Runs one or more statements without parameters.
  void execute_script(std::string_view sql);

  // A statement for `sql`, taken from the connection's cache of prepared statements when one
  // is idle there (prepared once with SQLite's persistent flag, so a caller pays no parse per
  // call); it goes back reset, with no values bound, when the Statement is dropped. A second
  // use of the same text while the first is still held gets a statement of its own.
  Statement prepare(std::string_view sql);
  // Prepares `sql` and binds `args` to ?1, ?2, ... in order.
  template <typename... Args>
  Statement query(std::string_view sql, const Args&... args);
  // Runs a statement that returns no rows to its end; returns the number of changed rows.
  template <typename... Args>
  std::int64_t execute(std::string_view sql, const Args&... args);
  // The first row's columns as the given types, or none when there is no row. The statement
  // is always run to its end, so a write with RETURNING is complete when this returns.
  template <typename... T, typename... Args>
  std::optional<std::tuple<T...>> first_row(std::string_view sql, const Args&... args);
  // As first_row with one column.
  template <typename T, typename... Args>
  std::optional<T> first_value(std::string_view sql, const Args&... args);
  // As first_value, but a missing row is an error.
  template <typename T, typename... Args>
  T single_value(std::string_view sql, const Args&... args);

  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // True while a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  // Rolls back an open transaction; never throws.
  void rollback_quietly() noexcept;

  // The error of the last failing call on this connection, as thrown by this layer.
  [[noreturn]] void fail(int code) const;

  sqlite3* raw() const { return handle_; }

 private:
  explicit Connection(sqlite3* handle);
  sqlite3* handle_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds `args` to ?1, ?2, ...; their number must equal the statement's parameter count.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    check_parameter_count(static_cast<int>(sizeof...(Args)));
    int index = 1;
    (bind(index++, args), ...);
    return *this;
  }

  void bind_null(int index);
  void bind_int64(int index, std::int64_t value);
  void bind_double(int index, double value);
  // Text must be valid UTF-8: the strict readers could not read back anything else.
  void bind_text(int index, std::string_view value);

  template <typename T>
  void bind(int index, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
        if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
          throw ConversionError("an unsigned parameter does not fit a 64-bit integer");
        }
      }
      bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      bind_double(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_null_pointer_v<T>) {
      bind_null(index);
    } else if constexpr (IsOptional<T>::value) {
      if (value) {
        bind(index, *value);
      } else {
        bind_null(index);
      }
    } else if constexpr (std::is_enum_v<T>) {
      static_assert(sizeof(T) == 0, "bind an enumeration through its stored form");
    } else {
      static_assert(std::is_convertible_v<const T&, std::string_view>,
                    "no SQLite binding for this type");
      bind_text(index, std::string_view(value));
    }
  }

  // Steps once: true when a row is available, false when the statement is done.
  bool step();
  // Steps until the statement is done, skipping any rows.
  void finish();

  int column_count() const;
  bool is_null(int column) const;

  // Strict reads: an integer must be stored as an integer and fit the type; a real may be
  // stored as a real or an integer; text must be text and valid UTF-8; NULL only into an
  // optional. Anything else throws ConversionError.
  template <typename T>
  T get(int column) const {
    if constexpr (IsOptional<T>::value) {
      if (is_null(column)) return std::nullopt;
      return get<typename T::value_type>(column);
    } else if constexpr (std::is_same_v<T, bool>) {
      return get_int64(column) != 0;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return get_int64(column);
    } else if constexpr (std::is_integral_v<T>) {
      const std::int64_t v = get_int64(column);
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) >
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        out_of_range(column, v, integer_type_name<T>());
      }
      return static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, double>) {
      return get_double(column);
    } else if constexpr (std::is_same_v<T, float>) {
      return narrow_to_float(get_double(column));
    } else {
      static_assert(std::is_same_v<T, std::string>, "no SQLite column read for this type");
      return get_text(column);
    }
  }

  template <typename... T>
  std::tuple<T...> row() const {
    return read_row<T...>(std::index_sequence_for<T...>{});
  }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* handle, sqlite3* db) : handle_(handle), db_(db) {}
  void release() noexcept;

  template <typename... T, std::size_t... I>
  std::tuple<T...> read_row(std::index_sequence<I...>) const {
    return std::tuple<T...>(get<T>(static_cast<int>(I))...);
  }

  template <typename T>
  static constexpr std::string_view integer_type_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    return "integer";
  }

  void check_parameter_count(int count) const;
  std::int64_t get_int64(int column) const;
  double get_double(int column) const;
  std::string get_text(int column) const;
  [[noreturn]] void out_of_range(int column, std::int64_t value, std::string_view type) const;

  sqlite3_stmt* handle_ = nullptr;
  sqlite3* db_ = nullptr;
  // Where the statement goes back when dropped; none: it is finalised.
  std::shared_ptr<detail::StatementCache> cache_;
  sqlite3_stmt** slot_ = nullptr;
};

template <typename... Args>
Statement Connection::query(std::string_view sql, const Args&... args) {
  Statement statement = prepare(sql);
  statement.bind_all(args...);
  return statement;
}

template <typename... Args>
std::int64_t Connection::execute(std::string_view sql, const Args&... args) {
  query(sql, args...).finish();
  return changes();
}

template <typename... T, typename... Args>
std::optional<std::tuple<T...>> Connection::first_row(std::string_view sql, const Args&... args) {
  Statement statement = query(sql, args...);
  if (!statement.step()) return std::nullopt;
  std::tuple<T...> values = statement.row<T...>();
  statement.finish();
  return values;
}

template <typename T, typename... Args>
std::optional<T> Connection::first_value(std::string_view sql, const Args&... args) {
  auto values = first_row<T>(sql, args...);
  if (!values) return std::nullopt;
  return std::get<0>(std::move(*values));
}

template <typename T, typename... Args>
T Connection::single_value(std::string_view sql, const Args&... args) {
  auto value = first_value<T>(sql, args...);
  if (!value) throw Error("query returned no rows", 101 /* SQLITE_DONE */);
  return std::move(*value);
}

// The transaction guard: begun on construction, rolled back on destruction unless committed.
class Transaction {
 public:
  enum class Kind { deferred, immediate };

  explicit Transaction(Connection& connection, Kind kind = Kind::deferred);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits; when COMMIT fails the transaction is rolled back and the commit's error thrown.
  void commit();

 private:
  Connection& connection_;
  bool done_ = false;
};

}  // namespace hollimar::sqlite
