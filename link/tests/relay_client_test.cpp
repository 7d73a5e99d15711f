#include "link/relay_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/async/task.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/os.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/tls.hpp"
#include "tests/support/ws_host.hpp"

namespace hollimar::friends {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;
using testsupport::eventually;
using testsupport::TestRuntime;
using testsupport::WsFrame;
using testsupport::WsHost;
using Kind = WsFrame::Kind;

using testsupport::os::under_wine;

// The game client's side: a UDP socket of its own on this PC.
class GameSocket {
 public:
  GameSocket() : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  void send(const std::string& bytes, const udp::endpoint& to) {
    socket_.send_to(asio::buffer(bytes), to);
  }

  // The next datagram; none when nothing came in time.
  std::optional<std::string> receive(std::chrono::milliseconds limit = 5s) {
    std::array<char, 4096> buffer;
    udp::endpoint from;
    std::optional<std::string> got;
    socket_.async_receive_from(asio::buffer(buffer), from,
                               [&](boost::system::error_code ec, std::size_t n) {
                                 if (!ec) got = std::string(buffer.data(), n);
                               });
    io_.restart();
    io_.run_for(limit);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    return got;
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

// One relay task on a local socket, stopped by the test.
class RelayRun {
 public:
  RelayRun(TestRuntime& runtime, std::string url, RelayOptions options) {
    async::StopSource tx(runtime.context().get_executor());
    async::StopToken rx = tx.token();
    stop_.emplace(std::move(tx));
    udp::socket socket(runtime.context(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
    addr_ = socket.local_endpoint();
    auto blocking = runtime.blocking().get_executor();
    task_.emplace(
        runtime.context().get_executor(),
        run_relay(std::move(socket), std::move(url), std::move(rx), blocking, std::move(options)));
  }
  ~RelayRun() {
    stop();
    if (!eventually([&] { return task_->ended(); }, 5s)) task_->abort();
  }

  const udp::endpoint& addr() const { return addr_; }
  void stop() { stop_->request_stop(); }
  bool ends_within(std::chrono::milliseconds limit) {
    return eventually([&] { return task_->ended(); }, limit);
  }

 private:
  udp::endpoint addr_;
  std::optional<async::StopSource> stop_;
  std::optional<async::Task> task_;
};

std::string relay_url(const WsHost& host) {
  return "ws://127.0.0.1:" + std::to_string(host.port()) + "/hollimar/relay?code=ABCDEFGHJK";
}

RelayOptions quick() {
  RelayOptions options;
  options.ping_interval = 200ms;
  return options;
}

class RelayClientTest : public ::testing::Test {
 protected:
  testsupport::LogCapture logs_;
  TestRuntime runtime_;
  GameSocket game_;
};

TEST_F(RelayClientTest, OpensNothingWithoutDatagramsAndStopsAtOnce) {
  WsHost host(WsHost::Mode::echo);
  RelayRun relay(runtime_, relay_url(host), quick());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.tcp_connections(), 0);
  relay.stop();
  // At once: a relay that waited for a timer of its own would take seconds.
  EXPECT_TRUE(relay.ends_within(2s));
}

TEST_F(RelayClientTest, TheFirstDatagramOpensTheWebsocket) {
  WsHost host(WsHost::Mode::echo);
  RelayRun relay(runtime_, relay_url(host), quick());
  game_.send("hello", relay.addr());
  EXPECT_EQ(game_.receive(), "hello");
  EXPECT_THAT(host.targets(), ::testing::ElementsAre("/hollimar/relay?code=ABCDEFGHJK"));
  EXPECT_TRUE(logs_.has({"DEBUG", "hollimar_link::friend", "relay connected"}));
  const auto frames = host.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].kind, Kind::binary);
  EXPECT_EQ(frames[0].data, "hello");

  // An empty datagram is carried as an empty message, both ways.
  game_.send("", relay.addr());
  EXPECT_EQ(game_.receive(), "");
  EXPECT_EQ(host.openings(), 1);
}

TEST_F(RelayClientTest, PingsFollowAtTheInterval) {
#ifdef _WIN32
  GTEST_SKIP() << "WinHTTP's websocket sends no ping frames of ours: it keeps the connection "
                  "alive itself, at 15 s at the shortest";
#else
  WsHost host(WsHost::Mode::echo);
  // A long interval, so "at once" and "one interval later" stay apart on a loaded machine.
  RelayOptions options = quick();
  options.ping_interval = 1s;
  RelayRun relay(runtime_, relay_url(host), options);
  game_.send("hello", relay.addr());
  EXPECT_EQ(game_.receive(), "hello");
  ASSERT_TRUE(host.wait_count(Kind::ping, 3));
  const auto frames = host.frames();
  const auto pings = testsupport::frames_of(frames, Kind::ping);
  // The first ping comes at once, the next ones one interval apart.
  EXPECT_LT(pings[0].at - frames[0].at, 500ms);
  for (std::size_t i = 1; i < pings.size(); ++i) {
    EXPECT_GT(pings[i].at - pings[i - 1].at, 900ms);
    EXPECT_EQ(pings[i].data, "");
  }
#endif
}

TEST_F(RelayClientTest, AnswersGoToTheNewestSourcePort) {
  WsHost host(WsHost::Mode::echo);
  RelayRun relay(runtime_, relay_url(host), quick());
  GameSocket moved;
  game_.send("a", relay.addr());
  EXPECT_EQ(game_.receive(), "a");
  moved.send("b", relay.addr());
  EXPECT_EQ(moved.receive(), "b");
  EXPECT_EQ(game_.receive(300ms), std::nullopt);
  EXPECT_EQ(host.openings(), 1);
}

TEST_F(RelayClientTest, AfterTheHostClosesTheNextDatagramOpensANewWebsocket) {
  WsHost host(WsHost::Mode::close_after, 1);
  RelayRun relay(runtime_, relay_url(host), quick());
  game_.send("one", relay.addr());
  EXPECT_EQ(game_.receive(), "one");
  ASSERT_TRUE(eventually([&] { return logs_.has({"WARN", "relay connection closed"}); }));

  game_.send("two", relay.addr());
  EXPECT_EQ(game_.receive(), "two");
  EXPECT_EQ(host.openings(), 2);
  const auto frames = host.frames();
  const auto second = std::find_if(frames.begin(), frames.end(),
                                   [](const WsFrame& f) { return f.connection == 1; });
  ASSERT_NE(second, frames.end());
  EXPECT_EQ(second->kind, Kind::binary);
  EXPECT_EQ(second->data, "two");
}

TEST_F(RelayClientTest, ARefusedOpeningIsTriedAgainAtMostOnceASecond) {
  WsHost host(WsHost::Mode::refuse);
  RelayRun relay(runtime_, relay_url(host), quick());
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1500ms) {
    game_.send("knock", relay.addr());
    std::this_thread::sleep_for(50ms);
  }
  const int openings = host.openings();
  EXPECT_GE(openings, 1);
  EXPECT_LE(openings, 2);
  EXPECT_GE(logs_.count({"WARN", "hollimar_link::friend", "relay connection failed: "}), 1u);
  EXPECT_EQ(game_.receive(100ms), std::nullopt);
}

TEST_F(RelayClientTest, TheStopDrainsThenClosesEmpty) {
  WsHost host(WsHost::Mode::echo);
  RelayRun relay(runtime_, relay_url(host), quick());
  game_.send("a", relay.addr());
  EXPECT_EQ(game_.receive(), "a");

  relay.stop();
  std::chrono::steady_clock::time_point last_sent;
  for (const char* bytes : {"b", "c", "d"}) {
    game_.send(bytes, relay.addr());
    last_sent = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20ms);
  }
  // Wine's WinHTTP puts the code 1005 into an empty close frame, which the host refuses as a
  // protocol error: there the closing shows as the websocket's end.
  const Kind closing = under_wine() ? Kind::ended : Kind::close;
  ASSERT_TRUE(host.wait_count(closing, 1));
  EXPECT_TRUE(relay.ends_within(2s));

  std::vector<std::string> carried;
  for (const auto& f : testsupport::frames_of(host.frames(), Kind::binary)) {
    carried.push_back(f.data);
  }
  EXPECT_THAT(carried, ::testing::ElementsAre("a", "b", "c", "d"));
  const auto close = testsupport::frames_of(host.frames(), closing).at(0);
  if (closing == Kind::close) {
    EXPECT_EQ(close.close_code, 0);
  }
  EXPECT_GE(close.at - last_sent, 40ms);
}

TEST_F(RelayClientTest, AConnectThatHangsTimesOutAndAStopEndsIt) {
  WsHost host(WsHost::Mode::silent);
  RelayOptions options = quick();
  options.connect_timeout = 300ms;
  {
    RelayRun relay(runtime_, relay_url(host), options);
    game_.send("x", relay.addr());
    EXPECT_TRUE(eventually([&] { return logs_.has({"WARN", "relay connection failed: "}); }, 3s));
  }

  options.connect_timeout = 10s;
  RelayRun relay(runtime_, relay_url(host), options);
  game_.send("x", relay.addr());
  ASSERT_TRUE(eventually([&] { return host.tcp_connections() == 2; }));
  relay.stop();
  EXPECT_TRUE(relay.ends_within(1s));
}

// A host that breaks the relay's limits loses the websocket, and the next datagram opens a
// new one: a message over the limit ends it with close code 1009, from its head alone where
// the websocket library reads heads (the host never sends the rest) and once more than the
// limit has come where it does not (WinHTTP), and a close the host never completes ends when
// its limit has passed.
TEST_F(RelayClientTest, AHostBeyondTheLimitsLosesTheWebsocket) {
  struct Case {
    WsHost::Mode mode;
    std::uint16_t friend_close_code;
  };
  for (const auto& c :
       {Case{WsHost::Mode::oversized, 1009}, Case{WsHost::Mode::oversized_whole, 1009},
        Case{WsHost::Mode::close_and_hold, 0}}) {
#ifdef _WIN32
    // WinHTTP hands a message over as its bytes come, never the length its head announces.
    if (c.mode == WsHost::Mode::oversized) continue;
#endif
    logs_.clear();
    WsHost host(c.mode);
    RelayOptions options = quick();
    // Long enough to read the rest of an oversized message on a loaded machine; short for the
    // close that the host never completes.
    options.close_timeout = c.mode == WsHost::Mode::close_and_hold ? 300ms : 5000ms;
    RelayRun relay(runtime_, relay_url(host), options);
    game_.send("hello", relay.addr());
    ASSERT_TRUE(eventually([&] {
      return logs_.has({"WARN", "relay connection closed"});
    })) << static_cast<int>(c.mode);
    if (c.friend_close_code) {
      // The host records the close once its side of the closing handshake is done.
      ASSERT_TRUE(host.wait_count(Kind::close, 1))
          << static_cast<int>(c.mode) << ": " << testsupport::describe(host.frames());
      const auto closes = testsupport::frames_of(host.frames(), Kind::close);
      ASSERT_EQ(closes.size(), 1u);
      EXPECT_EQ(closes[0].close_code, c.friend_close_code);
    } else {
      EXPECT_TRUE(host.wait_count(Kind::ended, 1));
    }
    EXPECT_EQ(game_.receive(100ms), std::nullopt);

    game_.send("again", relay.addr());
    EXPECT_TRUE(eventually([&] { return host.openings() == 2; })) << static_cast<int>(c.mode);
  }
}

TEST_F(RelayClientTest, SecureWebsocketChecksTheHostName) {
#ifdef _WIN32
  GTEST_SKIP() << "no TLS stand-in on Windows (it needs OpenSSL)";
#else
  WsHost host(WsHost::Mode::echo);
  const auto good = testsupport::make_test_certificate({"localhost"}, {"127.0.0.1"});
  testsupport::TlsStandIn tls(good, host.endpoint());
  RelayOptions options = quick();
  options.extra_trust_pem = good.cert_pem;
  {
    RelayRun relay(runtime_,
                   "wss://localhost:" + std::to_string(tls.port()) + "/hollimar/relay?code=A",
                   options);
    game_.send("secret", relay.addr());
    EXPECT_EQ(game_.receive(), "secret");
    EXPECT_EQ(tls.handshakes(), 1);
  }

  // A certificate for another name is refused, though it is trusted.
  const auto other = testsupport::make_test_certificate({"other.example"});
  testsupport::TlsStandIn wrong(other, host.endpoint());
  options.extra_trust_pem = other.cert_pem;
  RelayRun relay(runtime_,
                 "wss://localhost:" + std::to_string(wrong.port()) + "/hollimar/relay?code=A",
                 options);
  game_.send("secret", relay.addr());
  EXPECT_TRUE(eventually([&] { return logs_.has({"WARN", "relay connection failed: "}); }, 5s));
  EXPECT_EQ(host.openings(), 1);
  EXPECT_EQ(game_.receive(200ms), std::nullopt);
#endif
}

}  // namespace
}  // namespace hollimar::friends
