#include "base/rate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace hollimar::rate {
namespace {

using std::chrono::milliseconds;

constexpr clock::Instant T0 = clock::Instant{} + std::chrono::hours(1);

// Takes one unit at a time at `now` until one is refused; how many were taken.
int take_all(Allowance& a, clock::Instant now, const Rate& rate) {
  int taken = 0;
  while (a.take(now, rate) && taken < 1'000'000) ++taken;
  return taken;
}

TEST(Allowance, GivesItsBurstAtOnceThenItsRate) {
  const Rate rate{10, 4};  // ten a second, four at once
  Allowance a;
  EXPECT_TRUE(a.whole(T0));
  EXPECT_EQ(take_all(a, T0, rate), 4);
  EXPECT_FALSE(a.whole(T0));
  EXPECT_FALSE(a.holds(T0, rate));
  // One more every 100 ms, none before.
  EXPECT_FALSE(a.take(T0 + milliseconds(99), rate));
  EXPECT_TRUE(a.take(T0 + milliseconds(100), rate));
  EXPECT_EQ(take_all(a, T0 + milliseconds(1000), rate), 4);  // caught up, but no more than 4
  EXPECT_TRUE(a.whole(T0 + milliseconds(1400)));
}

TEST(Allowance, WeighsUnitsAndTakesNothingWhenARequestDoesNotFit) {
  const Rate bytes{1000, 500};  // 1,000 bytes a second, 500 at once
  Allowance a;
  EXPECT_FALSE(a.holds(T0, bytes, 501));
  EXPECT_FALSE(a.take(T0, bytes, 501));
  EXPECT_TRUE(a.whole(T0));  // the refusal took nothing
  EXPECT_TRUE(a.take(T0, bytes, 300));
  EXPECT_TRUE(a.holds(T0, bytes, 200));
  EXPECT_FALSE(a.take(T0, bytes, 201));
  EXPECT_TRUE(a.take(T0 + milliseconds(1), bytes, 201));
}

TEST(Allowance, ASpendPastItsDepthIsWonBackAtTheRate) {
  const Rate rate{100, 10};
  Allowance a;
  a.spend(T0, rate, 50);  // half a second's worth, five times the burst
  // One unit fits again once no more than the burst less that unit is owed.
  EXPECT_FALSE(a.holds(T0 + milliseconds(409), rate));
  EXPECT_TRUE(a.holds(T0 + milliseconds(410), rate));
  EXPECT_EQ(a.whole_at(), T0 + milliseconds(500));
}

TEST(Allowance, ASpendWithABoundOwesNoMoreThanItsBound) {
  const Rate rate{100, 10};
  Allowance a;
  a.spend(T0, rate, 50, 20);  // would owe half a second; owes 20 units, 200 ms
  EXPECT_EQ(a.whole_at(), T0 + milliseconds(200));
  a.spend(T0, rate, 5, 100);  // within the bound: as a plain spend
  EXPECT_EQ(a.whole_at(), T0 + milliseconds(250));
  // A debt past the bound from plain spends is brought back to it.
  a.spend(T0, rate, 100);
  a.spend(T0, rate, 1, 20);
  EXPECT_EQ(a.whole_at(), T0 + milliseconds(200));
}

// Costs to the nanosecond below, also where units times a second's nanoseconds pass 64 bits, and
// at the log budgets' figures (bytes, 1 to 4 KiB a second) to the byte.
TEST(Rate, CostsAreExactToTheNanosecondBelow) {
  struct Case {
    std::uint64_t per_second;
    std::uint64_t units;
    std::int64_t nanoseconds;
  };
  const std::vector<Case> cases{
      {1, 1, 1'000'000'000},
      {7, 5, 714'285'714},
      {1024, 1, 976'562},
      {3 * 1024, 1, 325'520},
      {3 * 1024, 32 * 1024, 10'666'666'666},
      {4 * 1024, 56 * 1024, 14'000'000'000},
      {1000, 20'000'000'000, 20'000'000'000'000'000},
      {3, 20'000'000'000, 6'666'666'666'666'666'666},
      {1, 9'000'000'000, 9'000'000'000'000'000'000},
  };
  for (const Case& c : cases) {
    const Rate rate{c.per_second, 1};
    EXPECT_EQ(rate.cost(c.units).count(), c.nanoseconds)
        << c.units << " units at " << c.per_second << " a second";
  }
  // A byte's time after a whole burst is spent lets one byte in, and a nanosecond less none.
  const Rate rider{3 * 1024, 32 * 1024};
  Allowance a;
  a.spend(T0, rider, 32 * 1024);
  EXPECT_FALSE(a.holds(T0 + std::chrono::nanoseconds(325'519), rider));
  EXPECT_TRUE(a.holds(T0 + std::chrono::nanoseconds(325'520), rider));
}

}  // namespace
}  // namespace hollimar::rate
