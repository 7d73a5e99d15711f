/*
 * Checks the system clock's conversions from Unix seconds to local time, in a zone each conversion
 * test sets through a ZoneGuard before it asks the clock. The last test needs no zone: it checks
 * that the clock runs and that the shared pointer leads to the same object.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "tests/support/env_guard.hpp"

namespace hollimar::clock {
namespace {

TEST(SystemClock, LocalDayUsesTheHostZone) {
#ifdef _WIN32
  GTEST_SKIP() << "the C runtime on Windows (msvcrt) understands only POSIX-style TZ values, "
                  "not IANA zone names";
#endif
  const testsupport::ZoneGuard zone("Europe/Berlin");
  const Clock& c = system_clock();
  // 2024-03-10 23:30 UTC is 00:30 on the 11th in Berlin.
  EXPECT_EQ(c.local_day(1710113400), day_number(2024, 3, 11));
  // 11 March 2024 was a Monday, which counts as 1.
  EXPECT_EQ(c.local_time(1710113400).weekday, 1);
  // Midnight of 2024-03-11 in Berlin is 23:00 UTC on the 10th.
  EXPECT_EQ(c.start_of_local_day(day_number(2024, 3, 11)), 1710111600);
}

TEST(SystemClock, SecondsTheHostCannotConvertHaveNoLocalTime) {
  const testsupport::ZoneGuard zone("UTC");
  const Clock& c = system_clock();
  for (std::int64_t t :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_FALSE(c.try_local_time(t).has_value()) << t;
    // With no empty result to return, local_time falls back to a date in 1970.
    EXPECT_EQ(c.local_time(t).year, 1970) << t;
  }
}

TEST(SystemClock, TheLastSecondOfYear9999HasALocalTime) {
#ifdef _WIN32
  GTEST_SKIP() << "the C runtime on Windows (msvcrt) converts local times up to the year 3000 "
                  "only";
#endif
  const testsupport::ZoneGuard zone("UTC");
  const Clock& c = system_clock();
  // This is 9999-12-31 23:59:59 UTC; one second more would need a five-digit year.
  const auto last = c.try_local_time(253402300799);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->year, 9999);
  EXPECT_EQ(last->month, 12);
  EXPECT_EQ(last->day, 31);
}

TEST(SystemClock, WallClockIsPastTheBuildYear) {
  // The bound lies in September 2020.
  EXPECT_GT(system_clock().unix_seconds(), 1'600'000'000);
  EXPECT_EQ(shared_system_clock().get(), &system_clock());
}

}  // namespace
}  // namespace hollimar::clock
