// The limiter of repeated records: windows on a test clock, counts that come without a further
// record, each record counted once while windows close under it, and limited targets.
#include "base/log_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "tests/support/log_capture.hpp"

namespace hollimar::log {
namespace {

using namespace std::chrono_literals;

// A kind that keeps the counts it is told.
class CountedKind final : public LimitedKind {
 public:
  explicit CountedKind(Limiter& limiter) : LimitedKind(limiter) {}
  std::vector<std::uint64_t> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The next `n` reports are refused, as a log writer that is behind refuses a line.
  void refuse(int n) {
    std::lock_guard lock(mutex_);
    refusals_ = n;
  }

 private:
  bool report(std::uint64_t left_out, bool at_end) override {
    std::lock_guard lock(mutex_);
    if (refusals_ > 0 && !at_end) {
      --refusals_;
      return false;
    }
    reports_.push_back(left_out);
    return true;
  }
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> reports_;
  int refusals_ = 0;
};

std::uint64_t admitted(LimitedKind& kind, std::uint64_t records) {
  std::uint64_t passed = 0;
  for (std::uint64_t i = 0; i < records; ++i) passed += kind.admit() ? 1 : 0;
  return passed;
}

// One second after another on a test clock: its records, what passes, and the count written
// when its window closes (0: none).
struct Second {
  std::uint64_t records;
  std::uint64_t passed;
  std::uint64_t counted;
};

TEST(LimiterTest, EachSecondLetsTenThroughAndCountsTheRestWhenItEnds) {
  const std::vector<Second> seconds{
      {1000, 10, 990},  // a flood
      {11, 10, 1},      // the next window opens as the last one closes
      {10, 10, 0},      // at the limit: nothing to count
      {0, 0, 0},        // quiet: the kind is forgotten
      {3, 3, 0},        // its next record opens a window again
      {0, 0, 0},       {25, 10, 15},
  };
  auto clock = std::make_shared<clock::ManualClock>();
  Limiter limiter({}, clock);
  auto& kind = limiter.add<CountedKind>();
  std::vector<std::uint64_t> want;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(admitted(kind, seconds[i].records), seconds[i].passed);
    clock->advance(999ms);
    limiter.close_due();
    EXPECT_EQ(kind.reports(), want) << "closed before its second was over";
    clock->advance(1ms);
    limiter.close_due();
    if (seconds[i].counted != 0) want.push_back(seconds[i].counted);
    EXPECT_EQ(kind.reports(), want);
  }
}

TEST(LimiterTest, KindsAreCountedApartAndClosingAllWritesWhatIsHeld) {
  auto clock = std::make_shared<clock::ManualClock>();
  Limiter limiter({}, clock);
  auto& flood = limiter.add<CountedKind>();
  auto& rare = limiter.add<CountedKind>();
  EXPECT_EQ(admitted(flood, 500), 10u);
  EXPECT_EQ(admitted(rare, 2), 2u);
  clock->advance(300ms);
  limiter.close_all();  // as the program ends, before the second is over
  EXPECT_EQ(flood.reports(), std::vector<std::uint64_t>{490});
  EXPECT_TRUE(rare.reports().empty());
  EXPECT_TRUE(flood.admit()) << "closed for good: the next record opens a new window";
}

// A count line the log writer did not take (it was behind) is told with the kind's next count,
// also when the kind has fallen quiet meanwhile, and at the end at the latest.
TEST(LimiterTest, ACountTheWriterRefusedIsToldLaterEvenWhenTheKindFellQuiet) {
  auto clock = std::make_shared<clock::ManualClock>();
  Limiter limiter({}, clock);
  auto& kind = limiter.add<CountedKind>();
  kind.refuse(2);
  EXPECT_EQ(admitted(kind, 30), 10u);
  clock->advance(1000ms);
  limiter.close_due();  // refused: the window goes on, holding the count
  clock->advance(1000ms);
  limiter.close_due();  // quiet now, and refused again: a window is kept open for the count
  EXPECT_TRUE(kind.reports().empty());
  clock->advance(1000ms);
  limiter.close_due();
  EXPECT_EQ(kind.reports(), std::vector<std::uint64_t>{20});

  auto& other = limiter.add<CountedKind>();
  other.refuse(1);
  EXPECT_EQ(admitted(other, 15), 10u);
  clock->advance(1000ms);
  limiter.close_due();
  limiter.close_all();  // as the program ends: the count that came back is written
  EXPECT_EQ(other.reports(), std::vector<std::uint64_t>{5});
}

// The process's limiter closes its windows on a thread of its own: the count comes though no
// record of the kind follows. A short window keeps the test short.
TEST(LimiterTest, TheThreadWritesTheCountWithoutAFurtherRecord) {
  Limiter limiter({.per_window = 10, .window = 50ms});
  auto& kind = limiter.add<CountedKind>();
  EXPECT_EQ(admitted(kind, 25), 10u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (kind.reports().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(kind.reports(), std::vector<std::uint64_t>{15});
}

// Records from several threads while the limiter's thread closes window after window under
// them: each is let through or counted, exactly once.
TEST(LimiterTest, RecordsRacingTheClosingWindowsAreEachCountedOnce) {
  constexpr std::size_t WINDOWS = 20;
  Limiter limiter({.per_window = 10, .window = 2ms});
  auto& kind = limiter.add<CountedKind>();
  std::atomic<std::uint64_t> records{0};
  std::atomic<std::uint64_t> passed{0};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        while (kind.reports().size() < WINDOWS && std::chrono::steady_clock::now() < deadline) {
          passed += admitted(kind, 1000);
          records += 1000;
        }
      });
    }
  }
  limiter.close_all();
  const auto reports = kind.reports();
  ASSERT_GE(reports.size(), WINDOWS);
  std::uint64_t counted = 0;
  for (const std::uint64_t n : reports) counted += n;
  EXPECT_EQ(passed + counted, records.load());
}

// ---- Limited targets.

TEST(LimitedTargetTest, EachMessageHasItsOwnCountWrittenAsARecordOfItsTargetAndLevel) {
  testsupport::LogCapture logs(*parse_filter("info"));
  auto clock = std::make_shared<clock::ManualClock>();
  Limiter limiter({}, clock);
  const Target limited("test::limited", limiter);
  for (int i = 0; i < 12'355; ++i) limited.warn("flood", {{"i", i}});
  for (int i = 0; i < 3; ++i) limited.info("rare");
  // Records below the filter use up nothing.
  for (int i = 0; i < 50; ++i) limited.debug("filtered");
  for (int i = 0; i < 10; ++i) limited.info("filtered");
  // The same name without a limiter is never limited.
  for (int i = 0; i < 15; ++i) Target("test::limited").info("flood");

  EXPECT_EQ(logs.count({" WARN test::limited: flood i="}), 10u);
  EXPECT_EQ(logs.count({"test::limited: rare"}), 3u);
  EXPECT_EQ(logs.count({" INFO test::limited: filtered"}), 10u);
  EXPECT_EQ(logs.count({" INFO test::limited: flood"}), 15u);

  clock->advance(1s);
  limiter.close_due();
  const auto counts = logs.find({"more in the last second"});
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_TRUE(counts[0].ends_with(" WARN test::limited: flood: 12,345 more in the last second\n"))
      << counts[0];
}

// A message that varies is limited by the kind named apart from it, and a record that costs to
// build is asked for first: each kind its own window, whatever its records say.
TEST(LimitedTargetTest, AKindNamedApartFromItsMessagesHasOneWindow) {
  testsupport::LogCapture logs(*parse_filter("info"));
  auto clock = std::make_shared<clock::ManualClock>();
  Limiter limiter({}, clock);
  const Target limited("test::kinds", limiter);
  for (int i = 0; i < 25; ++i) {
    limited.log_as("login rejected", Level::warn, "login rejected: reason " + std::to_string(i));
  }
  std::uint64_t built = 0;
  for (int i = 0; i < 30; ++i) {
    if (!limited.admit(Level::info, "costly")) continue;
    ++built;
    limited.write(Level::info, "costly", {{"i", i}});
  }
  // A task's failure is of the kind its `what` names, whatever its causes say.
  for (int i = 0; i < 12; ++i) {
    limited.failure(Level::warn, "relay failed",
                    std::make_exception_ptr(std::runtime_error("cause " + std::to_string(i))));
  }
  EXPECT_FALSE(limited.admit(Level::debug, "filtered")) << "below the filter: never admitted";

  EXPECT_EQ(logs.count({"login rejected: reason "}), 10u);
  EXPECT_EQ(built, 10u);
  EXPECT_EQ(logs.count({"test::kinds: costly i="}), 10u);
  EXPECT_EQ(logs.count({"relay failed: cause "}), 10u);
  clock->advance(1s);
  limiter.close_due();
  EXPECT_EQ(logs.count({" WARN test::kinds: login rejected: 15 more in the last second"}), 1u);
  EXPECT_EQ(logs.count({" INFO test::kinds: costly: 20 more in the last second"}), 1u);
  EXPECT_EQ(logs.count({" WARN test::kinds: relay failed: 2 more in the last second"}), 1u);
}

// A plain target's limited twin shares its name and the process's limiter; the plain target
// stays unlimited, and a limited target is its own twin.
TEST(LimitedTargetTest, APlainTargetsTwinIsLimitedByTheProcesssLimiter) {
  testsupport::LogCapture logs(*parse_filter("info"));
  const Target plain("test::twin");
  for (int i = 0; i < 15; ++i) plain.limited().info("peer record");
  for (int i = 0; i < 15; ++i) plain.info("game record");
  Limiter::process().close_all();
  EXPECT_EQ(logs.count({" INFO test::twin: peer record\n"}), 10u);
  EXPECT_EQ(logs.count({" INFO test::twin: peer record: 5 more in the last second"}), 1u);
  EXPECT_EQ(logs.count({" INFO test::twin: game record"}), 15u);
  EXPECT_EQ(&plain.limited().limited(), &plain.limited());
}

TEST(LimitedTargetTest, CountsAreWrittenWithTheirDigitsGrouped) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {1, "1"},
      {999, "999"},
      {1000, "1,000"},
      {100'000, "100,000"},
      {1'234'567, "1,234,567"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(grouped(count), text) << count;
  EXPECT_EQ(left_out_text("malformed connect request", 12'345),
            "malformed connect request: 12,345 more in the last second");
}

}  // namespace
}  // namespace hollimar::log
