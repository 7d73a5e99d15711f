#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace hollimar::clock {
namespace {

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

TEST(SystemClock, WallClockIsPastTheBuildYear) {
  EXPECT_GT(system_clock().unix_seconds(), 1'600'000'000);
  EXPECT_EQ(shared_system_clock().get(), &system_clock());
}

}  // namespace
}  // namespace hollimar::clock
