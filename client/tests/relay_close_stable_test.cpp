// A friend's rider in a real stable, its game traffic carried over the relay websocket by a
// friend that then sends a close frame and keeps its TCP connection open: the session must
// end at once, not when the friend ends the connection.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "client/probe.hpp"
#include "proto/crypto.hpp"
#include "server/db/accounts.hpp"
#include "tests/support/client/probe_steps.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/raw_ws_client.hpp"
#include "tests/support/server/db/rider.hpp"
#include "tests/support/server/stable_fixture.hpp"

namespace hollimar::probe {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using testsupport::RawWsClient;

constexpr std::string_view CODE = "ABCDEFGHJK";

// The friend's side in the small: each datagram from the self-test client goes to the relay
// as one binary message and each binary message back as one datagram, on a thread of its own
// until stopped. The websocket is the test's again after the stop.
class Bridge {
 public:
  explicit Bridge(RawWsClient& ws)
      : ws_(ws), socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    socket_.non_blocking(true);
    thread_ = std::thread([this] { run(); });
  }
  ~Bridge() { stop(); }

  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::array<char, 2048> buffer;
    std::optional<udp::endpoint> client;
    while (!stopping_) {
      udp::endpoint from;
      boost::system::error_code ec;
      const std::size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (!ec) {
        client = from;
        ws_.send_binary(std::string_view(buffer.data(), n));
      }
      const auto frame = ws_.read_frame(5ms);
      if (frame && frame->opcode == RawWsClient::BINARY && client) {
        socket_.send_to(asio::buffer(frame->payload), *client, 0, ec);
      }
    }
  }

  RawWsClient& ws_;
  asio::io_context io_;
  udp::socket socket_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class RelayCloseStableTest : public server::testing::StableTest {};

TEST_F(RelayCloseStableTest, AFriendsCloseFrameEndsItsRiderAtOnceThoughTheConnectionStays) {
  testsupport::LogCapture logs;
  server::ServerConfig config = server::testing::test_config(dir_);
  config.game.spawn_delay_ms = 20;
  server::RunningServer server = start_server(config);
  auto events = server.events().subscribe();
  server.set_invite_code(std::string(CODE));
  const auto rider = db::testing::make_rider(server.db(), {.user_name = "anna"});
  const std::string ticket =
      db::issue_token(server.db(), db::TokenKind::ticket, rider.account_id, 86400);

  {
    RawWsClient ws(server.http_addr(), "/hollimar/relay?code=" + std::string(CODE));
    Bridge bridge(ws);
    ProbeConnection connection = open_connection(runtime_.context().get_executor(),
                                                 bridge.endpoint(), crypto::resolve_handshake_key(),
                                                 [] { return std::chrono::steady_clock::now(); });
    runtime_.block_on(testing::enter_world(connection, "anna", rider.account_id, ticket,
                                           std::chrono::steady_clock::now() + 10s));
    bridge.stop();

    bool left = false;
    const auto closed_at = std::chrono::steady_clock::now();
    ws.send_close(1000);
    ASSERT_TRUE(testsupport::eventually([&] {
      while (const auto event = events.try_recv()) {
        left = left || std::holds_alternative<engine::event::PlayerLeft>(*event);
      }
      return left && logs.has({"game closed; ending its session"});
    }));
    // The relay's promise: the close ends the session at once, long before the closing
    // handshake's limit would drop the connection the friend keeps open.
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1s);
  }
  stop_server(std::move(server));
}

}  // namespace
}  // namespace hollimar::probe
