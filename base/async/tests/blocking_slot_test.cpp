// The blocking slot: a value filled before or during the wait is taken, a wait with nothing
// filled ends at its limit, a later value replaces one not taken, and a value outlives the
// thread that filled it.
#include "base/async/blocking_slot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/runtime.hpp"

namespace hollimar::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::DEADLINE;

TEST(BlockingSlotTest, AValueFilledBeforeOrDuringTheWaitIsTakenOnce) {
  struct Row {
    const char* name;
    bool fill_first;  // else another thread fills it while the wait is on
  };
  for (const Row& row : {Row{"before", true}, Row{"during", false}}) {
    SCOPED_TRACE(row.name);
    BlockingSlot<std::string> slot;
    std::jthread filler;
    if (row.fill_first) {
      slot.fill("value");
    } else {
      filler = std::jthread([&] {
        std::this_thread::sleep_for(50ms);
        slot.fill("value");
      });
    }
    EXPECT_EQ(slot.take_for(DEADLINE), "value");
    // Taken: the next wait finds nothing.
    EXPECT_EQ(slot.take(), std::nullopt);
  }
}

TEST(BlockingSlotTest, AWaitWithNothingFilledEndsAtItsLimit) {
  BlockingSlot<int> slot;
  const auto start = Clock::now();
  EXPECT_EQ(slot.take_for(100ms), std::nullopt);
  EXPECT_GE(Clock::now() - start, 100ms);
  // A value cleared before the wait is not waited for either.
  slot.fill(1);
  slot.clear();
  EXPECT_EQ(slot.take_for(10ms), std::nullopt);
}

TEST(BlockingSlotTest, ALaterValueReplacesOneNotTaken) {
  BlockingSlot<int> slot;
  slot.fill(1);
  slot.fill(2);
  EXPECT_EQ(slot.take(), 2);
  EXPECT_EQ(slot.take(), std::nullopt);
}

TEST(BlockingSlotTest, AValueOutlivesTheThreadThatFilledIt) {
  // The filler fills, lets go of its share and ends before the wait starts.
  auto slot = std::make_shared<BlockingSlot<int>>();
  std::thread([filler = slot]() mutable {
    filler->fill(7);
    filler.reset();
  }).join();
  ASSERT_EQ(slot.use_count(), 1);
  EXPECT_EQ(slot->take_for(DEADLINE), 7);

  // A filler that goes without filling leaves the wait to its limit, not hanging.
  std::thread([filler = slot]() mutable { filler.reset(); }).join();
  EXPECT_EQ(slot->take_for(50ms), std::nullopt);
}

}  // namespace
}  // namespace hollimar::async
