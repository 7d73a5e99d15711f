// A host's kick through the engine's host-action channel, with the real world over a temporary
// database and self-test connections as the riders' game clients.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/async/oneshot.hpp"
#include "client/probe.hpp"
#include "proto/server_messages.hpp"
#include "server/db/accounts.hpp"
#include "server/net/engine.hpp"
#include "server/world/rules/admin.hpp"
#include "server/world/rules/rules.hpp"
#include "server/world/world.hpp"
#include "tests/support/base/http/served_router.hpp"
#include "tests/support/client/probe_steps.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/server/db/rider.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::probe {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::TestRuntime;

// What one rider needs to log in. The ticket is kept so that a test can present it a second time.
struct TestRider {
  std::string user_name;
  std::uint32_t account_id = 0;
  std::string ticket;
};

// Runs a real engine on a loopback UDP port for each test. A test reaches it in two ways: as a
// game client through ProbeConnection, and as the host through the host-action channel. The
// helpers block until their coroutine has finished, so a test body reads as plain sequential
// steps.
class HostKickThroughEngine : public ::testing::Test {
 protected:
  HostKickThroughEngine() : db_(db::open(dir_.path() / "hollimar.sqlite3")) {
    const auto ex = runtime_.context().get_executor();
    asio::ip::udp::socket socket(runtime_.context(), {asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 lets the system pick a free port, so the real one has to be read here, before the
    // socket moves into the engine.
    game_ = socket.local_endpoint();
    auto [events_tx, events_rx] = engine::make_event_channel(ex);
    async::StopSource stop_tx(ex);
    // The token is taken while stop_tx still owns its state; the source itself then moves into the
    // fixture for the destructor.
    async::StopToken stop_rx = stop_tx.token();
    auto [host_tx, host_rx] = engine::make_host_action_channel(ex);
    auto [end_tx, end_rx] = engine::make_end_session_channel(ex);
    stop_.emplace(std::move(stop_tx));
    host_actions_.emplace(std::move(host_tx));
    end_sessions_.emplace(std::move(end_tx));

    server::GameConfig config;
    config.spawn_delay_ms = 20;
    const auto start = std::chrono::steady_clock::now();
    // The world gets a copy of events_tx and the engine below gets the original by move, so the
    // world has to be built first.
    auto world = std::make_unique<world::World>(
        db_, std::move(config), catalog::new_catalog(std::nullopt), events_tx, start,
        std::make_shared<world::Roster>(), world::game_rules());
    engine::EngineOptions options;
    options.handshake_key = key_;
    engine::Engine engine = engine::new_engine(
        std::move(socket), "Kick Stable", std::move(world), start, std::move(events_tx),
        std::make_shared<std::atomic<std::uint32_t>>(0), std::move(options));
    // The strand keeps the engine loop's steps from running at the same time. The future becomes
    // ready when the loop returns.
    engine_done_ = asio::co_spawn(asio::make_strand(runtime_.context()),
                                  engine::run_engine_loop(std::move(engine), std::move(stop_rx),
                                                          std::move(host_rx), std::move(end_rx)),
                                  asio::use_future);
  }

  ~HostKickThroughEngine() override {
    // The loop is asked to stop and given time to end while the database and the runtime still
    // exist. The wait is bounded, so a stuck engine cannot hang the test run.
    stop_->request_stop();
    engine_done_.wait_for(testsupport::DEADLINE);
  }

  TestRider make_rider(const std::string& user_name, const std::string& first) {
    const auto made = db::testing::make_rider(db_, {.user_name = user_name, .first_name = first});
    return {user_name, made.account_id,
            db::issue_token(db_, db::TokenKind::ticket, made.account_id, 86400)};
  }

  ProbeConnection connection() {
    // Opens with the same key_ the engine received as its handshake key; the two have to match.
    return open_connection(runtime_.context().get_executor(), game_, key_,
                           [] { return std::chrono::steady_clock::now(); });
  }

  void enter(ProbeConnection& c, const TestRider& r) {
    runtime_.block_on(testing::enter_world(c, r.user_name, r.account_id, r.ticket, deadline()));
  }

  engine::HostActionResult host_action(engine::AdminCommand command) {
    // Each action carries its own reply sender, so the answer received here belongs to this
    // command and no other.
    auto [reply_tx, reply_rx] =
        async::oneshot<engine::HostActionResult>(runtime_.context().get_executor());
    EXPECT_EQ(host_actions_->try_send(engine::HostAction{std::move(command), std::move(reply_tx)}),
              async::SendStatus::sent);
    return runtime_.block_on(reply_rx.recv()).value();
  }

  GameMessage await_message(ProbeConnection& c, std::uint8_t kind) {
    return runtime_.block_on(testing::await_message(c, kind, deadline()));
  }

  // The first datagram within `wait`, if any.
  std::optional<ReceivedDatagram> heard_within(ProbeConnection& c, std::chrono::milliseconds wait) {
    // The lambda captures nothing: its arguments are kept in the coroutine's frame, whereas
    // captures would depend on the lambda object staying alive.
    return runtime_.block_on([](ProbeConnection& conn, std::chrono::steady_clock::time_point until)
                                 -> asio::awaitable<std::optional<ReceivedDatagram>> {
      try {
        co_return co_await receive_datagram(conn, until);
      } catch (const std::exception&) {
        co_return std::nullopt;  // timed out
      }
    }(c, std::chrono::steady_clock::now() + wait));
  }

  void ping(ProbeConnection& c) {
    // A ping carries no flags, no sequence number and an empty body; the sid alone ties it to a
    // session.
    runtime_.block_on(send_message(c, make_header(0, messages::KIND_PING, c.sid, elapsed_ms(c)),
                                   std::span<const std::uint8_t>{}));
  }

  static std::chrono::steady_clock::time_point deadline() {
    return std::chrono::steady_clock::now() + 10s;
  }

  const crypto::SessionKey key_{crypto::DEFAULT_HANDSHAKE_KEY};
  testsupport::TempDir dir_;
  // Declared after dir_ and before runtime_: members are destroyed in reverse, so the runtime goes
  // first, then the database, and its folder last.
  db::Db db_;
  TestRuntime runtime_;
  asio::ip::udp::endpoint game_;
  std::optional<async::StopSource> stop_;
  std::optional<engine::HostActionSender> host_actions_;
  std::optional<engine::EndSessionSender> end_sessions_;
  std::future<void> engine_done_;
};

TEST_F(HostKickThroughEngine, EndsTheRidersSessionAndLeavesItsTicketValid) {
  const TestRider anna = make_rider("anna", "Anna");
  const TestRider ben = make_rider("ben", "Ben");
  ProbeConnection anna_client = connection();
  ProbeConnection ben_client = connection();
  // The order of entry matters: the RiderLeft message expected below names entity 1, which is Anna
  // only if she enters first.
  enter(anna_client, anna);  // entity 1: the first rider in the world
  enter(ben_client, ben);

  // The kick names the rider by first name, "Anna", not by the user name "anna".
  EXPECT_EQ(host_action(engine::admin_command::Kick{"Anna", ""}),
            engine::HostActionResult("Anna was disconnected"));

  EXPECT_EQ(await_message(anna_client, messages::server_id::HOST_TEXT).body,
            messages::encode(messages::HostKick{std::string(admin::DEFAULT_KICK_TEXT)}));
  // The other rider is told as well, by the entity number of the one who left.
  EXPECT_EQ(await_message(ben_client, messages::server_id::RIDER_LEFT).body,
            messages::encode(messages::RiderLeft{1}));

  // The engine has forgotten Anna's session: her ping goes unanswered, Ben's does not.
  ping(anna_client);
  // Any datagram within the second fails the test, not just a pong, so Anna's host text has to be
  // consumed before this point.
  const auto heard = heard_within(anna_client, 1s);
  EXPECT_FALSE(heard.has_value()) << "kind " << int{heard ? heard->header.kind : 0};
  ping(ben_client);
  // Ben is still in the world and may hear other messages first; these are skipped until the pong.
  // Each pass waits up to 5 seconds anew.
  for (;;) {
    const auto reply = heard_within(ben_client, 5s);
    ASSERT_TRUE(reply.has_value());
    if (reply->header.kind == messages::KIND_PONG) break;
  }

  // A kick is no ban: the same ticket logs in again on a new connection.
  ProbeConnection again = connection();
  enter(again, anna);
  // Ben receives a player record again, so Anna is back in the world and not merely logged in.
  EXPECT_EQ(await_message(ben_client, messages::server_id::PLAYER_RECORD).kind,
            messages::server_id::PLAYER_RECORD);
}

}  // namespace
}  // namespace hollimar::probe
