#include "base/async/pump.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/async/queue.hpp"
#include "base/async/stop.hpp"
#include "base/async/task.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/runtime.hpp"

namespace hollimar::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::run_alone;

// Every source always has something: each turn serves exactly one, the first it offers, and
// over many turns each source is first about as often as the others (no fixed priority).
TEST(PumpTest, EachTurnServesOneSourceFromAStartDrawnAfresh) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    Pump<3> pump(ex, OnAbort::end_park);
    std::array<int, 3> served{};
    constexpr int TURNS = 3000;
    for (int turn = 0; turn < TURNS; ++turn) {
      int offered = 0;
      EXPECT_TRUE(pump.turn([&](std::size_t source) {
        ++offered;
        ++served[source];
        return true;
      }));
      EXPECT_EQ(offered, 1);
    }
    for (int count : served) {
      EXPECT_GT(count, TURNS / 3 - 300);
      EXPECT_LT(count, TURNS / 3 + 300);
    }

    // With nothing anywhere each source is offered once, in cyclic order.
    std::vector<std::size_t> order;
    EXPECT_FALSE(pump.turn([&](std::size_t source) {
      order.push_back(source);
      return false;
    }));
    EXPECT_EQ(order.size(), 3u);
    if (order.size() != 3u) co_return;
    EXPECT_EQ(order[1], (order[0] + 1) % 3);
    EXPECT_EQ(order[2], (order[0] + 2) % 3);

    // A turn over the first sources only never offers the others.
    for (int turn = 0; turn < 100; ++turn) {
      pump.turn(2, [&](std::size_t source) {
        EXPECT_LT(source, 2u);
        return false;
      });
    }
    co_return;
  });
}

// A consumer that polls a queue and a stop token and parks on their hints, with a sender on
// another thread: nothing is lost or repeated, every item comes before the end, and a park
// arms only the source that fired, never one still armed.
TEST(PumpTest, ParkWakesOnAnySourceAndArmsOnlyWhatFired) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    enum { ITEMS, STOP };
    auto [tx, rx] = queue<int>(ex, 16);
    StopSource stop(ex);
    StopToken token = stop.token();
    constexpr int COUNT = 2000;
    std::thread producer([tx = std::move(tx), &stop]() mutable {
      for (int i = 0; i < COUNT; ++i) {
        while (tx.try_send(i) == SendStatus::full) std::this_thread::yield();
        if (i % 128 == 0) std::this_thread::sleep_for(50us);
      }
      stop.request_stop();
    });
    Pump<2> pump(ex, OnAbort::end_park);
    std::vector<int> got;
    int stop_armings = 0;
    bool stopped = false;
    while (!stopped) {
      if (pump.turn([&](std::size_t source) {
            if (source == ITEMS) {
              auto item = rx.try_receive();
              if (item) got.push_back(*item);
              return item.has_value();
            }
            return stopped = token.stop_requested() && !rx.has_item();
          })) {
        continue;
      }
      pump.arm_hint(ITEMS, rx);
      pump.arm(STOP, [&](auto handler) {
        ++stop_armings;
        token.async_wait_hint(std::move(handler));
      });
      co_await pump.park();
    }
    producer.join();
    std::vector<int> expected(COUNT);
    for (int i = 0; i < COUNT; ++i) expected[i] = i;
    EXPECT_EQ(got, expected);
    // Armed before the first park and again only after the stop woke it.
    EXPECT_LE(stop_armings, 2);
  });
}

// A timer wakes the park at the instant asked for, and the instant a period later stays queued;
// a socket's readiness wait marks its source fired.
TEST(PumpTest, TimersWakeTheParkAtTheirInstantAndFiredWaitsAreMarked) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    Pump<1> pump(ex, OnAbort::end_park);
    const auto start = Clock::now();
    pump.wake_at(start + 30ms, 30ms);
    co_await pump.park();
    EXPECT_GE(Clock::now() - start, 30ms);
    // The second instant is armed already; asking for it again changes nothing.
    pump.wake_at(start + 60ms, 30ms);
    co_await pump.park();
    EXPECT_GE(Clock::now() - start, 60ms);

    asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::udp::socket peer(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    pump.arm(0, [&](auto handler) {
      socket.async_wait(asio::ip::udp::socket::wait_read, std::move(handler));
    });
    EXPECT_TRUE(pump.armed(0));
    EXPECT_FALSE(pump.take_fired(0));
    peer.send_to(asio::buffer("x", 1), socket.local_endpoint());
    // The timer armed for 90 ms may end a park first.
    while (pump.armed(0)) co_await pump.park();
    EXPECT_TRUE(pump.take_fired(0));
    EXPECT_FALSE(pump.take_fired(0));
  });
}

TEST(PumpTest, AParkWithNothingArmedFailsAtOnce) {
  run_alone([](Executor ex) -> asio::awaitable<void> {
    Pump<1> pump(ex, OnAbort::end_park);
    bool failed = false;
    try {
      co_await pump.park();
    } catch (const error::Error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
  });
}

// A parked loop and an abort of its task: a pump that ends parks then unwinds at once, one that
// keeps them stays parked until a source of its own wakes it.
asio::awaitable<void> parked_loop(StopToken stop, OnAbort on_abort,
                                  std::shared_ptr<std::atomic<int>> woken) {
  Pump<1> pump(co_await asio::this_coro::executor, on_abort);
  while (!stop.stop_requested()) {
    pump.arm_hint(0, stop);
    co_await pump.park();
    ++*woken;
  }
}

TEST(PumpTest, AnAbortEndsAParkOrNotAsThePumpSays) {
  testsupport::TestRuntime runtime;
  for (const OnAbort on_abort : {OnAbort::end_park, OnAbort::keep_parked}) {
    StopSource stop(runtime.context().get_executor());
    StopToken token = stop.token();
    auto woken = std::make_shared<std::atomic<int>>(0);
    Task task(runtime.context().get_executor(), parked_loop(std::move(token), on_abort, woken));
    std::this_thread::sleep_for(20ms);
    task.abort();
    if (on_abort == OnAbort::end_park) {
      EXPECT_TRUE(testsupport::eventually([&] { return task.ended(); }));
      EXPECT_EQ(woken->load(), 0);
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(task.ended());
      stop.request_stop();
      EXPECT_TRUE(testsupport::eventually([&] { return task.ended(); }));
      EXPECT_EQ(woken->load(), 1);
    }
  }
}

// The runtime ending while a loop is parked takes the loop with it: what its frame holds is
// released, not kept alive by the handlers that would have woken it (the leak check of the
// test build sees the rest).
struct Held {
  explicit Held(std::shared_ptr<std::atomic<bool>> g) : gone(std::move(g)) {}
  ~Held() { *gone = true; }
  std::shared_ptr<std::atomic<bool>> gone;
};

asio::awaitable<void> parked_holding(StopToken stop, std::shared_ptr<std::atomic<bool>> gone,
                                     std::shared_ptr<std::atomic<bool>> parked) {
  Held held(std::move(gone));
  Pump<1> pump(co_await asio::this_coro::executor, OnAbort::keep_parked);
  pump.arm_hint(0, stop);
  pump.wake_at(Clock::now() + 1h, 1h);
  *parked = true;
  co_await pump.park();
}

TEST(PumpTest, ARuntimeEndingWhileParkedReleasesTheLoop) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto parked = std::make_shared<std::atomic<bool>>(false);
  std::optional<StopSource> stop;  // outlives the context: it would wake the loop
  std::optional<asio::io_context> io(std::in_place);
  stop.emplace(io->get_executor());
  StopToken token = stop->token();
  asio::co_spawn(*io, parked_holding(std::move(token), gone, parked), [](std::exception_ptr) {});
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       !*parked && std::chrono::steady_clock::now() < until;)
    io->run_one_for(100ms);
  EXPECT_TRUE(*parked);
  EXPECT_FALSE(*gone);
  io.reset();
  EXPECT_TRUE(*gone);
}

}  // namespace
}  // namespace hollimar::async
