#include "base/log.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "base/error.hpp"
#include "base/log_budget.hpp"
#include "base/log_limit.hpp"
#include "base/text.hpp"

namespace hollimar::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  return static_cast<spdlog::level::level_enum>(static_cast<int>(level));
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

// The process-wide state: filter, writer, every logger made so far and the limiter.
struct Registry {
  // First, so it goes last: a writer that ends by writing what it still holds may count
  // notices in it then. Its thread has ended before (see the destructor).
  Limiter limiter{Limiter::Settings{}};
  Budgets budgets{Budgets::Settings{}};
  std::mutex mutex;
  Filter filter = default_filter();
  std::shared_ptr<Writer> writer;  // none until installed: records are dropped
  std::shared_ptr<Offer> offer;    // none: offered lines are written
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  // The limiter's thread writes through the loggers and the writer, so it ends before them.
  ~Registry() { limiter.stop(); }

  static Registry& get() {
    static Registry registry;
    return registry;
  }
};

// How a finished line goes to the writer: written, or offered (it may be refused) as a record or
// as a count line.
enum class Handing { write, offer_record, offer_count };

// The line of a record made now, as the file shows it.
std::string line_now(Level level, std::string_view target, std::string_view message) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return format_line(micros, level, target, message);
}

// Hands a finished line to the installed writer; false when it was offered and not taken, or
// when the writer failed (then nothing of it counts as written). Before a writer is installed
// lines are dropped, and count as handed.
bool hand(std::string_view line, Handing how) {
  std::shared_ptr<Writer> writer;
  std::shared_ptr<Offer> offer;
  {
    auto& r = Registry::get();
    std::lock_guard lock(r.mutex);
    writer = r.writer;
    offer = r.offer;
  }
  if (!writer) return true;
  try {
    if (how != Handing::write && offer) return (*offer)(line, how == Handing::offer_record);
    (*writer)(line);
    return true;
  } catch (...) {
    // No record may throw past whoever logs (a peer's handler above all); the writer reports
    // its own failures to write, so what is left here is a line without memory to copy it.
    return false;
  }
}

// Formats a record of `target` once and hands it on: the bytes written, none when the writer
// did not take it, 0 when the filter keeps it out.
std::optional<std::size_t> put(const spdlog::logger& target, Level level, std::string_view message,
                               Handing how) {
  if (!target.should_log(to_spdlog(level))) return 0;
  const std::string line = line_now(level, target.name(), message);
  if (!hand(line, how)) return std::nullopt;
  return line.size();
}

// The records of one message of a limited target; the count of those left out is a record of
// the same target and level, paid from the guests' budget (it sums records of any party).
class MessageKind final : public LimitedKind {
 public:
  MessageKind(Limiter& limiter, std::string message, Level level,
              std::shared_ptr<spdlog::logger> logger)
      : LimitedKind(limiter),
        message_(std::move(message)),
        level_(level),
        logger_(std::move(logger)) {}
  const std::string& message() const { return message_; }

 private:
  bool report(std::uint64_t left_out, bool at_end) override {
    if (!logger_->should_log(to_spdlog(level_))) return true;
    const auto bytes = put(*logger_, level_, left_out_text(message_, left_out),
                           at_end ? Handing::write : Handing::offer_count);
    if (!bytes) return false;
    Budgets::process().charge_count(Party{}, *bytes);
    return true;
  }
  std::string message_;
  Level level_;
  std::shared_ptr<spdlog::logger> logger_;
};

// spdlog's level names, compared after lower-casing as spdlog does. "critical" lets through
// only records above error, and this program writes none, so it stops everything.
std::optional<Level> parse_level(std::string_view text) {
  const std::string t = text::to_lower_ascii(text);
  if (t == "trace") return Level::trace;
  if (t == "debug") return Level::debug;
  if (t == "info") return Level::info;
  if (t == "warn" || t == "warning") return Level::warn;
  if (t == "err" || t == "error") return Level::error;
  if (t == "critical" || t == "off") return Level::off;
  return std::nullopt;
}

// spdlog trims these around names and levels.
std::string_view trim_spaces(std::string_view s) {
  constexpr std::string_view spaces = " \n\r\t";
  const auto first = s.find_first_not_of(spaces);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(spaces) - first + 1);
}

}  // namespace

// A limited target's kinds, found by their text without a lock: a slot is filled once, under
// the lock, before the count that makes it visible grows.
struct Target::Limits {
  explicit Limits(Limiter& l) : limiter(l) {}

  LimitedKind& kind_of(std::string_view message, Level level,
                       const std::shared_ptr<spdlog::logger>& logger) {
    if (MessageKind* kind = find(message, used.load(std::memory_order_acquire))) return *kind;
    if (MessageKind* kind = others.load(std::memory_order_acquire)) return *kind;
    std::lock_guard lock(adding);
    const std::size_t n = used.load(std::memory_order_relaxed);
    if (MessageKind* kind = find(message, n)) return *kind;  // added meanwhile
    if (n == SLOTS) {
      // A target with this many kinds is not what the limit is for; should one appear, its
      // further kinds share one count rather than go unlimited.
      if (others.load(std::memory_order_relaxed) == nullptr) {
        others.store(&limiter.add<MessageKind>("records of other kinds", level, logger),
                     std::memory_order_release);
      }
      return *others.load(std::memory_order_relaxed);
    }
    kinds[n] = &limiter.add<MessageKind>(std::string(message), level, logger);
    used.store(n + 1, std::memory_order_release);
    return *kinds[n];
  }

  MessageKind* find(std::string_view message, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i) {
      if (kinds[i]->message() == message) return kinds[i];
    }
    return nullptr;
  }

  static constexpr std::size_t SLOTS = 32;
  Limiter& limiter;
  std::array<MessageKind*, SLOTS> kinds{};
  std::atomic<std::size_t> used{0};
  std::atomic<MessageKind*> others{nullptr};
  std::mutex adding;
};

Limiter& Limiter::process() { return Registry::get().limiter; }

Budgets& Budgets::process() { return Registry::get().budgets; }

namespace {

// Count lines of parties written at most at once; the rest are summed in one line.
constexpr std::size_t PARTY_COUNT_LINES = 10;

// Writes the counts of records that the budgets left out: one line for each party up to
// PARTY_COUNT_LINES, then one for the rest, and the guests' count. Each is paid by the party it
// is about (the summing line by the guests); on the engine's thread too, so the lines are
// offered, and a count whose line the writer did not take goes back to be told with the next.
void tell_left_out(Budgets& budgets, bool all = false) {
  auto due = budgets.take_due(all);
  if (due.empty()) return;
  static const Target target("hollimar::log");
  if (!target.enabled(Level::warn)) return;
  const auto tell = [&](const Party& payer, const std::string& message) {
    const auto bytes = target.offer_line(Level::warn, message, !all);
    if (bytes) budgets.charge_count(payer, *bytes);
    return bytes.has_value();
  };
  std::vector<Budgets::LeftOut> rest;
  std::uint64_t rest_records = 0;
  std::size_t lines = 0;
  for (const Budgets::LeftOut& count : due) {
    const bool guests = count.party.kind() == Party::Kind::nobody;
    if (!guests && lines == PARTY_COUNT_LINES) {
      rest.push_back(count);
      rest_records += count.records;
      continue;
    }
    lines += guests ? 0 : 1;
    const std::string message =
        guests ? fmt::format("{}: {} records over their shared log budget left out",
                             count.party.label(), grouped(count.records))
               : fmt::format("{}: {} records over its log budget left out", count.party.label(),
                             grouped(count.records));
    if (!tell(count.party, message)) budgets.fold_back(count);
  }
  if (rest.empty()) return;
  const std::string message =
      fmt::format("{} other parties: {} records over their log budgets left out",
                  grouped(rest.size()), grouped(rest_records));
  if (!tell(Party{}, message)) {
    for (const Budgets::LeftOut& count : rest) budgets.fold_back(count);
  }
}

}  // namespace

void tell_budget_counts() { tell_left_out(Budgets::process(), true); }

void append_fields(std::string& out, Fields fields) {
  for (const Field& f : fields) {
    out.push_back(' ');
    out.append(f.name);
    out.push_back('=');
    switch (f.kind) {
      case Field::Kind::integer:
        fmt::format_to(std::back_inserter(out), "{}", f.i);
        break;
      case Field::Kind::unsigned_integer:
        fmt::format_to(std::back_inserter(out), "{}", f.u);
        break;
      case Field::Kind::floating:
        fmt::format_to(std::back_inserter(out), "{}", f.d);
        break;
      case Field::Kind::boolean:
        out.append(f.u ? "true" : "false");
        break;
      case Field::Kind::text:
        out.append(text::quote(f.s));
        break;
      case Field::Kind::display: {
        // Plain, but nothing that could end the line or fake a field boundary control.
        for (char c : f.s) {
          const auto u = static_cast<unsigned char>(c);
          if (u < 0x20 || u == 0x7F) {
            out.append(text::escape(std::string_view(&c, 1)));
          } else {
            out.push_back(c);
          }
        }
        break;
      }
    }
  }
}

Level Filter::level_for(std::string_view target) const {
  // The most specific (longest) matching directive wins, as in the usual env filters.
  std::optional<Level> best;
  std::size_t best_len = 0;
  bool have_global = false;
  Level global = Level::error;
  for (const Directive& d : directives) {
    if (!d.prefix) {
      have_global = true;
      global = d.level;
      continue;
    }
    const bool match = d.exact ? target == *d.prefix : target.starts_with(*d.prefix);
    if (match && (!best || d.prefix->size() >= best_len)) {
      best = d.level;
      best_len = d.prefix->size();
    }
  }
  if (best) return *best;
  return have_global ? global : Level::info;
}

Filter default_filter() {
  return Filter{{
      {std::nullopt, Level::info, false},
      {std::string("hollimar_server"), Level::debug, false},
      {std::string("boost::beast"), Level::warn, false},
      {std::string("boost::asio"), Level::warn, false},
  }};
}

std::optional<Filter> parse_filter(std::string_view text) {
  // spdlog's syntax: comma-separated items, each a level (for every logger) or
  // "logger=level"; empty items are skipped. Where spdlog would quietly skip an item with an
  // unknown level, the whole text is refused, so the default filter stays in force.
  if (text.empty() || text.size() > 512) return std::nullopt;
  Filter filter;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (!item.empty()) {
      const auto eq = item.find('=');
      const std::string_view name =
          eq == std::string_view::npos ? std::string_view{} : trim_spaces(item.substr(0, eq));
      const auto level =
          parse_level(trim_spaces(eq == std::string_view::npos ? item : item.substr(eq + 1)));
      if (!level) return std::nullopt;
      if (name.empty()) {
        filter.directives.push_back({std::nullopt, *level, false});
      } else {
        filter.directives.push_back({std::string(name), *level, true});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (filter.directives.empty()) return std::nullopt;
  return filter;
}

std::string format_line(std::int64_t micros, Level level, std::string_view target,
                        std::string_view message) {
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    secs -= 1;
  }
  // The civil calendar of the C++ library, not gmtime: the same answer on every system.
  using namespace std::chrono;
  const sys_seconds instant{seconds{secs}};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  return fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}\n", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
      time.minutes().count(), time.seconds().count(), frac, level_text(level), target, message);
}

void install(Filter filter, Writer writer, Offer offer) {
  auto& r = Registry::get();
  std::lock_guard lock(r.mutex);
  r.filter = std::move(filter);
  r.writer = std::make_shared<Writer>(std::move(writer));
  r.offer = offer ? std::make_shared<Offer>(std::move(offer)) : nullptr;
  for (auto& [name, logger] : r.loggers) logger->set_level(to_spdlog(r.filter.level_for(name)));
}

Target::Target(std::string name) : name_(std::move(name)) {}

Target::Target(std::string name, Limiter& limiter)
    : name_(std::move(name)), limits_(std::make_unique<Limits>(limiter)) {}

Target::~Target() = default;

spdlog::logger& Target::logger() const {
  std::call_once(once_, [this] {
    auto& r = Registry::get();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name_);
    if (it == r.loggers.end()) {
      // A logger of no sinks: it keeps the target's level, and base/log writes its lines.
      auto l = std::make_shared<spdlog::logger>(name_);
      l->set_level(to_spdlog(r.filter.level_for(name_)));
      it = r.loggers.emplace(name_, std::move(l)).first;
    }
    logger_ = it->second;
  });
  return *logger_;
}

bool Target::enabled(Level level) const { return logger().should_log(to_spdlog(level)); }

const Target& Target::limited() const {
  if (limits_) return *this;
  std::call_once(limited_once_,
                 [this] { limited_ = std::make_unique<Target>(name_, Limiter::process()); });
  return *limited_;
}

bool Target::admit(Level level, std::string_view kind) const {
  auto& l = logger();
  if (!l.should_log(to_spdlog(level))) return false;
  LimitedKind* limited = limits_ ? &limits_->kind_of(kind, level, logger_) : nullptr;
  if (limited && !limited->admit()) return false;
  const Party* party = ActingFor::current();
  // Outside a party, only the stable's own records are free: a limited kind's are a peer's.
  if (!party && !limited) return true;
  Budgets& budgets = Budgets::process();
  // A limited kind counts its records left out in its own count line.
  const bool admitted = budgets.admit(party ? *party : Party{}, limited == nullptr);
  if (!admitted && limited) limited->leave_out();
  tell_left_out(budgets);
  return admitted;
}

void Target::write(Level level, std::string_view message, Fields fields) const {
  std::string text(message);
  append_fields(text, fields);
  const Party* party = ActingFor::current();
  if (!party && !limits_) {
    (void)put(logger(), level, text, Handing::write);
    return;
  }
  // Charged the very bytes written: the line as the file shows it.
  if (const auto bytes = put(logger(), level, text, Handing::offer_record)) {
    Budgets::process().charge(party ? *party : Party{}, *bytes);
  }
}

std::optional<std::size_t> Target::offer_line(Level level, std::string_view message,
                                              bool offer) const {
  return put(logger(), level, message, offer ? Handing::offer_count : Handing::write);
}

void Target::failure(Level level, std::string_view what, const std::exception_ptr& failure,
                     Fields fields) const {
  if (!admit(level, what)) return;
  write(level, fmt::format("{}: {}", what, text::escape(error::chain_text(failure))), fields);
}

void Target::log(Level level, std::string_view message, Fields fields) const {
  if (admit(level, message)) write(level, message, fields);
}

void Target::log_as(std::string_view kind, Level level, std::string_view message,
                    Fields fields) const {
  if (admit(level, kind)) write(level, message, fields);
}

}  // namespace hollimar::log
