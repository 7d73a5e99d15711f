// Structured logging: one named target per module, records with named fields, one filter
// and one writer for the whole process. Each record becomes one line:
//   2026-01-02T03:04:05.123456Z  INFO hollimar_server::engine: message sid=3 name="x"
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace spdlog {
class logger;
}

namespace hollimar::log {

class Limiter;

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 6 };

// One named field. Text values are quoted and escaped; display values are written as they
// stand but with control characters escaped, so no value can start a new line.
struct Field {
  enum class Kind { integer, unsigned_integer, floating, boolean, text, display };
  std::string_view name;
  Kind kind;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view s;

  // One overload per integer type, not per fixed-width alias: std::int64_t is long on Linux
  // and long long on Windows.
  Field(std::string_view n, int v) : name(n), kind(Kind::integer), i(v) {}
  Field(std::string_view n, long v) : name(n), kind(Kind::integer), i(v) {}
  Field(std::string_view n, long long v) : name(n), kind(Kind::integer), i(v) {}
  Field(std::string_view n, unsigned v) : name(n), kind(Kind::unsigned_integer), u(v) {}
  Field(std::string_view n, unsigned long v) : name(n), kind(Kind::unsigned_integer), u(v) {}
  Field(std::string_view n, unsigned long long v) : name(n), kind(Kind::unsigned_integer), u(v) {}
  Field(std::string_view n, std::uint16_t v) : name(n), kind(Kind::unsigned_integer), u(v) {}
  Field(std::string_view n, double v) : name(n), kind(Kind::floating), d(v) {}
  Field(std::string_view n, bool v) : name(n), kind(Kind::boolean), u(v ? 1 : 0) {}
  Field(std::string_view n, std::string_view v) : name(n), kind(Kind::text), s(v) {}
  Field(std::string_view n, const std::string& v) : name(n), kind(Kind::text), s(v) {}
  Field(std::string_view n, const char* v) : name(n), kind(Kind::text), s(v) {}

  static Field display(std::string_view n, std::string_view v) {
    Field f(n, v);
    f.kind = Kind::display;
    return f;
  }
};

using Fields = std::initializer_list<Field>;

// Appends " name=value" for each field.
void append_fields(std::string& out, Fields fields);

// A log target (spdlog logger) looked up once and kept.
class Target {
 public:
  explicit Target(std::string name);
  // A target whose records are limited by kind on `limiter` (base/log_limit.hpp): each kind
  // is let through ten times a second and one line a second counts the rest. For records that
  // others can make at will; only records that pass the filter count.
  Target(std::string name, Limiter& limiter);
  ~Target();
  const std::string& name() const { return name_; }
  bool enabled(Level level) const;
  // The twin of this target limited by the process's limiter, for the records that a peer
  // can make again and again (one a datagram, one a request); the game's own records stay on
  // the plain target. A limited target is its own twin.
  const Target& limited() const;
  // Counts one record of `kind` and says whether to write it: it passes the filter and, on a
  // limited target, its kind's window has room. For a record that costs to build: asked first,
  // then the record is written with `write`.
  bool admit(Level level, std::string_view kind) const;
  // Writes the record without asking the limiter: one that `admit` let through. A remote
  // party's record, or one of a limited target, is offered (see `Offer`) and charged to its
  // budget once taken.
  void write(Level level, std::string_view message, Fields fields = {}) const;
  // Writes `message` as a line of this target that no budget or limit holds (a count line),
  // offered when `offer`: the line's bytes, for the caller to charge; none when the writer did
  // not take it, 0 when the filter kept it out. Charges nothing.
  std::optional<std::size_t> offer_line(Level level, std::string_view message, bool offer) const;
  // The record, if admitted: its message is its kind.
  void log(Level level, std::string_view message, Fields fields = {}) const;
  // The record, if admitted, of a kind named apart from a message that varies ("login rejected"
  // for "login rejected: unknown user"); the count line names the kind.
  void log_as(std::string_view kind, Level level, std::string_view message,
              Fields fields = {}) const;
  void trace(std::string_view m, Fields f = {}) const { log(Level::trace, m, f); }
  void debug(std::string_view m, Fields f = {}) const { log(Level::debug, m, f); }
  void info(std::string_view m, Fields f = {}) const { log(Level::info, m, f); }
  void warn(std::string_view m, Fields f = {}) const { log(Level::warn, m, f); }
  void error(std::string_view m, Fields f = {}) const { log(Level::error, m, f); }
  // Writes "`what`: " and the chain of `failure`'s causes, escaped, as one record: the end of
  // a task that failed (a task group's failure handler). On a limited target `what` is the kind.
  void failure(Level level, std::string_view what, const std::exception_ptr& failure,
               Fields fields = {}) const;

 private:
  spdlog::logger& logger() const;
  std::string name_;
  mutable std::shared_ptr<spdlog::logger> logger_;
  mutable std::once_flag once_;
  struct Limits;
  std::unique_ptr<Limits> limits_;  // none: every record is written
  mutable std::unique_ptr<Target> limited_;
  mutable std::once_flag limited_once_;
};

// The filter: directives of a level for every target or for targets starting with a prefix.
struct Directive {
  std::optional<std::string> prefix;  // none: every target
  Level level;
  bool exact = false;  // spdlog's own syntax names loggers exactly
};
struct Filter {
  std::vector<Directive> directives;
  Level level_for(std::string_view target) const;
};

// info everywhere, debug for the server library, warn for the HTTP stack's internals.
Filter default_filter();
// Parses spdlog's filter syntax ("info", "name=debug,warn"); nullopt when invalid.
std::optional<Filter> parse_filter(std::string_view text);

// Formats one record as a full line (with the trailing line feed). `micros_since_epoch` UTC.
std::string format_line(std::int64_t micros_since_epoch, Level level, std::string_view target,
                        std::string_view message_with_fields);

// Where finished lines go: `write` is called once per record, already formatted.
using Writer = std::function<void(std::string_view line)>;
// Where the lines go that must not wait for the writer: a remote party's records, the records
// peers cause that name no party (`record`), and every count line (which, refused, comes back
// with the next count). False when the line was not taken (the writer is behind); without one,
// such lines are written as the others are.
using Offer = std::function<bool(std::string_view line, bool record)>;

// Installs the process-wide filter and writer; every target, earlier or later, follows it.
void install(Filter filter, Writer writer, Offer offer = nullptr);

}  // namespace hollimar::log
