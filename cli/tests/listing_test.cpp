/*
 * Drives the coroutine that turns players' joins and leaves on the server's event channel into
 * wake-ups of a notifier. Sender, coroutine and notifier share one loop that runs only when the
 * test polls it, so each send must be followed by settle() before the notifier is read.
 */
#include "cli/listing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>

namespace hollimar::cli {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Runs the loop until nothing is left to do now.
void settle(asio::io_context& io) {
  // poll() can leave the context stopped, and a stopped one runs nothing more until it is
  // restarted.
  io.restart();
  io.poll();
}

TEST(NudgeHeartbeatTest, WakesOncePerJoinOrLeaveAndSkipsLags) {
  asio::io_context io;
  // A capacity of 4 lets the ten sends below overflow the channel.
  auto [events, receiver] = async::broadcast<engine::ServerEvent>(io.get_executor(), 4);
  auto wake = std::make_shared<async::Notify>(io.get_executor());
  auto done = asio::co_spawn(io, nudge_heartbeat(std::move(receiver), wake), asio::use_future);
  settle(io);

  const std::vector<engine::ServerEvent> quiet = {
      engine::event::ClientConnected{"127.0.0.1:5"},
      engine::event::SetupContacted{"a", false},
      engine::event::CharacterCreated{"a", "A B", "Star"},
      engine::event::LoginRejected{"x"},
      engine::event::FriendJoined{"a"},
      engine::event::ClientTimedOut{"127.0.0.1:5"}};
  for (const auto& event : quiet) {
    events.send(event);
    settle(io);
    // try_take() uses up a pending wake-up, so one check does not carry over into the next.
    EXPECT_FALSE(wake->try_take()) << engine::to_json(event);
  }
  events.send(engine::event::PlayerJoined{"a", "A B", "Star"});
  settle(io);
  EXPECT_TRUE(wake->try_take());
  events.send(engine::event::PlayerLeft{"a"});
  settle(io);
  EXPECT_TRUE(wake->try_take());

  // More events than the channel holds: the lost ones are skipped, the rest still wake.
  for (int i = 0; i < 10; ++i) events.send(engine::event::PlayerLeft{"a"});
  settle(io);
  EXPECT_TRUE(wake->try_take());
  events.send(engine::event::PlayerJoined{"b", "C D", "Star"});
  settle(io);
  EXPECT_TRUE(wake->try_take());

  // The nudge ends with the channel.
  { auto gone = std::move(events); }
  settle(io);
  // Waiting for zero seconds makes a coroutine that is still running fail the test instead of
  // hanging it.
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace hollimar::cli
