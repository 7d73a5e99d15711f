// The task group: its join waits for every task and rethrows the first failure, its cancel
// aborts them (an abort is no failure), its bounded join cancels what outlives the limit, a
// failure handler hears every failure, and tasks that end at once or are dropped unrun still
// count as ended.
#include "base/async/task_group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/primitives.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/runtime.hpp"

namespace hollimar::async {
namespace {

using namespace std::chrono_literals;
using testsupport::DEADLINE;
using testsupport::TestRuntime;

// What a parked body tells its test once it has unwound: whether a cancellation ended it.
struct Unwound {
  std::promise<bool> cancelled;
};

// Waits until released, or until aborted; a release with `true` makes it fail with `what`.
asio::awaitable<void> parked(OneShotReceiver<bool> release, std::string what,
                             std::shared_ptr<Unwound> unwound) {
  bool cancelled = false;
  std::optional<bool> fail;
  try {
    fail = co_await release.recv();
  } catch (const boost::system::system_error& e) {
    cancelled = e.code() == asio::error::operation_aborted;
  }
  unwound->cancelled.set_value(cancelled);
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (fail && *fail) throw std::runtime_error(what);
}

asio::awaitable<void> fails_at_once(std::string what) {
  throw std::runtime_error(what);
  co_return;
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TEST(TaskGroupTest, JoinWaitsForEveryTaskAndRethrowsTheFirstFailure) {
  TestRuntime runtime;
  const Executor ex = runtime.context().get_executor();
  TaskGroup group;
  std::string first = "first";
  group.spawn(ex, fails_at_once(std::move(first)));
  ASSERT_TRUE(testsupport::eventually([&] { return group.running() == 0; }));

  auto [second_tx, second_rx] = oneshot<bool>(ex);
  auto [third_tx, third_rx] = oneshot<bool>(ex);
  auto second = std::make_shared<Unwound>();
  auto third = std::make_shared<Unwound>();
  std::string second_what = "second";
  std::string third_what = "third";
  group.spawn(ex, parked(std::move(second_rx), std::move(second_what), second));
  group.spawn(ex, parked(std::move(third_rx), std::move(third_what), third));
  EXPECT_EQ(group.running(), 2u);

  auto joined = asio::co_spawn(ex, group.join(), asio::use_future);
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);
  second_tx.send(true);
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);  // the third still runs
  third_tx.send(false);
  ASSERT_EQ(joined.wait_for(DEADLINE), std::future_status::ready);
  try {
    joined.get();
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(group.running(), 0u);
  // Reported once: a second join has nothing to tell.
  EXPECT_NO_THROW(runtime.block_on(group.join()));
}

// Tasks parked on the kit's primitives and on Asio's waits are all cancelled where they wait;
// their cancellation is no failure, and a task started after the cancel never runs.
TEST(TaskGroupTest, CancelAbortsEveryTaskAndAnAbortIsNoFailure) {
  TestRuntime runtime;
  const Executor ex = runtime.context().get_executor();
  TaskGroup group;
  auto [tx, rx] = oneshot<bool>(ex);
  auto on_oneshot = std::make_shared<Unwound>();
  std::string what = "never";
  group.spawn(ex, parked(std::move(rx), std::move(what), on_oneshot));
  auto on_timer = std::make_shared<std::promise<bool>>();
  auto timer_body = [](std::shared_ptr<std::promise<bool>> cancelled) -> asio::awaitable<void> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    try {
      co_await forever.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      cancelled->set_value(true);
      throw;
    }
  };
  group.spawn(ex, timer_body(on_timer));
  std::atomic<bool> late_ran{false};
  auto late_body = [](std::atomic<bool>& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  EXPECT_FALSE(runtime.block_on(group.wait_for(30ms)));

  group.cancel();
  group.spawn(ex, late_body(late_ran));
  EXPECT_NO_THROW(runtime.block_on(group.join()));
  EXPECT_EQ(group.running(), 0u);
  auto oneshot_cancelled = on_oneshot->cancelled.get_future();
  ASSERT_EQ(oneshot_cancelled.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(oneshot_cancelled.get());
  auto timer_cancelled = on_timer->get_future();
  ASSERT_EQ(timer_cancelled.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(timer_cancelled.get());
  EXPECT_FALSE(late_ran);
}

// The bounded join: in time it cancels nothing; past the limit it cancels what is left, waits
// for it to unwind, and still reports a failure met while unwinding (a cleanup that failed is
// no abort).
TEST(TaskGroupTest, JoinForCancelsWhatOutlivesTheLimit) {
  TestRuntime runtime;
  const Executor ex = runtime.context().get_executor();
  {
    TaskGroup quick;
    auto body = [](Executor on) -> asio::awaitable<void> {
      asio::steady_timer moment(on, 10ms);
      co_await moment.async_wait(asio::use_awaitable);
    };
    quick.spawn(ex, body(ex));
    EXPECT_TRUE(runtime.block_on(quick.join_for(DEADLINE)));
  }
  {
    TaskGroup stuck;
    auto [tx, rx] = oneshot<bool>(ex);
    auto unwound = std::make_shared<Unwound>();
    std::string what = "never";
    stuck.spawn(ex, parked(std::move(rx), std::move(what), unwound));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(runtime.block_on(stuck.join_for(50ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(stuck.running(), 0u);
    EXPECT_TRUE(unwound->cancelled.get_future().get());
  }
  {
    TaskGroup failing_cleanup;
    auto body = [](StopToken never) -> asio::awaitable<void> {
      try {
        co_await never.wait();
      } catch (const boost::system::system_error&) {
        throw std::runtime_error("cleanup failed");
      }
    };
    StopSource source(ex);
    StopToken token = source.token();
    failing_cleanup.spawn(ex, body(std::move(token)));
    try {
      runtime.block_on(failing_cleanup.join_for(20ms));
      ADD_FAILURE() << "the cleanup's failure was swallowed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "cleanup failed");
    }
  }
}

TEST(TaskGroupTest, AFailureHandlerHearsEveryFailureAndJoinRethrowsNone) {
  TestRuntime runtime;
  const Executor ex = runtime.context().get_executor();
  std::mutex mutex;
  std::vector<std::string> heard;
  TaskGroup group([&](std::exception_ptr failure) {
    std::lock_guard lock(mutex);
    heard.push_back(failure_text(failure));
  });
  std::string one = "one";
  std::string two = "two";
  group.spawn(ex, fails_at_once(std::move(one)));
  group.spawn(ex, fails_at_once(std::move(two)));
  auto [tx, rx] = oneshot<bool>(ex);
  auto unwound = std::make_shared<Unwound>();
  std::string what = "never";
  group.spawn(ex, parked(std::move(rx), std::move(what), unwound));
  EXPECT_TRUE(testsupport::eventually([&] { return group.running() == 1; }));
  group.cancel();  // the abort is not heard as a failure
  EXPECT_NO_THROW(runtime.block_on(group.join()));
  std::lock_guard lock(mutex);
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::string>{"one", "two"}));
}

// Tasks started from several threads at once, on the shared context itself (so a task may end
// on another worker while its start is still returning), are each counted once: the join
// neither hangs nor returns early.
TEST(TaskGroupTest, TasksStartedFromSeveralThreadsAreEachCountedOnce) {
  TestRuntime runtime;
  const Executor ex = runtime.context().get_executor();
  TaskGroup group;
  std::atomic<int> finished{0};
  auto body = [](std::atomic<int>& count) -> asio::awaitable<void> {
    ++count;
    co_return;
  };
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) group.spawn_on_serial(ex, body(finished));
    });
  }
  for (auto& starter : starters) starter.join();
  runtime.block_on(group.join());
  EXPECT_EQ(finished, 800);
  EXPECT_EQ(group.running(), 0u);
}

// A group dropped by its owner aborts its tasks; a group that outlives its runtime finds the
// tasks the runtime dropped unrun ended.
TEST(TaskGroupTest, TasksEndWithTheirOwnerOrWithTheRuntime) {
  {
    TestRuntime runtime;
    const Executor ex = runtime.context().get_executor();
    auto [tx, rx] = oneshot<bool>(ex);
    auto unwound = std::make_shared<Unwound>();
    std::future<bool> cancelled = unwound->cancelled.get_future();
    {
      TaskGroup dropped;
      std::string what = "never";
      dropped.spawn(ex, parked(std::move(rx), std::move(what), unwound));
    }
    ASSERT_EQ(cancelled.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_TRUE(cancelled.get());
  }

  testsupport::LogCapture quiet;  // the runtime's end warns of what it drops
  TaskGroup outliving;
  std::optional<StopSource> never;
  {
    auto runtime = std::make_unique<Runtime>(2, std::chrono::milliseconds(50));
    const Executor ex = runtime->context().get_executor();
    never.emplace(ex);
    // Parked until its runtime drops it: the group is neither dropped nor cancelled.
    auto body = [](StopToken stop) -> asio::awaitable<void> { co_await stop.wait(); };
    StopToken token = never->token();
    outliving.spawn(ex, body(std::move(token)));
    EXPECT_EQ(outliving.running(), 1u);
    EXPECT_TRUE(testsupport::ends_in_time(std::move(runtime)));
  }
  EXPECT_EQ(outliving.running(), 0u);
}

}  // namespace
}  // namespace hollimar::async
