// The console interrupt: one that arrives after the watch is made but before anyone waits is
// kept for the wait instead of ending the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "platform/platform.hpp"
#ifdef _WIN32
#include <windows.h>

#include "platform/console_windows.hpp"
#endif

namespace hollimar::platform {
namespace {

namespace asio = boost::asio;

// Runs `io` until the watch's wait completes (`limit` at most); whether it did.
bool wakes(asio::io_context& io, InterruptWatch& watch,
           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await watch.wait();
        woke = true;
      },
      asio::detached);
  io.run_for(limit);
  return woke;
}

TEST(InterruptWatchTest, AnInterruptBeforeTheWaitIsKeptForIt) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals; the console's events are delivered below";
#else
  for (int signal : {SIGTERM, SIGINT}) {
    asio::io_context io;
    InterruptWatch watch(io.get_executor());
    // Without the watch the system's default for this signal ends the test program here.
    ASSERT_EQ(::raise(signal), 0);
    EXPECT_TRUE(wakes(io, watch)) << "signal " << signal;
  }
#endif
}

#ifdef _WIN32
// The console's handler needs a console to be called by Windows (tests run with their output
// redirected, and have none), so the events are handed to it as the handler would.
TEST(InterruptWatchTest, ConsoleEventsWakeTheWatchesAliveOnly) {
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
    // No watch: the system's default (the end of the process) applies.
    EXPECT_FALSE(console::deliver(event)) << event;
    asio::io_context io;
    std::optional<InterruptWatch> first(io.get_executor());
    InterruptWatch second(io.get_executor());
    EXPECT_TRUE(console::deliver(event)) << event;
    EXPECT_TRUE(wakes(io, *first)) << event;
    io.restart();
    EXPECT_TRUE(wakes(io, second)) << event;
    // A later event reaches the watch that is left, not the one that went.
    first.reset();
    io.restart();
    EXPECT_TRUE(console::deliver(event)) << event;
    EXPECT_TRUE(wakes(io, second)) << event;
  }
  // Events that are no interrupt leave the watches alone.
  asio::io_context io;
  InterruptWatch watch(io.get_executor());
  EXPECT_FALSE(console::deliver(0xFF));
  EXPECT_FALSE(wakes(io, watch, std::chrono::milliseconds(200)));
}
#endif

}  // namespace
}  // namespace hollimar::platform
