#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace hollimar::clock {
namespace {

TEST(DayNumber, CountsDaysOfTheCommonEra) {
  EXPECT_EQ(day_number(1, 1, 1), 1);
  EXPECT_EQ(day_number(1, 1, 2), 2);
  EXPECT_EQ(day_number(1970, 1, 1), 719163);
  EXPECT_EQ(day_number(2000, 3, 1) - day_number(2000, 2, 28), 2);  // leap year
  EXPECT_EQ(day_number(1900, 3, 1) - day_number(1900, 2, 28), 1);  // not a leap year
  for (std::int64_t d : {1LL, 59LL, 60LL, 719163LL, 738000LL, 800000LL}) {
    int y = 0, m = 0, dd = 0;
    date_of_day(d, y, m, dd);
    EXPECT_EQ(day_number(y, m, dd), d);
  }
}

TEST(ManualClock, LocalTimeFollowsTheOffset) {
  // 2024-03-10 23:30:00 UTC, a Sunday.
  const std::int64_t t = 1710113400;
  ManualClock utc(t, 0);
  LocalDateTime lt = utc.local_now();
  EXPECT_EQ(lt.year, 2024);
  EXPECT_EQ(lt.month, 3);
  EXPECT_EQ(lt.day, 10);
  EXPECT_EQ(lt.hour, 23);
  EXPECT_EQ(lt.minute, 30);
  EXPECT_EQ(lt.weekday, 7);
  EXPECT_EQ(utc.today(), day_number(2024, 3, 10));

  // One hour east it is already Monday the 11th.
  ManualClock east(t, 3600);
  lt = east.local_now();
  EXPECT_EQ(lt.day, 11);
  EXPECT_EQ(lt.hour, 0);
  EXPECT_EQ(lt.weekday, 1);
  EXPECT_EQ(east.today(), day_number(2024, 3, 11));
  EXPECT_EQ(east.start_of_local_day(east.today()), t + 1800 - 3600);
}

// Seconds whose year does not fit the calendar's fields cannot be converted, as the host's
// calendar refuses them; the non-optional form reads them as the epoch.
TEST(ManualClock, SecondsBeyondTheCalendarHaveNoLocalTime) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  const ManualClock east(0, 3600);
  const ManualClock west(0, -3600);
  EXPECT_FALSE(east.try_local_time(MAX).has_value());  // the shifted second overflows
  EXPECT_FALSE(west.try_local_time(MIN).has_value());
  EXPECT_FALSE(west.try_local_time(MAX).has_value());  // the year exceeds an int
  EXPECT_FALSE(east.try_local_time(MIN).has_value());
  const LocalDateTime fallback = east.local_time(MAX);
  EXPECT_EQ(fallback.year, 1970);
  EXPECT_EQ(fallback.day, 1);
  EXPECT_EQ(fallback.weekday, 4);

  // The last and first seconds of years that do fit.
  const auto last = west.try_local_time(253402300799 + 3600);  // 9999-12-31 23:59:59 local
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->year, 9999);
  EXPECT_EQ(last->second, 59);
  const auto first = west.try_local_time(-62135596800 + 3600);  // 0001-01-01 00:00 local
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->year, 1);
  EXPECT_EQ(first->hour, 0);
  EXPECT_EQ(west.local_day(-62135596800 + 3600), 1);
}

TEST(UnixSeconds, StopAtZeroBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(unix_seconds(system_clock::time_point{}), 0);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - hours(24)), 0);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + seconds(1'700'000'000) + milliseconds(999)),
            1'700'000'000);
}

TEST(ManualClock, AdvancesBothClocks) {
  ManualClock c(1000);
  const Instant before = c.now();
  c.advance(std::chrono::milliseconds(2500));
  EXPECT_EQ(c.now() - before, std::chrono::milliseconds(2500));
  EXPECT_EQ(c.unix_seconds(), 1002);
  EXPECT_EQ(whole_seconds_between(before, c.now()), 2u);
  EXPECT_EQ(whole_seconds_between(c.now(), before), 0u);
}

TEST(ManualClock, WallClockCarriesFractionsAndTakesAnySecond) {
  ManualClock c(1000);
  for (int i = 0; i < 3; ++i) c.advance(std::chrono::milliseconds(400));
  EXPECT_EQ(c.unix_seconds(), 1001);  // 1.2 s
  c.advance(std::chrono::milliseconds(-300));
  EXPECT_EQ(c.unix_seconds(), 1000);  // 0.9 s
  c.advance(std::chrono::milliseconds(100));
  EXPECT_EQ(c.unix_seconds(), 1001);
  // Setting the wall clock leaves the monotonic clock and drops the fraction.
  const Instant before = c.now();
  c.set_unix_seconds(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(c.unix_seconds(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(c.now(), before);
  c.advance(std::chrono::seconds(5));
  EXPECT_EQ(c.unix_seconds(), std::numeric_limits<std::int64_t>::max());
  c.set_unix_seconds(-5);
  EXPECT_EQ(c.unix_seconds(), 0);
}

TEST(ManualClock, MovesAndReadsFromSeveralThreads) {
  ManualClock c(0);
  const Instant start = c.now();
  constexpr int THREADS = 4;
  constexpr int STEPS = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&c, start] {
      Instant last = start;
      for (int i = 0; i < STEPS; ++i) {
        c.advance(std::chrono::milliseconds(1));
        const Instant seen = c.now();
        EXPECT_GE(seen, last);  // never moves back while only advanced
        last = seen;
        static_cast<void>(c.unix_seconds());
      }
    });
  }
  for (auto& t : threads) t.join();
  // No step is lost.
  EXPECT_EQ(c.now() - start, std::chrono::milliseconds(THREADS * STEPS));
  EXPECT_EQ(c.unix_seconds(), THREADS * STEPS / 1000);
}

}  // namespace
}  // namespace hollimar::clock
