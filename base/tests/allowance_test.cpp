#include "base/allowance.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hollimar::rate
