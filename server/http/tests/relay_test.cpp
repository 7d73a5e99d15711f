// The relay route and the host relay behind it, with a websocket test client as the friend
// and a plain UDP socket standing in for the engine.
#include "server/http/relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <set>
#include <thread>

#include "base/async/task.hpp"
#include "server/db/handle.hpp"
#include "server/http/share.hpp"
#include "tests/support/base/http/served_router.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/os.hpp"
#include "tests/support/raw_ws_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ws_client.hpp"

namespace hollimar::share {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using testsupport::DEADLINE;
using testsupport::RawWsClient;
using testsupport::WsClient;
using testsupport::WsEvent;

constexpr std::string_view CODE = "ABCDEFGHJK";
const std::string RELAY_PATH = "/hollimar/relay?code=" + std::string(CODE);

// The engine's side: a UDP socket that the test reads with a deadline.
class TestEngine {
 public:
  explicit TestEngine(const char* address = "127.0.0.1")
      : socket_(io_, udp::endpoint(asio::ip::make_address(address), 0)) {}

  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  struct Datagram {
    std::string bytes;
    udp::endpoint from;
  };
  // The next datagram, or none within `timeout`.
  std::optional<Datagram> receive(std::chrono::milliseconds timeout = DEADLINE) {
    std::array<char, 4096> buffer;
    Datagram d;
    boost::system::error_code result = asio::error::would_block;
    std::size_t n = 0;
    socket_.async_receive_from(asio::buffer(buffer), d.from,
                               [&](boost::system::error_code ec, std::size_t got) {
                                 result = ec;
                                 n = got;
                               });
    io_.restart();
    io_.run_for(timeout);
    if (!io_.stopped()) {
      // Nothing came in time: end the receive before its buffer goes.
      socket_.cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (result) return std::nullopt;
    d.bytes.assign(buffer.data(), n);
    return d;
  }
  void send_to(std::string_view bytes, const udp::endpoint& to) {
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to);
  }
  // The same where a failure changes nothing (a relay's socket already closed).
  void try_send_to(std::string_view bytes, const udp::endpoint& to) {
    boost::system::error_code ignored;
    socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
  }

 private:
  asio::io_context io_;
  udp::socket socket_;
};

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() : db_(db::open(dir_.path() / "hollimar.sqlite3")) {
    auto [sender, receiver] = engine::make_end_session_channel(runtime_.context().get_executor());
    end_session_ = std::make_unique<engine::EndSessionSender>(std::move(sender));
    gone_ = std::make_unique<engine::EndSessionReceiver>(std::move(receiver));
    auto [events, unused] = engine::make_event_channel(runtime_.context().get_executor());
    events_ = std::make_unique<engine::EventSender>(std::move(events));
    invite_->set(std::string(CODE));
  }

  // Serves the sharing routes with the engine at `engine`.
  void serve(const udp::endpoint& engine, ShareLimits limits = {}, http::Options options = {}) {
    served_.reset();
    served_ = std::make_unique<http::testing::ServedRouter>(
        runtime_,
        router(server::ShareState{"Test", engine, db_, *events_, invite_, *end_session_, limits,
                                  relays_, clock_}),
        options);
  }
  void serve(ShareLimits limits = {}) { serve(engine_.endpoint(), limits); }
  // The stable's limits, but relays opened at any rate: for the tests of many relays at once.
  static ShareLimits any_rate() {
    ShareLimits limits;
    limits.relays.anonymous_opens = {1'000'000, 1'000'000};
    limits.relays.friend_opens = {1'000'000, 1'000'000};
    limits.relays.friend_places = 64;
    return limits;
  }

  // Joins as `name` and gives the relay path with the join's ticket.
  std::string join_path(const std::string& name) {
    JoinRequest request{std::string(CODE), name, name + "-device-key-of-16", std::nullopt};
    const auto reply =
        http::testing::exchange(served_->endpoint(), "POST", "/hollimar/join", request.serialize(),
                                "Content-Type: application/json\r\n");
    const auto admitted = JoinResponse::deserialize(reply.body);
    EXPECT_TRUE(admitted && admitted->ok) << reply.body;
    return RELAY_PATH + "&ticket=" + relay_ticket(admitted ? admitted->launcher_hash : "");
  }

  std::unique_ptr<WsClient> open(const std::string& target = RELAY_PATH) {
    auto client = WsClient::open(served_->endpoint(), target);
    if (!client) {
      ADD_FAILURE() << "refused with " << client.error().status << ": " << client.error().body;
      return nullptr;
    }
    return std::move(*client);
  }

  // The relay's address, as the engine sees it, from a first message.
  udp::endpoint via(WsClient& client, TestEngine& engine) {
    EXPECT_TRUE(client.send_binary("hello"));
    auto d = engine.receive();
    if (!d) {
      ADD_FAILURE() << "nothing reached the engine";
      return {};
    }
    EXPECT_EQ(d->bytes, "hello");
    return d->from;
  }

  // The next end-session request, or none within `timeout`.
  std::optional<engine::EndSessionRequest> next_gone(std::chrono::milliseconds timeout = DEADLINE) {
    std::optional<engine::EndSessionRequest> request;
    testsupport::eventually([&] { return (request = gone_->try_receive()).has_value(); }, timeout);
    return request;
  }
  // Whether `request` ends the session of `via`, for the reason given.
  static bool is_gone(const engine::EndSessionRequest& request, const udp::endpoint& via,
                      engine::PeerGone::Why why = engine::PeerGone::Why::closed) {
    const engine::PeerGone expected{via, nullptr, why};
    return engine::debug_text(request) == engine::debug_text(expected);
  }
  void expect_one_gone(const udp::endpoint& via,
                       engine::PeerGone::Why why = engine::PeerGone::Why::closed) {
    const auto gone = next_gone();
    ASSERT_TRUE(gone);
    EXPECT_TRUE(is_gone(*gone, via, why)) << engine::debug_text(*gone);
    EXPECT_FALSE(next_gone(std::chrono::milliseconds(300)));
  }

  // Two places, both held by one friend's relays that never read: its oldest, seen forwarding
  // (one still in its handshake would be dropped at once), and another; and the relay path of
  // a second friend, holding none, which wins a place from the first.
  struct BothHeld {
    std::unique_ptr<RawWsClient> oldest;
    udp::endpoint oldest_via;
    std::unique_ptr<RawWsClient> kept;
    std::string light;
  };
  std::optional<BothHeld> hold_both_places() {
    const std::string heavy = join_path("Heavy");
    BothHeld held;
    held.light = join_path("Light");
    held.oldest = std::make_unique<RawWsClient>(served_->endpoint(), heavy);
    held.oldest->send_binary("hello");
    const auto first = engine_.receive();
    if (!first) return std::nullopt;
    held.oldest_via = first->from;
    held.kept = std::make_unique<RawWsClient>(served_->endpoint(), heavy);
    return held;
  }

  testsupport::TempDir dir_;
  db::Db db_;
  testsupport::TestRuntime runtime_;
  std::unique_ptr<engine::EndSessionSender> end_session_;
  std::unique_ptr<engine::EndSessionReceiver> gone_;
  std::unique_ptr<engine::EventSender> events_;
  std::shared_ptr<server::InviteStore> invite_ = std::make_shared<server::InviteStore>();
  TestEngine engine_;
  // Dropped before the runtime: relays still open are aborted then.
  std::shared_ptr<async::TaskGroup> relays_ = relay_group();
  // The relays' opening rate runs on it.
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
  std::unique_ptr<http::testing::ServedRouter> served_;
};

TEST_F(RelayTest, EachMessageIsOneDatagramAndEachDatagramOneMessage) {
  testsupport::LogCapture logs;
  serve();
  auto client = open();
  ASSERT_TRUE(client);
  const udp::endpoint relay = via(*client, engine_);
  EXPECT_EQ(relay.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(relay.port(), engine_.endpoint().port());

  // Sizes: empty, exactly 1500, and 1501 (dropped: the next message comes first).
  for (const std::size_t size : {std::size_t{0}, std::size_t{1500}}) {
    ASSERT_TRUE(client->send_binary(std::string(size, 'x')));
    const auto d = engine_.receive();
    ASSERT_TRUE(d) << size;
    EXPECT_EQ(d->bytes.size(), size);
    EXPECT_EQ(d->from, relay);
  }
  ASSERT_TRUE(client->send_binary(std::string(1501, 'y')));
  ASSERT_TRUE(client->send_text("text is dropped"));
  ASSERT_TRUE(client->send_binary("after"));
  EXPECT_EQ(engine_.receive().value().bytes, "after");

  // A ping is answered with its payload; the relay itself sends nothing else.
  ASSERT_TRUE(client->ping("are you there"));
  const auto pong = client->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, WsEvent::Kind::pong);
  EXPECT_EQ(pong->data, "are you there");

  // The engine's datagrams come back one message each, in order.
  engine_.send_to("reply one", relay);
  engine_.send_to(std::string(2000, 'z'), relay);
  EXPECT_EQ(client->next_binary(), "reply one");
  EXPECT_EQ(client->next_binary(), std::string(2000, 'z'));
  EXPECT_FALSE(client->next(std::chrono::milliseconds(200)));

  EXPECT_EQ(logs.count({"DEBUG", "hollimar_server::share: relay opened",
                        "via=127.0.0.1:" + std::to_string(relay.port())}),
            1u);
  client->close();
  expect_one_gone(relay);
}

TEST_F(RelayTest, EveryEndOfTheWebsocketEndsItsOwnSessionOnce) {
  serve();
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  const udp::endpoint first_via = via(*first, engine_);
  const udp::endpoint second_via = via(*second, engine_);
  EXPECT_NE(first_via, second_via);

  // A closing handshake.
  first->close();
  expect_one_gone(first_via);
  // The other relay goes on.
  engine_.send_to("still here", second_via);
  EXPECT_EQ(second->next_binary(), "still here");

  // The end of the stream without a close.
  second->drop();
  expect_one_gone(second_via);

  // A closed websocket before anything was sent still names its address.
  auto third = open();
  ASSERT_TRUE(third);
  third->close();
  const auto gone = next_gone();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(std::holds_alternative<engine::PeerGone>(*gone));
}

// The end hands the engine the relay's socket with PeerGone: while the engine holds it, the
// relay's address stays bound, so no other relay (or anything else) takes it while what was
// sent from it may still be on its way. The relay itself has ended all the same: its place
// takes the next friend. Once the engine lets go, the socket goes.
TEST_F(RelayTest, TheEndHandsTheEngineTheSocketThatKeepsItsAddress) {
  ShareLimits limits;
  limits.relays.places = 1;
  serve(limits);
  auto first = open();
  ASSERT_TRUE(first);
  const udp::endpoint first_via = via(*first, engine_);
  first->close();
  auto gone = next_gone();
  ASSERT_TRUE(gone);
  ASSERT_TRUE(is_gone(*gone, first_via));
  ASSERT_TRUE(std::get<engine::PeerGone>(*gone).lease);

  const auto can_bind = [](const udp::endpoint& at) {
    asio::io_context io;
    udp::socket socket(io, at.protocol());
    boost::system::error_code ec;
    socket.bind(at, ec);
    return !ec;
  };
  EXPECT_FALSE(can_bind(first_via));
  std::unique_ptr<WsClient> second;
  ASSERT_TRUE(testsupport::eventually([&] {
    auto opened = WsClient::open(served_->endpoint(), RELAY_PATH);
    if (opened) second = std::move(*opened);
    return second != nullptr;
  }));
  EXPECT_NE(via(*second, engine_), first_via);

  gone.reset();
  EXPECT_TRUE(testsupport::eventually([&] { return can_bind(first_via); }));
}

TEST_F(RelayTest, AFailedSendToTheFriendEndsTheRelayOnce) {
  serve();
  auto client = open();
  ASSERT_TRUE(client);
  const udp::endpoint relay = via(*client, engine_);
  client->drop();
  // The engine keeps talking to a friend who is gone.
  for (int i = 0; i < 20; ++i) engine_.send_to("lost", relay);
  expect_one_gone(relay);
}

TEST_F(RelayTest, AnIpv6EngineIsReachedFromALoopbackIpv6Socket) {
  TestEngine engine6("::1");
  serve(engine6.endpoint());
  auto client = open();
  ASSERT_TRUE(client);
  const udp::endpoint relay = via(*client, engine6);
  EXPECT_EQ(relay.address(), asio::ip::make_address("::1"));
  engine6.send_to("back", relay);
  EXPECT_EQ(client->next_binary(), "back");
  client->close();
  expect_one_gone(relay);
}

TEST_F(RelayTest, RefusalsComeBeforeAnyRelay) {
  testsupport::LogCapture logs;
  serve();
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  for (const auto& c : {Case{"/hollimar/relay", 400, ""}, Case{"/hollimar/relay?x=1", 400, ""},
                        Case{RELAY_PATH + "&code=ABCDEFGHJK", 400, ""},
                        Case{"/hollimar/relay?code=abcdefghjk", 403, "invalid invite"},
                        Case{"/hollimar/relay?code=", 403, "invalid invite"}}) {
    const auto refused = WsClient::open(served_->endpoint(), c.target);
    ASSERT_FALSE(refused) << c.target;
    EXPECT_EQ(refused.error().status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(refused.error().body, c.body);
    }
  }
  // Not a websocket request: refused even with the right code.
  const auto plain = http::testing::exchange(served_->endpoint(), "GET", RELAY_PATH);
  EXPECT_EQ(plain.status, 400u);
  EXPECT_FALSE(next_gone(std::chrono::milliseconds(100)));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("hollimar_server::share"), std::string::npos) << line;
  }

  // The code is read from the query whatever else it holds.
  EXPECT_TRUE(WsClient::open(served_->endpoint(), "/hollimar/relay?v=2&code=ABCDEFGHJK"));
  // A stale secret.
  invite_->set("ZZZZZZZZZZ");
  const auto stale = WsClient::open(served_->endpoint(), RELAY_PATH);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status, 403u);
  EXPECT_EQ(stale.error().body, "invalid invite");
}

TEST_F(RelayTest, ChangingTheInviteEndsOpenRelaysButStoringItAgainDoesNot) {
  serve();
  auto client = open();
  ASSERT_TRUE(client);
  const udp::endpoint relay = via(*client, engine_);
  invite_->set(std::string(CODE));  // the same code: no change
  ASSERT_TRUE(client->send_binary("kept"));
  EXPECT_EQ(engine_.receive().value().bytes, "kept");
  EXPECT_FALSE(next_gone(std::chrono::milliseconds(100)));

  invite_->set("ZZZZZZZZZZ");
  const auto closed = client->next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, WsEvent::Kind::closed);
  EXPECT_EQ(closed->close_code, 1008);
  expect_one_gone(relay);

  // Clearing the invite ends relays too.
  auto other = open("/hollimar/relay?code=ZZZZZZZZZZ");
  ASSERT_TRUE(other);
  const udp::endpoint other_via = via(*other, engine_);
  invite_->set(std::nullopt);
  EXPECT_EQ(other->next().value().close_code, 1008);
  expect_one_gone(other_via);
}

// Relays without a ticket take half the places; a friend's relays with its join's ticket take
// the rest, and the 65th relay is refused.
TEST_F(RelayTest, TheSixtyFifthRelayIsRefused) {
  testsupport::LogCapture logs;
  serve(any_rate());
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(open());
    ASSERT_TRUE(clients.back()) << i;
  }
  const auto expect_refused = [&](const std::string& path) {
    const auto refused = WsClient::open(served_->endpoint(), path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 503u);
    EXPECT_EQ(refused.error().body, "too many friends are connected");
  };
  expect_refused(RELAY_PATH);
  const std::string friends = join_path("Friend");
  for (int i = 32; i < 64; ++i) {
    clients.push_back(open(friends));
    ASSERT_TRUE(clients.back()) << i;
  }
  expect_refused(friends);
  EXPECT_EQ(logs.count({"WARN", "hollimar_server::share: relay refused: too many relays"}), 2u);

  // A relay that ends gives its place back: when its task ends, just after it has asked the
  // engine to end its session, so a friend opening again at once may still meet the refusal.
  clients.front()->close();
  ASSERT_TRUE(next_gone());
  EXPECT_TRUE(testsupport::eventually(
      [&] { return WsClient::open(served_->endpoint(), RELAY_PATH).has_value(); }));
}

// When every place is taken, a friend holding none wins one from a friend holding two, whose
// oldest relay ends as any ended relay does: its websocket closes (code 1013, try again later)
// and the engine ends its session; the other relays go on.
TEST_F(RelayTest, ARelayThatGivesWayEndsAsAnyEndedRelay) {
  testsupport::LogCapture logs;
  ShareLimits limits;
  limits.relays.places = 2;
  serve(limits);
  const std::string heavy = join_path("Heavy");
  const std::string light = join_path("Light");
  auto oldest = open(heavy);
  ASSERT_TRUE(oldest);
  const udp::endpoint oldest_via = via(*oldest, engine_);
  auto kept = open(heavy);
  ASSERT_TRUE(kept);
  const udp::endpoint kept_via = via(*kept, engine_);

  auto newcomer = open(light);
  ASSERT_TRUE(newcomer);
  const auto closed = oldest->next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, WsEvent::Kind::closed);
  EXPECT_EQ(closed->close_code, 1013);
  expect_one_gone(oldest_via, engine::PeerGone::Why::gave_way);
  EXPECT_EQ(logs.count({"WARN", "relay gave way to a friend holding fewer"}), 1u);

  via(*newcomer, engine_);
  engine_.send_to("still here", kept_via);
  const auto reply = kept->next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->data, "still here");
  // Each holds one now: the heavy friend asking again wins nothing.
  const auto refused = WsClient::open(served_->endpoint(), heavy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503u);
}

// A friend made to give way that never answers the close: its relay keeps its place until its
// connection ends, within the give-way limit rather than the close limit, and the friend that
// won the place is answered only then. So the stable never holds more relay connections than
// places, however slowly the friend that gave way goes.
TEST_F(RelayTest, ARelayThatGivesWayHoldsItsPlaceUntilItsConnectionEnds) {
  ShareLimits limits;
  limits.relays.places = 2;
  limits.relay_give_way_limit = 500ms;
  limits.relay_close_limit = 20s;
  serve(limits);
  const auto heavy = hold_both_places();
  ASSERT_TRUE(heavy);

  const auto asked = std::chrono::steady_clock::now();
  RawWsClient newcomer(served_->endpoint(), heavy->light);  // returns at its 101
  const auto waited = std::chrono::steady_clock::now() - asked;
  // The connection of the relay that gave way had ended before the newcomer's relay opened.
  EXPECT_TRUE(heavy->oldest->ended_within(100ms));
  EXPECT_GE(waited, limits.relay_give_way_limit - 50ms);
  EXPECT_LT(waited, limits.relay_close_limit);
  const auto gone = next_gone();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(is_gone(*gone, heavy->oldest_via, engine::PeerGone::Why::gave_way));
  EXPECT_FALSE(heavy->kept->ended_within(100ms));
  newcomer.send_binary("in");
  EXPECT_EQ(engine_.receive().value().bytes, "in");
}

// A friend that won a place which does not come free within its wait is refused as by a full
// stable; the place is free once the relay that gave it way has ended.
TEST_F(RelayTest, AWonPlaceThatDoesNotComeFreeInTimeIsRefused) {
  testsupport::LogCapture logs;
  ShareLimits limits;
  limits.relays.places = 2;
  limits.relay_give_way_limit = 1s;
  limits.place_wait = 100ms;
  serve(limits);
  const auto heavy = hold_both_places();
  ASSERT_TRUE(heavy);
  const auto refused = WsClient::open(served_->endpoint(), heavy->light);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503u);
  EXPECT_EQ(logs.count({"relay refused: the place it won did not come free in time"}), 1u);
  EXPECT_TRUE(heavy->oldest->ended_within(DEADLINE));
  EXPECT_TRUE(testsupport::eventually(
      [&] { return WsClient::open(served_->endpoint(), heavy->light).has_value(); }));
  EXPECT_FALSE(heavy->kept->ended_within(100ms));
}

// A relay whose place went to another friend before it started watching for that (during its
// opening handshake, say) is closed with code 1013 there: no socket, no session, no record of
// a relay opened, nothing for the engine to end.
TEST_F(RelayTest, ARelayThatMustGiveWayBeforeItStartsIsClosedBeforeItIsSetUp) {
  testsupport::LogCapture logs;
  const auto strand = asio::make_strand(runtime_.context());
  tcp::acceptor acceptor(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto give_way = std::make_shared<GateSignal>();
  give_way->fire();
  RelayOptions options;
  options.give_way = give_way;
  const auto serve_one = [&]() -> asio::awaitable<void> {
    RelaySocket ws(co_await acceptor.async_accept(asio::use_awaitable));
    co_await ws.async_accept(asio::use_awaitable);
    co_await run_relay(std::move(ws), engine_.endpoint(), *end_session_, std::move(options));
  };
  async::Task server = async::Task::on_serial(strand, serve_one());
  {
    RawWsClient friend_side(acceptor.local_endpoint(), "/hollimar/relay");
    const auto frame = friend_side.read_frame(DEADLINE);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, RawWsClient::CLOSE);
    ASSERT_GE(frame->payload.size(), 2u);
    EXPECT_EQ((static_cast<unsigned char>(frame->payload[0]) << 8) |
                  static_cast<unsigned char>(frame->payload[1]),
              1013);
    friend_side.send_close(1013);
  }
  runtime_.block_on(server.join());
  EXPECT_FALSE(next_gone(300ms));
  EXPECT_EQ(logs.count({"relay opened"}), 0u);
}

// A holder of the invite that spends the stable's rate leaves a friend that joined its own: the
// friend's relay, with its join's ticket, is admitted; a ticket the stable never gave is none.
TEST_F(RelayTest, AFriendThatJoinedOpensItsRelayWhileTheStablesRateIsSpent) {
  ShareLimits limits;
  limits.relays.anonymous_opens = {2, 4};
  serve(limits);
  const std::string friends = join_path("Friend");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(open()) << i;
  for (const std::string& path : {RELAY_PATH, RELAY_PATH + "&ticket=" + std::string(64, 'a')}) {
    const auto refused = WsClient::open(served_->endpoint(), path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().status, 503u) << path;
  }
  auto client = open(friends);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->send_binary("hello"));
  EXPECT_EQ(engine_.receive().value().bytes, "hello");
}

// New relays are admitted at the stable's rate, whoever opens them: its burst at once, then one
// each time a relay's worth has refilled. Past it a relay is refused as when every place is
// taken; a relay that ends gives no opening back, and a wrong secret spends none.
TEST_F(RelayTest, RelaysOpenedPastTheRateAreRefusedUntilItRefills) {
  testsupport::LogCapture logs;
  ShareLimits limits;
  limits.relays.anonymous_opens = {2, 4};  // two a second, four at once
  serve(limits);
  const auto expect_refused = [&](const char* when) {
    const auto refused = WsClient::open(served_->endpoint(), RELAY_PATH);
    ASSERT_FALSE(refused) << when;
    EXPECT_EQ(refused.error().status, 503u) << when;
    EXPECT_EQ(refused.error().body, "too many friends are connected") << when;
  };
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(open());
    ASSERT_TRUE(clients.back()) << i;
  }
  expect_refused("past the burst");
  expect_refused("again");
  EXPECT_EQ(logs.count({"WARN", "hollimar_server::share: relay refused: relays opened too fast"}),
            2u);
  EXPECT_EQ(logs.count({"relay refused: too many relays"}), 0u);
  for (auto& client : clients) client->close();
  for (std::size_t i = 0; i < clients.size(); ++i) ASSERT_TRUE(next_gone()) << i;
  expect_refused("the relays ended, but their openings are spent");

  clock_->advance(499ms);
  expect_refused("before a relay's worth has refilled");
  clock_->advance(1ms);
  const auto stranger = WsClient::open(served_->endpoint(), "/hollimar/relay?code=ZZZZZZZZZZ");
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().status, 403u);
  auto admitted = open();
  EXPECT_TRUE(admitted) << "the refill admits one";
  expect_refused("and only one");
}

TEST_F(RelayTest, AMessageOverTheLimitEndsTheRelayWithCode1009) {
  serve();
  auto client = open();
  ASSERT_TRUE(client);
  const udp::endpoint relay = via(*client, engine_);
  client->send_binary(std::string(70 * 1024, 'x'));
  const auto closed = client->next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, WsEvent::Kind::closed) << closed->data;
  EXPECT_EQ(closed->close_code, 1009);
  expect_one_gone(relay);
  EXPECT_FALSE(engine_.receive(std::chrono::milliseconds(100)));
}

TEST_F(RelayTest, ASilentRelayEndsButPingsKeepItOpen) {
  ShareLimits limits;
  limits.relay_idle = std::chrono::milliseconds(400);
  serve(limits);
  auto pinging = open();
  auto silent = open();
  ASSERT_TRUE(pinging && silent);
  const udp::endpoint pinging_via = via(*pinging, engine_);
  const udp::endpoint silent_via = via(*silent, engine_);
  // Pings only, for well over the limit.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(pinging->ping(""));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto gone = next_gone();
  ASSERT_TRUE(gone);
  EXPECT_EQ(engine::debug_text(*gone), engine::debug_text(engine::PeerGone{silent_via}));
  EXPECT_FALSE(next_gone(std::chrono::milliseconds(100)));
  engine_.send_to("alive", pinging_via);
  bool got = false;
  while (auto event = pinging->next()) {
    if (event->kind == WsEvent::Kind::pong) continue;
    EXPECT_EQ(event->data, "alive");
    got = true;
    break;
  }
  EXPECT_TRUE(got);
}

// A friend that sends a close frame and keeps its TCP connection open: the relay ends at once,
// answers the close, and drops the connection once the closing handshake's limit has passed.
TEST_F(RelayTest, AFriendsCloseEndsTheRelayAtOnceAndItsHandshakeHasALimit) {
  ShareLimits limits;
  limits.relay_close_limit = 1s;
  serve(limits);
  RawWsClient friend_side(served_->endpoint(), RELAY_PATH);
  friend_side.send_binary("hello");
  const auto first = engine_.receive();
  ASSERT_TRUE(first);

  const auto closed_at = std::chrono::steady_clock::now();
  friend_side.send_close(1000);
  const auto gone = next_gone();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(is_gone(*gone, first->from));
  // Not after the handshake's limit: the relay did not wait for the friend to end its side.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, limits.relay_close_limit);
  const auto answer = friend_side.read_frame(DEADLINE);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->opcode, RawWsClient::CLOSE);
  EXPECT_TRUE(friend_side.ended_within(DEADLINE));
}

// A friend that never reads while the engine keeps talking: the relay's write to it blocks,
// and either limit ends the relay and frees its place: the write limit, or the idle limit,
// whose timer does not wait for the write.
TEST_F(RelayTest, AFriendThatNeverReadsLosesItsRelayAndItsPlace) {
  struct Case {
    const char* name;
    std::chrono::milliseconds write_limit;
    std::chrono::milliseconds idle;
  };
  if (testsupport::os::under_wine()) {
    // The write-limit case passes alone under wine but fails whenever other programs load the
    // machine (as the Windows leg's parallel tests do).
    GTEST_SKIP() << "under wine the drop of the connection does not reliably end a write the "
                    "friend never reads (never for the idle timer's drop, not under load for the "
                    "write limit's); to be checked on Windows itself";
  }
  for (const auto& c : {Case{"write limit", 500ms, 90s}, Case{"idle limit", 60s, 2s}}) {
    ShareLimits limits;
    limits.relays.places = 1;
    limits.relay_write_limit = c.write_limit;
    limits.relay_idle = c.idle;
    serve(limits);
    RawWsClient stuck(served_->endpoint(), RELAY_PATH, 4096);
    stuck.send_binary("hello");
    const auto first = engine_.receive();
    ASSERT_TRUE(first) << c.name;

    // Far more than the connection's buffers hold, until the relay gives up.
    const std::string datagram(1400, 'd');
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + DEADLINE;
    while (!ended && std::chrono::steady_clock::now() < until) {
      for (int i = 0; i < 64; ++i) engine_.send_to(datagram, first->from);
      std::this_thread::sleep_for(1ms);
      while (const auto gone = gone_->try_receive()) ended = ended || is_gone(*gone, first->from);
    }
    EXPECT_TRUE(ended) << c.name;
    EXPECT_TRUE(testsupport::eventually([&] {
      return WsClient::open(served_->endpoint(), RELAY_PATH).has_value();
    })) << c.name;
  }
}

// Every relay the stable has, ending at once: dropped by their friends (the way a relay's end
// met a receive's completion on another thread, freeing the relay there while its strand still
// ran one of its wake-ups), closed by them, ended by the invite's change or aborted by the
// stable's stop, the last three while the engine's datagrams and the friends' messages are in
// flight. Each asks the engine once to end its session (an aborted one not at all), and a
// sanitizer build reports anything of a relay touched after it was freed.
TEST_F(RelayTest, RelaysEndingTogetherEachEndOnceAndFreeNothingInUse) {
  enum class End { friends_drop, friends_close, invite_change, stop };
  struct Round {
    End end;
    bool traffic;
  };
  constexpr int RELAYS = 64;
  int round = 0;
  for (const Round r : {Round{End::friends_drop, false}, Round{End::friends_close, true},
                        Round{End::invite_change, true}, Round{End::stop, true},
                        Round{End::friends_drop, false}, Round{End::friends_drop, false}}) {
    SCOPED_TRACE(round++);
    // What the last round's friends sent is no first message of this round's.
    while (engine_.receive(50ms)) {
    }
    invite_->set(std::string(CODE));
    serve(any_rate());
    // Half without a ticket, half a friend's: every place taken.
    const std::string friends = join_path("Friend");
    std::vector<std::unique_ptr<WsClient>> clients;
    std::vector<udp::endpoint> vias;
    for (int i = 0; i < RELAYS; ++i) {
      clients.push_back(open(i < RELAYS / 2 ? RELAY_PATH : friends));
      ASSERT_TRUE(clients.back());
      vias.push_back(via(*clients.back(), engine_));
    }

    std::atomic<bool> quiet{!r.traffic};
    std::thread engine_side([&] {
      const std::string datagram(200, 'e');
      while (!quiet) {
        for (const auto& to : vias) engine_.try_send_to(datagram, to);
      }
    });
    if (r.traffic) {
      for (int burst = 0; burst < 4; ++burst) {
        for (auto& client : clients) client->send_binary(std::string(100, 'f'));
      }
    }
    switch (r.end) {
      case End::friends_drop:
        clients.clear();
        break;
      case End::friends_close:
        for (auto& client : clients) client->close();
        break;
      case End::invite_change:
        invite_->set("ZZZZZZZZZZ");
        break;
      case End::stop:
        relays_->cancel();
        break;
    }
    const bool ended = testsupport::eventually([&] { return relays_->running() == 0; });
    quiet = true;
    engine_side.join();
    ASSERT_TRUE(ended);
    std::multiset<std::string> gone;
    while (const auto request = gone_->try_receive()) gone.insert(engine::debug_text(*request));
    if (r.end == End::stop) {
      EXPECT_TRUE(gone.empty());
      // A stopped group takes no more relays.
      relays_ = relay_group();
      continue;
    }
    EXPECT_EQ(gone.size(), vias.size());
    for (const auto& v : vias) EXPECT_EQ(gone.count(engine::debug_text(engine::PeerGone{v})), 1u);
  }
}

}  // namespace
}  // namespace hollimar::share
