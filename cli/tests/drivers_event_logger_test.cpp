// The server-event logger: one record per event with the compact JSON written plainly, a
// warning with the number of events lost when it falls behind, an end when the channel
// closes, and its owner's bounded wait for that end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "cli/event_logger.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/runtime.hpp"

namespace hollimar::cli {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::SizeIs;

class EventLoggerTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
};

TEST_F(EventLoggerTest, OneRecordPerEventUntilTheChannelCloses) {
  testsupport::LogCapture logs(log::default_filter());
  std::optional<async::TaskGroup> logger;
  {
    auto [tx, first] = async::broadcast<engine::ServerEvent>(io_.get_executor(), 256);
    logger.emplace(spawn_event_logger(io_.get_executor(), tx));
    tx.send(engine::event::PlayerJoined{"anna", "Anna Berg", "Star"});
    tx.send(engine::event::SetupContacted{"bob", false});
    tx.send(engine::event::LoginRejected{"bad \"ticket\"\nforged line"});
  }  // the last sender goes: the logger ends once it has read everything
  io_.run();

  const auto got = logs.lines();
  ASSERT_THAT(got, SizeIs(3));
  EXPECT_THAT(got[0],
              EndsWith(" INFO hollimar: server event event={\"type\":\"player_joined\","
                       "\"username\":\"anna\",\"character\":\"Anna Berg\",\"horse\":\"Star\"}\n"));
  EXPECT_THAT(got[1], EndsWith("server event event={\"type\":\"setup_contacted\","
                               "\"username\":\"bob\",\"has_character\":false}\n"));
  // The JSON escapes the line break, so a client's text cannot start a record of its own.
  EXPECT_THAT(got[2], EndsWith("event={\"type\":\"login_rejected\","
                               "\"reason\":\"bad \\\"ticket\\\"\\nforged line\"}\n"));
}

TEST_F(EventLoggerTest, FallingBehindWarnsWithTheNumberLostAndGoesOn) {
  testsupport::LogCapture logs(log::default_filter());
  std::optional<async::TaskGroup> logger;
  {
    auto [tx, first] = async::broadcast<engine::ServerEvent>(io_.get_executor(), 4);
    logger.emplace(spawn_event_logger(io_.get_executor(), tx));
    // Nothing runs until io_.run(): the logger is six events behind a channel of four slots.
    for (int i = 0; i < 6; ++i) tx.send(engine::event::PlayerLeft{"rider" + std::to_string(i)});
  }
  io_.run();

  const auto got = logs.lines();
  ASSERT_THAT(got, SizeIs(5));
  EXPECT_THAT(got[0], HasSubstr(" WARN hollimar: server events were lost"));
  EXPECT_THAT(got[0], EndsWith(" missed=2\n"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(got[static_cast<std::size_t>(i) + 1],
                HasSubstr("\"username\":\"rider" + std::to_string(i + 2) + "\""));
  }
}

// Refused logins are the one event anyone can cause once a datagram: their records are written
// ten times a second and the rest counted; every other event is written whole, however many.
TEST_F(EventLoggerTest, RefusedLoginsAreLoggedTenTimesASecondAndCounted) {
  testsupport::LogCapture logs(log::default_filter());
  std::optional<async::TaskGroup> logger;
  const auto started = std::chrono::steady_clock::now();
  {
    auto [tx, first] = async::broadcast<engine::ServerEvent>(io_.get_executor(), 256);
    logger.emplace(spawn_event_logger(io_.get_executor(), tx));
    for (int i = 0; i < 40; ++i) {
      tx.send(engine::event::LoginRejected{"unknown user or invalid ticket"});
      tx.send(engine::event::ClientConnected{"127.0.0.1:" + std::to_string(5000 + i)});
    }
  }
  io_.run();
  const auto windows = testsupport::windows_since(started);
  log::Limiter::process().close_all();  // writes the count still held

  const auto refusals = testsupport::limited_in_log(logs.text(), "server event login_rejected",
                                                    R"("type":"login_rejected")");
  EXPECT_EQ(refusals.records + refusals.left_out, 40u);
  EXPECT_GE(refusals.records, 10u);
  EXPECT_LE(refusals.records, 10 * windows);
  EXPECT_EQ(logs.count({"server event event={\"type\":\"client_connected\""}), 40u);
}

TEST_F(EventLoggerTest, FilteredOutEventsWriteNothing) {
  testsupport::LogCapture logs(*log::parse_filter("warn"));
  std::optional<async::TaskGroup> logger;
  {
    auto [tx, first] = async::broadcast<engine::ServerEvent>(io_.get_executor(), 256);
    logger.emplace(spawn_event_logger(io_.get_executor(), tx));
    tx.send(engine::event::FriendJoined{"carl"});
  }
  io_.run();
  EXPECT_THAT(logs.lines(), SizeIs(0));
}

TEST_F(EventLoggerTest, EventsBeforeTheLoggerSubscribedAreNotLogged) {
  testsupport::LogCapture logs(log::default_filter());
  std::optional<async::TaskGroup> logger;
  {
    auto [tx, first] = async::broadcast<engine::ServerEvent>(io_.get_executor(), 256);
    tx.send(engine::event::ClientConnected{"127.0.0.1:5000"});
    logger.emplace(spawn_event_logger(io_.get_executor(), tx));
    tx.send(engine::event::ClientTimedOut{"127.0.0.1:5001"});
  }
  io_.run();
  const auto got = logs.lines();
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_THAT(got[0], HasSubstr("client_timed_out"));
}

// Once the stable's last sender has gone, the end waits until the logger has written every
// event still held; a logger whose channel stays open is ended all the same, within its limit.
TEST(EventLoggerEndTest, TheEndWritesWhatIsLeftAndIsBounded) {
  testsupport::LogCapture logs(log::default_filter());
  testsupport::TestRuntime runtime;
  const auto ex = runtime.context().get_executor();
  constexpr std::size_t EVENTS = 200;
  {
    auto [tx, first] = async::broadcast<engine::ServerEvent>(ex, 256);
    async::TaskGroup logger = spawn_event_logger(ex, tx);
    for (std::size_t i = 0; i < EVENTS; ++i) {
      tx.send(engine::event::PlayerLeft{"rider" + std::to_string(i)});
    }
    { auto gone = std::move(tx); }
    runtime.block_on(end_event_logger(std::move(logger)));
  }
  EXPECT_EQ(logs.count({"server event", "player_left"}), EVENTS);

  auto [kept, first] = async::broadcast<engine::ServerEvent>(ex, 256);
  async::TaskGroup open = spawn_event_logger(ex, kept);
  EXPECT_NO_THROW(runtime.block_on(end_event_logger(std::move(open))));
}

}  // namespace
}  // namespace hollimar::cli
