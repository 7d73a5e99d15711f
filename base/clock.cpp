/*
 * Turns calendar dates into day counts and back, and derives local dates, day numbers and
 * midnights from wall-clock seconds. The shared Clock methods build on two virtual calls,
 * try_local_time and local_midnight, so each clock supplies only its own calendar. ManualClock
 * answers both with plain arithmetic on a fixed offset. Its mutex guards the monotonic instant and
 * the wall clock; the offset is const and is read without it.
 */
#include "base/clock.hpp"

#include <limits>

namespace hollimar::clock {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years run from March here, so a leap day is the last day of its year: 1970-01-01 counts as day
  // 306 of 1969.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first: year -1 gives era -1 and
  // yoe 399, keeping yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The year stays 64-bit: far-off days give years beyond an int.
void civil_from_days(std::int64_t z, std::int64_t& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing; the last day of an era, 146096, becomes 145999 and so
  // year 399, not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

void civil_from_days(std::int64_t z, int& year, int& month, int& day) {
  std::int64_t wide = 0;
  civil_from_days(z, wide, month, day);
  year = static_cast<int>(wide);
}

// 0001-01-01 counted from 1970-01-01 is -719162; it is day 1.
constexpr std::int64_t EPOCH_DAY_NUMBER = 719163;
constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

// Rounds toward negative infinity: -1 by 86400 is -1, where plain division gives 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A sum overflows only when both operands share a sign, so the sign of `b` alone picks the limit.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace

std::int64_t day_number(int year, int month, int day) {
  return days_from_civil(year, month, day) + EPOCH_DAY_NUMBER;
}

void date_of_day(std::int64_t day, int& year, int& month, int& day_of_month) {
  civil_from_days(day - EPOCH_DAY_NUMBER, year, month, day_of_month);
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point instant) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
}

LocalDateTime Clock::local_time(std::int64_t unix_seconds) const {
  return try_local_time(unix_seconds).value_or(LocalDateTime{});
}

// A second that cannot be converted lands on the epoch's day, 719163.
std::int64_t Clock::local_day(std::int64_t unix_seconds) const {
  const LocalDateTime t = local_time(unix_seconds);
  return day_number(t.year, t.month, t.day);
}

std::int64_t Clock::start_of_local_day(std::int64_t day) const {
  int y = 0, m = 0, d = 0;
  date_of_day(day, y, m, d);
  if (auto t = local_midnight(y, m, d)) return *t;
  return unix_seconds();
}

ManualClock::ManualClock(std::int64_t unix_seconds, std::int64_t utc_offset_seconds)
    : now_(Instant{} + std::chrono::hours(1000)),
      wall_seconds_(unix_seconds),
      offset_(utc_offset_seconds) {}

Instant ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::int64_t ManualClock::unix_seconds() const {
  std::lock_guard lock(mutex_);
  return wall_seconds_ < 0 ? 0 : wall_seconds_;
}

std::optional<LocalDateTime> ManualClock::try_local_time(std::int64_t unix_seconds) const {
  std::int64_t local = 0;
  if (__builtin_add_overflow(unix_seconds, offset_, &local)) return std::nullopt;
  const std::int64_t days = floor_div(local, 86400);
  // The remainder without multiplying back, which overflows near the ends of the range.
  const std::int64_t rest = local % 86400 < 0 ? local % 86400 + 86400 : local % 86400;
  LocalDateTime t;
  std::int64_t year = 0;
  // The 64-bit overload lets the year be range-checked before it is narrowed.
  civil_from_days(days, year, t.month, t.day);
  if (year < std::numeric_limits<int>::min() || year > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  t.year = static_cast<int>(year);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  // 1970-01-01 was a Thursday: three days after a Monday.
  const std::int64_t since_monday = (days + 3) - floor_div(days + 3, 7) * 7;
  t.weekday = static_cast<int>(since_monday) + 1;
  return t;
}

// A fixed offset gives every date exactly one midnight: with offset 3600, 1970-01-01 starts at
// second -3600.
std::optional<std::int64_t> ManualClock::local_midnight(int year, int month, int day) const {
  return days_from_civil(year, month, day) * 86400 - offset_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  // The remainder keeps the sign of the step, so the carry is -1, 0 or 1. Stepping back 500 ms
  // from 200,000,000 ns gives -300,000,000: carry -1, leaving 700,000,000.
  const std::int64_t nanos = wall_nanos_ + by.count() % NANOS_PER_SECOND;
  const std::int64_t carry = floor_div(nanos, NANOS_PER_SECOND);
  wall_nanos_ = nanos - carry * NANOS_PER_SECOND;
  wall_seconds_ = saturating_add(wall_seconds_, by.count() / NANOS_PER_SECOND);
  wall_seconds_ = saturating_add(wall_seconds_, carry);
}

void ManualClock::set_unix_seconds(std::int64_t unix_seconds) {
  std::lock_guard lock(mutex_);
  wall_seconds_ = unix_seconds;
  wall_nanos_ = 0;
}

std::uint64_t whole_seconds_between(Instant from, Instant to) {
  // A negative difference would wrap to a huge unsigned count.
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace hollimar::clock
