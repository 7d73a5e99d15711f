/*
 * Answers the program's clock interface from the host, taking local dates from the platform layer
 * and passing its nullopt on when a conversion fails.
 */
#include "platform/clock.hpp"

#include <chrono>
#include <ctime>

#include "platform/platform.hpp"

namespace hollimar::clock {

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

std::int64_t SystemClock::unix_seconds() const {
  return clock::unix_seconds(std::chrono::system_clock::now());
}

std::optional<LocalDateTime> SystemClock::try_local_time(std::int64_t unix_seconds) const {
  const std::optional<std::tm> converted =
      platform::local_time(static_cast<std::time_t>(unix_seconds));
  if (!converted) return std::nullopt;
  const std::tm& tm = *converted;
  LocalDateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  // The C library counts Sunday as 0; here Sunday becomes 7, while Monday to Saturday keep 1 to 6.
  t.weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;
  return t;
}

std::optional<std::int64_t> SystemClock::local_midnight(int year, int month, int day) const {
  if (auto t = platform::local_midnight(year, month, day)) return static_cast<std::int64_t>(*t);
  return std::nullopt;
}

std::shared_ptr<const Clock> shared_system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// The reference outlives the temporary pointer because the static in shared_system_clock keeps its
// own share.
const Clock& system_clock() { return *shared_system_clock(); }

}  // namespace hollimar::clock
