#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/async/on_pool.hpp"
#include "base/async/one_by_one.hpp"
#include "base/async/primitives.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/runtime.hpp"

namespace hollimar::async {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

using testsupport::run_alone;

asio::awaitable<void> sleep(Executor ex, std::chrono::milliseconds d) {
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::use_awaitable);
}

// --- Notify ---------------------------------------------------------------------------------

TEST(NotifyTest, StoresOnePermitOnly) {
  asio::io_context io;
  Notify n(io.get_executor());
  EXPECT_FALSE(n.try_take());
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());
}

TEST(NotifyTest, WakesWaiterFromAnotherThread) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    Notify n(ex);
    std::thread t([&] {
      std::this_thread::sleep_for(5ms);
      n.notify_one();
    });
    co_await n.notified();
    t.join();
    EXPECT_FALSE(n.try_take());
  });
}

TEST(NotifyTest, CancelledWaitLeavesLaterPermitInPlace) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    Notify n(ex);
    // The timer wins; the notify wait is cancelled while parked.
    auto r = co_await (n.notified() || sleep(ex, 1ms));
    EXPECT_EQ(r.index(), 1u);
    n.notify_one();
    EXPECT_TRUE(n.try_take());
  });
}

// --- Watch ----------------------------------------------------------------------------------

TEST(WatchTest, ChangedSeesNewValueOnceAndEndsWithSender) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = watch<int>(ex, 0);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(tx.send(5));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_FALSE(rx.has_changed());

    auto late = tx.subscribe();  // has seen 5 already
    EXPECT_FALSE(late.has_changed());
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.sender_gone());
    EXPECT_FALSE(co_await rx.changed());
    co_await late.wait_changed_or_closed();  // closes instead of hanging
  });
}

TEST(WatchTest, ReadinessWaitMarksNothingSeen) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = watch<bool>(ex, false);
    std::thread t([&tx = tx] {
      std::this_thread::sleep_for(5ms);
      tx.send(true);
    });
    co_await rx.wait_changed_or_closed();
    t.join();
    EXPECT_TRUE(rx.has_changed());
    EXPECT_TRUE(rx.borrow_and_update());
    EXPECT_FALSE(rx.has_changed());
  });
}

TEST(WatchTest, EveryReceiverIsWoken) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = watch<int>(ex, 0);
    WatchReceiver<int> copy = rx;
    int woken = 0;
    auto waiter = [&woken](WatchReceiver<int>& r) -> asio::awaitable<void> {
      if (co_await r.changed()) ++woken;
    };
    auto sender = [&tx = tx, ex]() -> asio::awaitable<void> {
      co_await sleep(ex, 2ms);
      tx.send(1);
    };
    co_await (waiter(rx) && waiter(copy) && sender());
    EXPECT_EQ(woken, 2);
  });
}

// --- Broadcast ------------------------------------------------------------------------------

TEST(BroadcastTest, EveryReceiverGetsEveryValueInOrder) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, first] = broadcast<std::string>(ex, 8);
    auto second = tx.subscribe();
    EXPECT_EQ(tx.send("a"), 2u);
    EXPECT_EQ(tx.send("b"), 2u);
    for (auto* rx : {&first, &second}) {
      EXPECT_EQ(co_await rx->recv(), "a");
      EXPECT_EQ(co_await rx->recv(), "b");
      EXPECT_EQ(rx->try_recv().error().kind, RecvError::Kind::empty);
    }
  });
}

TEST(BroadcastTest, SlowReceiverLosesOldestAndLearnsHowMany) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = broadcast<int>(ex, 4);
    for (int i = 0; i < 10; ++i) tx.send(i);
    auto lag = co_await rx.recv();
    EXPECT_EQ(lag, std::unexpected(RecvError{RecvError::Kind::lagged, 6}));
    for (int i = 6; i < 10; ++i) EXPECT_EQ(co_await rx.recv(), i);
    EXPECT_EQ(rx.try_recv().error().kind, RecvError::Kind::empty);
  });
}

TEST(BroadcastTest, ValueWithoutReceiversIsDroppedAndClosedAfterDrain) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = broadcast<int>(ex, 256);
    { auto dropped = std::move(rx); }
    EXPECT_EQ(tx.send(1), 0u);
    auto late = tx.subscribe();
    tx.send(2);
    {
      auto copy = tx;
      copy.send(3);
      auto gone = std::move(tx);
    }
    EXPECT_EQ(co_await late.recv(), 2);
    EXPECT_EQ(co_await late.recv(), 3);
    EXPECT_EQ((co_await late.recv()).error().kind, RecvError::Kind::closed);
  });
}

TEST(BroadcastTest, ConcurrentSendersLoseNothingUncounted) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = broadcast<int>(ex, 256);
    constexpr int THREADS = 4;
    constexpr int EACH = 5000;
    std::vector<std::thread> threads;
    {
      auto source = std::move(tx);
      for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([s = source]() mutable {
          for (int i = 0; i < EACH; ++i) s.send(i);
        });
      }
    }
    std::uint64_t received = 0;
    std::uint64_t missed = 0;
    for (;;) {
      auto got = co_await rx.recv();
      if (got) {
        ++received;
      } else if (got.error().kind == RecvError::Kind::lagged) {
        missed += got.error().missed;
      } else {
        break;  // closed: every sender thread has finished
      }
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(received + missed, std::uint64_t{THREADS} * EACH);
  });
}

// --- One-shot -------------------------------------------------------------------------------

TEST(OneShotTest, DeliversValueAcrossThreads) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = oneshot<std::string>(ex);
    std::thread t([s = std::move(tx)]() mutable {
      std::this_thread::sleep_for(2ms);
      EXPECT_TRUE(s.send("done"));
    });
    EXPECT_EQ(co_await rx.recv(), "done");
    t.join();
  });
}

TEST(OneShotTest, DroppedEndsAreSeen) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    {
      auto [tx, rx] = oneshot<int>(ex);
      { auto gone = std::move(tx); }
      EXPECT_TRUE(rx.sender_gone());
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {
      auto [tx, rx] = oneshot<int>(ex);
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(1));
    }
  });
}

// --- Queue ----------------------------------------------------------------------------------

TEST(QueueTest, BoundedQueueRefusesWhenFullAndSenderWaitsForRoom) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = queue<int>(ex, 2);
    EXPECT_EQ(tx.try_send(1), SendStatus::sent);
    EXPECT_EQ(tx.try_send(2), SendStatus::sent);
    int three = 3;
    EXPECT_EQ(tx.try_send(std::move(three)), SendStatus::full);
    bool sent = false;
    auto sender = [&]() -> asio::awaitable<void> { sent = co_await tx.send(3); };
    auto taker = [&]() -> asio::awaitable<void> {
      co_await sleep(ex, 2ms);
      EXPECT_FALSE(sent);
      EXPECT_EQ(rx.try_receive(), 1);
    };
    co_await (sender() && taker());
    EXPECT_TRUE(sent);
    EXPECT_EQ(rx.try_receive(), 2);
    EXPECT_EQ(rx.try_receive(), 3);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
  });
}

TEST(QueueTest, ClosesWhenLastSenderGoesAndRefusesAfterReceiverGoes) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = queue<int>(ex, 0);
    {
      auto copy = tx;
      copy.try_send(7);
      auto gone = std::move(tx);
    }
    EXPECT_FALSE(rx.closed());  // the item is still there
    EXPECT_EQ(co_await rx.receive(), 7);
    EXPECT_TRUE(rx.closed());
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
    co_await rx.wait_ready();  // returns at once on a closed queue

    auto [tx2, rx2] = queue<int>(ex, 0);
    { auto gone = std::move(rx2); }
    EXPECT_EQ(tx2.try_send(1), SendStatus::closed);
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_FALSE(co_await tx2.send(1));
  });
}

TEST(QueueTest, ClosedQueueWithoutOrClosedWaitsUntilCancelled) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = queue<int>(ex, 0);
    { auto gone = std::move(tx); }
    auto r = co_await (rx.wait_item() || sleep(ex, 2ms));
    EXPECT_EQ(r.index(), 1u);
  });
}

// The property the engine relies on: racing the readiness wait against a timer many times,
// while another thread keeps sending, never loses or repeats an item.
TEST(QueueTest, ReadinessWaitRacedAgainstTimerLosesNothing) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = queue<int>(ex, 0);
    constexpr int ITEMS = 3000;
    std::thread producer([s = std::move(tx)]() mutable {
      for (int i = 0; i < ITEMS; ++i) {
        s.try_send(i);
        if (i % 64 == 0) std::this_thread::sleep_for(50us);
      }
    });
    std::vector<int> got;
    while (got.size() < ITEMS) {
      co_await (rx.wait_ready() || sleep(ex, 0ms));
      while (auto item = rx.try_receive()) got.push_back(*item);
    }
    producer.join();
    std::vector<int> expected(ITEMS);
    for (int i = 0; i < ITEMS; ++i) expected[i] = i;
    EXPECT_EQ(got, expected);
  });
}

// How the engine consumes a queue and a watch: it polls them (an empty queue and an unchanged
// watch are seen without a lock) and, when nothing is there, parks on their readiness hints.
// With senders on other threads, nothing is lost, repeated or left waiting.
TEST(QueueTest, PollingWithTheReadinessHintLosesNothing) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = queue<int>(ex, 0);
    constexpr int ITEMS = 4000;
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
      producers.emplace_back([p, s = tx]() mutable {
        for (int i = 0; i < ITEMS; ++i) {
          s.try_send(p * ITEMS + i);
          if (i % 128 == 0) std::this_thread::sleep_for(20us);
        }
      });
    }
    { auto dropped = std::move(tx); }
    std::vector<int> got[2];
    while (got[0].size() + got[1].size() < 2 * ITEMS) {
      if (auto item = rx.try_receive()) {
        got[*item / ITEMS].push_back(*item % ITEMS);
        continue;
      }
      co_await rx.async_wait_hint(asio::use_awaitable);
    }
    for (auto& t : producers) t.join();
    std::vector<int> expected(ITEMS);
    for (int i = 0; i < ITEMS; ++i) expected[i] = i;
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(got[1], expected);
    EXPECT_FALSE(rx.try_receive().has_value());
    EXPECT_TRUE(rx.closed());
  });
}

// A sender on a thread outside the runtime blocks while the queue is full and loses nothing;
// the receiver's end releases a blocked sender even when no worker runs the runtime (its end
// waits for the blocking pool's work before it drops what is parked).
TEST(QueueTest, ABlockingSenderWaitsForRoomAndTheReceiversEnd) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = queue<int>(ex, 2);
    constexpr int ITEMS = 300;
    std::atomic<int> sent = 0;
    std::thread producer([&sent, s = std::move(tx)]() mutable {
      for (int i = 0; i < ITEMS; ++i) {
        if (!s.send_blocking(i)) return;
        ++sent;
      }
    });
    std::vector<int> got;
    while (got.size() < ITEMS) {
      if (got.size() % 50 == 0) {
        co_await sleep(ex, 5ms);
        // Held at the queue's size meanwhile.
        EXPECT_LE(sent.load() - static_cast<int>(got.size()), 2);
      }
      auto item = co_await rx.receive();
      if (!item) break;
      got.push_back(*item);
    }
    producer.join();
    std::vector<int> expected(ITEMS);
    for (int i = 0; i < ITEMS; ++i) expected[i] = i;
    EXPECT_EQ(got, expected);
  });

  asio::io_context never_run;
  auto [tx, rx] = queue<int>(never_run.get_executor(), 1);
  ASSERT_TRUE(tx.send_blocking(1));
  std::promise<bool> outcome;
  std::thread blocked(
      [&outcome, s = std::move(tx)]() mutable { outcome.set_value(s.send_blocking(2)); });
  auto result = outcome.get_future();
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  { auto gone = std::move(rx); }
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  blocked.join();
}

TEST(WatchTest, PollingWithTheReadinessHintSeesTheLastValueAndTheEnd) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    auto tx = std::make_unique<WatchSender<int>>(ex, 0);
    auto rx = tx->subscribe();
    constexpr int VALUES = 3000;
    std::thread sender([&] {
      for (int i = 1; i <= VALUES; ++i) {
        tx->send(i);
        if (i % 64 == 0) std::this_thread::sleep_for(20us);
      }
      tx.reset();
    });
    int last = 0;
    while (!rx.sender_gone() || rx.has_changed()) {
      if (rx.has_changed()) {
        const int value = rx.borrow_and_update();
        EXPECT_GE(value, last);
        last = value;
        continue;
      }
      co_await rx.async_wait_hint(asio::use_awaitable);
    }
    sender.join();
    EXPECT_EQ(last, VALUES);
  });
}

// Waiters parked at shutdown are destroyed with the runtime instead of leaking (checked by the
// leak sanitizer of the test build).
asio::awaitable<void> park_on_queue(QueueReceiver<int> r) { co_await r.receive(); }
asio::awaitable<void> park_on_oneshot(OneShotReceiver<int> r) { co_await r.recv(); }

TEST(AsyncShutdownTest, ParkedWaitersAreDestroyedWithTheRuntime) {
  asio::io_context io;
  auto [tx, rx] = queue<int>(io.get_executor(), 0);
  auto [otx, orx] = oneshot<int>(io.get_executor());
  asio::co_spawn(io, park_on_queue(std::move(rx)), asio::detached);
  asio::co_spawn(io, park_on_oneshot(std::move(orx)), asio::detached);
  io.run_for(5ms);
  EXPECT_FALSE(tx.is_closed());  // the parked receiver is still alive
}

// A blocking-pool thread may send a one-shot's value, and so release the last reference to it,
// after the runtime the receiver waited on is gone.
TEST(AsyncShutdownTest, PrimitivesMayOutliveTheirRuntime) {
  std::optional<OneShotSender<int>> sender;
  std::optional<Notify> notify;
  {
    asio::io_context io;
    auto [tx, rx] = oneshot<int>(io.get_executor());
    sender.emplace(std::move(tx));
    notify.emplace(io.get_executor());
    asio::co_spawn(io, park_on_oneshot(std::move(rx)), asio::detached);
    io.run_for(5ms);
  }
  EXPECT_FALSE(sender->send(1));  // the parked receiver went with its runtime
  notify->notify_one();
  EXPECT_TRUE(notify->try_take());
  sender.reset();
  notify.reset();
}

// --- Runtime, OneByOne, run_on -------------------------------------------------------------

TEST(RuntimeTest, OneWorkerHasNoDedicatedContext) {
  Runtime runtime(1);
  EXPECT_EQ(runtime.worker_count(), 1u);
  EXPECT_FALSE(runtime.dedicated());
}

// The dedicated worker runs its own context: a task there is not held up while every other
// worker is busy.
TEST(RuntimeTest, DedicatedWorkerRunsWhileEveryOtherWorkerIsBusy) {
  Runtime runtime(3);
  EXPECT_EQ(runtime.worker_count(), 3u);
  const std::optional<Executor> dedicated = runtime.dedicated();
  ASSERT_TRUE(dedicated);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  std::set<std::thread::id> busy_threads;
  std::mutex busy_mutex;
  for (int i = 0; i < 2; ++i) {
    asio::post(runtime.context(), [&, released] {
      {
        std::lock_guard lock(busy_mutex);
        busy_threads.insert(std::this_thread::get_id());
      }
      ++busy;
      released.wait();
    });
  }
  while (busy.load() < 2) std::this_thread::yield();
  std::promise<std::thread::id> ran;
  asio::post(*dedicated, [&] { ran.set_value(std::this_thread::get_id()); });
  std::future<std::thread::id> ran_on = ran.get_future();
  const bool ran_while_busy = ran_on.wait_for(testsupport::DEADLINE) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(ran_while_busy);
  EXPECT_EQ(busy_threads.size(), 2u);
  EXPECT_FALSE(busy_threads.contains(ran_on.get()));
}

// Each item waits behind what was queued on the executor since the item before it ran; posted
// plainly, the three items would run as one batch before the work the first one queued.
TEST(OneByOneTest, EachItemWaitsBehindWorkQueuedMeanwhile) {
  asio::io_context io(1);
  auto turns = std::make_shared<OneByOne>(io.get_executor());
  std::vector<std::string> order;
  turns->post([&] {
    order.push_back("first");
    asio::post(io, [&] { order.push_back("queued by the first"); });
  });
  turns->post([&] { order.push_back("second"); });
  turns->post([&] {
    order.push_back("third");
    turns->post([&] { order.push_back("posted by the third"); });
  });
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "queued by the first", "second", "third",
                                             "posted by the third"}));
}

TEST(RunOnTest, PassesTheValueOrTheFailureBackFromAnotherContext) {
  testsupport::TestRuntime runtime;
  const std::optional<Executor> dedicated = runtime.dedicated();
  ASSERT_TRUE(dedicated);
  auto turns = std::make_shared<OneByOne>(*dedicated);
  const auto ids =
      runtime.block_on([](Executor ex, std::shared_ptr<OneByOne> queue)
                           -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto where = [] { return std::this_thread::get_id(); };
        const std::thread::id on_ex = co_await run_on(std::move(ex), std::move(where));
        auto also_where = [] { return std::this_thread::get_id(); };
        const std::thread::id in_turns = co_await run_on(std::move(queue), std::move(also_where));
        co_return std::pair{on_ex, in_turns};
      }(*dedicated, turns));
  EXPECT_EQ(ids.first, ids.second);
  EXPECT_THROW(runtime.block_on([](std::shared_ptr<OneByOne> queue) -> asio::awaitable<int> {
    auto fail = []() -> int { throw std::runtime_error("refused"); };
    co_return co_await run_on(std::move(queue), std::move(fail));
  }(turns)),
               std::runtime_error);
}

// --- Task -----------------------------------------------------------------------------------

TEST(TaskTest, WaitsWithALimitAndAbortsATaskThatDoesNotEnd) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    Task quick(ex, sleep(ex, 10ms));
    EXPECT_TRUE(co_await quick.wait_for(5s));
    EXPECT_TRUE(quick.ended());

    // A task waiting on a signal nobody raises ends only when aborted.
    auto [tx, rx] = watch<bool>(ex, false);
    auto stuck_body = [](WatchReceiver<bool> r) -> asio::awaitable<void> {
      co_await r.changed();
      co_await r.changed();
    };
    Task stuck(ex, stuck_body(std::move(rx)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await stuck.wait_for(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_FALSE(stuck.ended());
    stuck.abort();
    co_await stuck.join();
    EXPECT_TRUE(stuck.ended());
    tx.send(true);
  });
}

// An owner that joins its tasks in order, as a stable's shutdown does: a task that failed
// counts as ended and its join rethrows the failure, once, so the next one is still awaited.
TEST(TaskTest, AFailedTasksJoinRethrowsItsFailureAndTheNextIsAwaited) {
  testsupport::TestRuntime runtime;
  auto [release_tx, release_rx] = oneshot<bool>(runtime.context().get_executor());
  std::atomic<bool> second_ended{false};
  std::vector<Task> tasks;
  tasks.emplace_back(runtime.context().get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("engine bug");
    co_return;
  }());
  tasks.emplace_back(
      runtime.context().get_executor(),
      [](OneShotReceiver<bool> release, std::atomic<bool>& ended) -> asio::awaitable<void> {
        co_await release.recv();
        ended = true;
      }(std::move(release_rx), second_ended));
  auto joined = asio::co_spawn(
      runtime.context(),
      [](std::vector<Task>& handles) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> heard;
        for (auto& task : handles) {
          try {
            co_await task.join();
            heard.emplace_back("ended");
          } catch (const std::exception& e) {
            heard.emplace_back(e.what());
          }
        }
        co_return heard;
      }(tasks),
      asio::use_future);
  EXPECT_NE(joined.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  release_tx.send(true);
  ASSERT_EQ(joined.wait_for(testsupport::DEADLINE), std::future_status::ready);
  EXPECT_EQ(joined.get(), (std::vector<std::string>{"engine bug", "ended"}));
  EXPECT_TRUE(second_ended);
  // The failure was heard; a later join has nothing more to tell.
  EXPECT_NO_THROW(runtime.block_on(tasks.front().join()));
}

// A task on an executor that is already serial (here a one-thread context) runs there as it
// is, and its abort still reaches the wait it is in.
TEST(TaskTest, TaskOnASerialExecutorRunsThereAndAborts) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    StopSource never(ex);
    auto body = [](Executor expected, StopToken stop, bool& ran_there) -> asio::awaitable<void> {
      ran_there = (co_await asio::this_coro::executor) == expected;
      co_await stop.wait();
    };
    bool ran_there = false;
    StopToken token = never.token();
    Task task = Task::on_serial(ex, body(ex, std::move(token), ran_there));
    EXPECT_FALSE(co_await task.wait_for(20ms));
    EXPECT_TRUE(ran_there);
    task.abort();
    co_await task.join();
    EXPECT_TRUE(task.ended());
  });
}

// --- Stop -----------------------------------------------------------------------------------

// Every token sees the stop, also one made after it; a wait that loses a race takes nothing;
// and a source that goes away stops its tokens as a request would.
TEST(StopTest, TokensSeeTheStopAndADroppedSourceCountsAsOne) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    StopSource source(ex);
    StopToken early = source.token();
    EXPECT_FALSE(early.stop_requested());
    co_await (early.wait() || sleep(ex, 1ms));
    EXPECT_FALSE(early.stop_requested());
    source.request_stop();
    source.request_stop();
    EXPECT_TRUE(source.stop_requested());
    co_await early.wait();
    StopToken late = source.token();
    EXPECT_TRUE(late.stop_requested());
    co_await late.wait();

    std::optional<StopSource> dropped(std::in_place, ex);
    StopToken orphan = dropped->token();
    auto waiter = [](StopToken t) -> asio::awaitable<void> { co_await t.wait(); };
    Task waiting(ex, waiter(orphan));
    EXPECT_FALSE(co_await waiting.wait_for(5ms));
    dropped.reset();
    EXPECT_TRUE(co_await waiting.wait_for(5s));
    EXPECT_TRUE(orphan.stop_requested());
  });
}

// --- Runtime --------------------------------------------------------------------------------

// An end limit for runtimes whose tests leave something running on purpose.
constexpr std::chrono::milliseconds SHORT_END{50};

// Notes, when it goes, whether what the runtime keeps was still there.
struct SeesKept {
  std::weak_ptr<int> kept;
  bool* seen_at_drop;
  ~SeesKept() { *seen_at_drop = !kept.expired(); }
};

// The first argument only rides in the coroutine's frame, which goes when the task is dropped.
asio::awaitable<void> wait_forever(std::shared_ptr<SeesKept>, std::promise<void>* started) {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  started->set_value();
  co_await forever.async_wait(asio::use_awaitable);
}

// A waiter parked on the shared context may hold an object of the dedicated one (the engine's
// park holds its tick timers while it waits on the host's queue): dropping that waiter at the
// runtime's end must still find the other context's services.
TEST(RuntimeTest, AWaiterOfOneContextMayHoldAnObjectOfTheOther) {
  std::optional<Notify> notify;
  std::weak_ptr<asio::steady_timer> held;
  {
    Runtime runtime(2, SHORT_END);
    const std::optional<Executor> dedicated = runtime.dedicated();
    ASSERT_TRUE(dedicated);
    notify.emplace(runtime.context().get_executor());
    auto timer = std::make_shared<asio::steady_timer>(*dedicated);
    held = timer;
    notify->async_wait([timer = std::move(timer)](boost::system::error_code) {});
  }
  EXPECT_TRUE(held.expired());  // the waiter, and the timer with it, went with the runtime
  notify.reset();
}

// What the runtime keeps (the stable lock) outlasts every task: a task that never ended still
// sees it when the runtime drops the task at its end.
TEST(RuntimeTest, WhatItKeepsGoesAfterTheTasksItDrops) {
  bool seen_at_drop = false;
  std::weak_ptr<int> kept;
  {
    Runtime runtime(2, SHORT_END);
    auto held = std::make_shared<int>(1);
    kept = held;
    runtime.keep_until_stopped(std::move(held));
    auto sees = std::make_shared<SeesKept>(kept, &seen_at_drop);
    std::promise<void> started;
    asio::co_spawn(runtime.context(), wait_forever(std::move(sees), &started), asio::detached);
    started.get_future().wait();
  }
  EXPECT_TRUE(seen_at_drop);
  EXPECT_TRUE(kept.expired());
}

// --- The runtime's end and dropped tasks ----------------------------------------------------

enum class Wait { timer, socket, queue };

// What a parked body tells its test: that it waits, and once it has unwound, whether its wait
// ended in a cancellation.
struct Parked {
  std::promise<void> waiting;
  std::promise<bool> cancelled;
};

asio::awaitable<void> park(Wait wait, Executor objects, std::shared_ptr<Parked> parked) {
  bool cancelled = false;
  try {
    switch (wait) {
      case Wait::timer: {
        asio::steady_timer timer(objects, std::chrono::hours(1));
        parked->waiting.set_value();
        co_await timer.async_wait(asio::use_awaitable);
        break;
      }
      case Wait::socket: {
        asio::ip::udp::socket socket(objects, {asio::ip::address_v4::loopback(), 0});
        char byte = 0;
        parked->waiting.set_value();
        co_await socket.async_receive(asio::buffer(&byte, 1), asio::use_awaitable);
        break;
      }
      case Wait::queue: {
        auto [tx, rx] = queue<int>(objects, 0);
        parked->waiting.set_value();
        co_await rx.receive();
        break;
      }
    }
  } catch (const boost::system::system_error& e) {
    cancelled = e.code() == asio::error::operation_aborted;
  }
  parked->cancelled.set_value(cancelled);
}

// A task dropped while it waits is cancelled in that wait and unwinds while the runtime runs,
// also when what it waits on belongs to the other context; the runtime then ends. Before, the
// task went on waiting, and on Windows the runtime's end waited for it for ever when it was
// parked on the other context.
TEST(DroppedTaskTest, IsCancelledInItsWaitAndTheRuntimeEnds) {
  struct Case {
    const char* name;
    Wait wait;
    bool other_context;
  };
  for (const Case& c :
       {Case{"timer", Wait::timer, false}, Case{"timer of the other context", Wait::timer, true},
        Case{"socket", Wait::socket, false},
        Case{"socket of the other context", Wait::socket, true}, Case{"queue", Wait::queue, false},
        Case{"queue of the other context", Wait::queue, true}}) {
    SCOPED_TRACE(c.name);
    auto runtime = std::make_unique<Runtime>(3);
    const Executor own = runtime->context().get_executor();
    const Executor objects = c.other_context ? *runtime->dedicated() : own;
    auto parked = std::make_shared<Parked>();
    std::future<bool> cancelled = parked->cancelled.get_future();
    {
      Task task(own, park(c.wait, objects, parked));
      parked->waiting.get_future().wait();
    }
    const bool unwound = cancelled.wait_for(testsupport::DEADLINE) == std::future_status::ready;
    EXPECT_TRUE(unwound) << "the dropped task still waits";
    if (unwound) {
      EXPECT_TRUE(cancelled.get());
    }
    EXPECT_TRUE(testsupport::ends_in_time(std::move(runtime)));
  }
}

// The end lets work still running finish within its limit instead of dropping it mid-wait:
// here a coroutine of the shared context that waits a moment on a timer of the dedicated one.
TEST(RuntimeEndTest, LetsRunningWorkFinish) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto runtime = std::make_unique<Runtime>(3);
  const Executor timers = *runtime->dedicated();
  asio::co_spawn(
      runtime->context(),
      [](Executor ex, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
        asio::steady_timer moment(ex, 50ms);
        co_await moment.async_wait(asio::use_awaitable);
        *done = true;
      }(timers, finished),
      asio::detached);
  EXPECT_TRUE(testsupport::ends_in_time(std::move(runtime)));
  EXPECT_TRUE(*finished);
}

// What outlives the limit is dropped and reported, and the runtime still ends: here a task
// whose handle outlives the runtime (on the dedicated context, whose executor may outlive it
// too), and coroutines of the shared context parked on a primitive and on a timer of the
// dedicated one, which a shutdown on Windows would otherwise wait for.
TEST(RuntimeEndTest, DropsWhatOutlivesItsLimitAndSaysSo) {
  testsupport::LogCapture log;
  std::optional<Notify> other;
  std::optional<StopSource> never;
  std::optional<Task> held;
  auto runtime = std::make_unique<Runtime>(3, SHORT_END);
  const Executor shared = runtime->context().get_executor();
  const Executor dedicated = *runtime->dedicated();
  other.emplace(dedicated);
  never.emplace(shared);
  auto wait_for_stop = [](StopToken stop) -> asio::awaitable<void> { co_await stop.wait(); };
  StopToken token = never->token();
  held.emplace(Task::on_serial(dedicated, wait_for_stop(std::move(token))));
  asio::co_spawn(
      shared, [](Notify& wake) -> asio::awaitable<void> { co_await wake.notified(); }(*other),
      asio::detached);
  asio::co_spawn(
      shared,
      [](Executor timers) -> asio::awaitable<void> {
        asio::steady_timer forever(timers, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
      }(dedicated),
      asio::detached);
  EXPECT_TRUE(testsupport::ends_in_time(std::move(runtime)));
  EXPECT_TRUE(held->ended());
  EXPECT_EQ(log.count({"WARN", "the runtime ended with work still running", "tasks=1"}), 1u)
      << testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace hollimar::async
