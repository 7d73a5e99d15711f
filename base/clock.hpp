// The program's view of time: the monotonic clock, the wall clock and the local calendar,
// behind one small interface so tests can pin every one of them. The host's clocks live in
// the platform layer (platform/clock.hpp); a manual clock for tests lives here.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace hollimar::clock {

// Monotonic instants (the engine's receive times and ticks are of this clock).
using Instant = std::chrono::steady_clock::time_point;

// A local calendar date and time of day.
struct LocalDateTime {
  int year = 1970;
  int month = 1;    // 1-12
  int day = 1;      // 1-31
  int hour = 0;     // 0-23
  int minute = 0;   // 0-59
  int second = 0;   // 0-60
  int weekday = 4;  // Monday 1 to Sunday 7
};

// Days of the common era of a proleptic Gregorian date, 0001-01-01 being day 1.
std::int64_t day_number(int year, int month, int day);
// The date of a day number (the inverse of day_number).
void date_of_day(std::int64_t day, int& year, int& month, int& day_of_month);

// Whole seconds since 1970 of a wall-clock instant; 0 for an instant before 1970.
std::int64_t unix_seconds(std::chrono::system_clock::time_point instant);

class Clock {
 public:
  virtual ~Clock() = default;
  // The monotonic clock.
  virtual Instant now() const = 0;
  // Whole seconds since 1970 on the wall clock (0 before 1970).
  virtual std::int64_t unix_seconds() const = 0;
  // The local calendar time of a wall-clock second; none when it cannot be converted (a
  // second so far off that its year does not fit the calendar's fields).
  virtual std::optional<LocalDateTime> try_local_time(std::int64_t unix_seconds) const = 0;
  // The same for callers that hold seconds of their own time: one that cannot be converted
  // reads as the Unix epoch (1970-01-01 00:00, a Thursday).
  LocalDateTime local_time(std::int64_t unix_seconds) const;
  // The wall-clock second of local midnight starting a date: where it occurs twice the
  // earlier one, none where it does not occur.
  virtual std::optional<std::int64_t> local_midnight(int year, int month, int day) const = 0;

  LocalDateTime local_now() const { return local_time(unix_seconds()); }
  // The local day number of today, and of any wall-clock second.
  std::int64_t today() const { return local_day(unix_seconds()); }
  std::int64_t local_day(std::int64_t unix_seconds) const;
  // The wall-clock second at which a local day begins; the current time when that midnight
  // does not occur.
  std::int64_t start_of_local_day(std::int64_t day) const;
};

// A clock that moves only when told, for tests: the monotonic and the wall clock advance
// together, and local time is the wall clock shifted by a fixed offset (no daylight saving).
// Safe to read and move from several threads at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_seconds = 1'700'000'000,
                       std::int64_t utc_offset_seconds = 0);
  Instant now() const override;
  std::int64_t unix_seconds() const override;
  // None when the shifted second overflows or its year does not fit an int, as the host's
  // calendar refuses such seconds.
  std::optional<LocalDateTime> try_local_time(std::int64_t unix_seconds) const override;
  std::optional<std::int64_t> local_midnight(int year, int month, int day) const override;

  // Moves both clocks forward (a negative step moves them back).
  void advance(std::chrono::nanoseconds by);
  // Moves the wall clock alone (the monotonic clock stays); any 64-bit second is accepted.
  void set_unix_seconds(std::int64_t unix_seconds);

 private:
  mutable std::mutex mutex_;
  Instant now_;
  // The wall clock as whole seconds and the nanoseconds into the current second, so that
  // the whole 64-bit range of seconds can be set.
  std::int64_t wall_seconds_;
  std::int64_t wall_nanos_ = 0;  // 0 to 999,999,999
  const std::int64_t offset_;
};

// Whole seconds from `from` to `to`; 0 when `to` is earlier.
std::uint64_t whole_seconds_between(Instant from, Instant to);

}  // namespace hollimar::clock
