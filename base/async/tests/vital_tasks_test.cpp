// The vital tasks of an owner: a failure is logged under its task's name as it happens, wakes
// the owner's wait and is kept (the first one only) for the owner to hear again; a task aborted
// at the end of its time limit is no failure.
#include "base/async/vital_tasks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/primitives.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/runtime.hpp"

namespace hollimar::async {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testsupport::DEADLINE;
using testsupport::TestRuntime;

// Waits until released; a release with `true` makes it fail with `what`. An abort unwinds it.
asio::awaitable<void> parked(OneShotReceiver<bool> release, std::string what) {
  const std::optional<bool> fail = co_await release.recv();
  if (fail.value_or(false)) throw std::runtime_error(what);
}

// Waits for a stop that never comes; counts its unwinding once an abort ends it.
asio::awaitable<void> parked_until_aborted(StopToken never, std::atomic<int>& unwound) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{unwound};
  co_await never.wait();
}

const log::Target& test_log() {
  static const log::Target target("hollimar_test");
  return target;
}

TEST(VitalTasksTest, TheFirstFailureIsLoggedUnderItsNameWakesTheOwnerAndIsKept) {
  testsupport::LogCapture logs;
  TestRuntime runtime;
  const Executor ex = runtime.context().get_executor();
  VitalTasks tasks(ex, test_log());
  auto [engine_tx, engine_rx] = oneshot<bool>(ex);
  auto [web_tx, web_rx] = oneshot<bool>(ex);
  std::string broke = "the wheel broke";
  std::string burnt = "the lamp burnt out";
  tasks.spawn("the mill", ex, parked(std::move(engine_rx), std::move(broke)));
  tasks.spawn("the lighthouse", ex, parked(std::move(web_rx), std::move(burnt)));

  StopToken failed = tasks.failed();
  auto woken = asio::co_spawn(ex, failed.wait(), asio::use_future);
  EXPECT_EQ(woken.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(tasks.failure(), nullptr);

  web_tx.send(true);
  ASSERT_EQ(woken.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_THAT(error::chain(tasks.failure()),
              ElementsAre("the lighthouse failed", "the lamp burnt out"));
  EXPECT_EQ(logs.count({"ERROR", "hollimar_test", "the lighthouse failed: the lamp burnt out"}),
            1u);

  // A later failure is logged, but the first one stays the owner's.
  engine_tx.send(true);
  runtime.block_on(tasks.join());
  EXPECT_EQ(logs.count({"ERROR", "hollimar_test", "the mill failed: the wheel broke"}), 1u);
  EXPECT_THAT(error::chain(tasks.failure()),
              ElementsAre("the lighthouse failed", "the lamp burnt out"));
}

TEST(VitalTasksTest, ATaskAbortedAtItsLimitIsNoFailureAndTheOthersAreStillWaitedFor) {
  testsupport::LogCapture logs;
  TestRuntime runtime;
  const Executor ex = runtime.context().get_executor();
  VitalTasks tasks(ex, test_log());
  StopSource never(ex);
  std::atomic<int> unwound{0};
  auto [last_tx, last_rx] = oneshot<bool>(ex);
  std::string done = "done";
  StopToken first = never.token();
  StopToken other = never.token();
  tasks.spawn("the stuck one", ex, parked_until_aborted(std::move(first), unwound));
  tasks.spawn("the last one", ex, parked(std::move(last_rx), std::move(done)));
  tasks.spawn("the other stuck one", ex, parked_until_aborted(std::move(other), unwound));
  last_tx.send(false);

  // The join goes on past the first abort: the other stuck one is aborted at its own limit and
  // waited for until it has unwound too.
  runtime.block_on(tasks.join_each_for(20ms));
  EXPECT_EQ(unwound.load(), 2);
  EXPECT_EQ(tasks.failure(), nullptr);
  EXPECT_FALSE(tasks.failed().stop_requested());
  EXPECT_FALSE(logs.has({"ERROR"}));
}

}  // namespace
}  // namespace hollimar::async
