#include "base/async/deadlines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace hollimar::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Expiry {
  std::size_t which;
  Clock::duration after;  // since the test's start
};

// Each deadline expires once, when its instant has passed, the earliest first; a cleared one
// never expires, one moved later expires at its new instant, and the owner may set a deadline
// again from its expiry.
TEST(DeadlinesTest, EachExpiresOnceAtItsInstantUnlessClearedOrMoved) {
  asio::io_context io;
  const auto start = Clock::now();
  std::vector<Expiry> expired;
  Deadlines<4>* self = nullptr;
  bool set_again = false;
  Deadlines<4> deadlines(io.get_executor(), [&](std::size_t which) {
    expired.push_back({which, Clock::now() - start});
    if (which == 1 && !set_again) {
      set_again = true;
      self->set(1, start + 80ms);
    }
  });
  self = &deadlines;
  deadlines.set(0, start + 60ms);
  deadlines.set(1, start + 20ms);
  deadlines.set(2, start + 30ms);
  deadlines.clear(2);
  deadlines.set(3, start + 10ms);
  deadlines.set(3, start + 40ms);  // moved later: the timer stays at 10 ms and looks again
  EXPECT_TRUE(deadlines.is_set(0));
  EXPECT_FALSE(deadlines.is_set(2));
  // Until the fourth expiry (a loaded machine may take long past 80 ms), then a while longer
  // for any that should not come.
  for (const auto until = start + 10s; expired.size() < 4 && Clock::now() < until;)
    io.run_one_for(100ms);
  io.run_for(100ms);

  ASSERT_EQ(expired.size(), 4u);
  const std::vector<std::size_t> order{expired[0].which, expired[1].which, expired[2].which,
                                       expired[3].which};
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 0, 1}));
  const std::vector<Clock::duration> at{20ms, 40ms, 60ms, 80ms};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_GE(expired[i].after, at[i]) << i;
  EXPECT_FALSE(deadlines.is_set(0));
}

// A timer that fires late (a busy machine) finds several deadlines passed at once: they still
// expire in the order of their instants, not of their numbers.
TEST(DeadlinesTest, SeveralPassedAtOnceExpireEarliestFirst) {
  asio::io_context io;
  std::vector<std::size_t> order;
  Deadlines<4> deadlines(io.get_executor(), [&](std::size_t which) { order.push_back(which); });
  const auto start = Clock::now();
  deadlines.set(0, start + 30ms);
  deadlines.set(3, start + 10ms);
  deadlines.set(1, start + 20ms);
  // Nothing runs the timer until all three have passed.
  std::this_thread::sleep_until(start + 50ms);
  for (const auto until = Clock::now() + 10s; order.size() < 3 && Clock::now() < until;)
    io.run_one_for(100ms);
  EXPECT_EQ(order, (std::vector<std::size_t>{3, 1, 0}));
}

TEST(DeadlinesTest, NothingExpiresAfterTheEnd) {
  asio::io_context io;
  int expired = 0;
  {
    Deadlines<1> deadlines(io.get_executor(), [&](std::size_t) { ++expired; });
    deadlines.set_after(0, 10ms);
    deadlines.end();
    io.run_for(50ms);
    EXPECT_EQ(expired, 0);
    deadlines.set_after(0, 10ms);
  }
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(expired, 0);
}

}  // namespace
}  // namespace hollimar::async
