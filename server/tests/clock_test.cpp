/*
 * Checks calendar arithmetic, a hand-driven clock and the host's clock against fixed dates. Day
 * numbers computed from year, month and day serve as the expected values for the clocks' local
 * days, so a fault in that conversion can also show up in the clock tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "server/clock.hpp"

namespace hollimar::clock {
namespace {

TEST(DayNumber, CountsDaysOfTheCommonEra) {
  EXPECT_EQ(day_number(1, 1, 1), 1);
  EXPECT_EQ(day_number(1, 1, 2), 2);
  EXPECT_EQ(day_number(1970, 1, 1), 719163);
  EXPECT_EQ(day_number(2000, 3, 1) - day_number(2000, 2, 28), 2);  // leap year
  EXPECT_EQ(day_number(1900, 3, 1) - day_number(1900, 2, 28), 1);  // not a leap year
  // Round trip from number to date and back; 59 and 60 are 28 February and 1 March of year 1,
  // which has no leap day.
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
  // Local midnight is 30 minutes after t in UTC, and comes one hour sooner at this offset.
  EXPECT_EQ(east.start_of_local_day(east.today()), t + 1800 - 3600);
}

TEST(ManualClock, AdvancesBothClocks) {
  ManualClock c(1000);
  const Instant before = c.now();
  c.advance(std::chrono::milliseconds(2500));
  EXPECT_EQ(c.now() - before, std::chrono::milliseconds(2500));
  // 1000 s plus 2.5 s reads as 1002: the fraction is dropped, not rounded.
  EXPECT_EQ(c.unix_seconds(), 1002);
  EXPECT_EQ(whole_seconds_between(before, c.now()), 2u);
  // Reversed arguments give zero instead of wrapping the unsigned result.
  EXPECT_EQ(whole_seconds_between(c.now(), before), 0u);
}

TEST(SystemClock, LocalDayUsesTheHostZone) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  const Clock& c = system_clock();
  // 2024-03-10 23:30 UTC is 00:30 on the 11th in Berlin.
  EXPECT_EQ(c.local_day(1710113400), day_number(2024, 3, 11));
  EXPECT_EQ(c.local_time(1710113400).weekday, 1);
  // Midnight of 2024-03-11 in Berlin is 23:00 UTC on the 10th.
  EXPECT_EQ(c.start_of_local_day(day_number(2024, 3, 11)), 1710111600);
}

}  // namespace
}  // namespace hollimar::clock
