// The console interrupt: one that arrives after the watch is made but before anyone waits is
// kept for the wait instead of ending the process.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "platform/platform.hpp"

namespace hollimar::platform {
namespace {

namespace asio = boost::asio;

TEST(InterruptWatchTest, AnInterruptBeforeTheWaitIsKeptForIt) {
  for (int signal : {SIGTERM, SIGINT}) {
    asio::io_context io;
    InterruptWatch watch(io.get_executor());
    // Without the watch the system's default for this signal ends the test program here.
    ASSERT_EQ(::raise(signal), 0);
    bool woke = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await watch.wait();
          woke = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(woke) << "signal " << signal;
  }
}

}  // namespace
}  // namespace hollimar::platform
