// The engine over loopback UDP with a small test world: handshake outcomes, acknowledgements
// and resends, time-outs on an injected clock, outbox deliveries, requests and the stop path.
#include "server/net/engine.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/address_text.hpp"
#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log_budget.hpp"
#include "proto/client_messages.hpp"
#include "proto/crypto.hpp"
#include "proto/datagram.hpp"
#include "proto/handshake.hpp"
#include "proto/server_messages.hpp"
#include "proto/stream.hpp"
#include "server/net/tests/allocation_counter.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/os.hpp"

namespace hollimar::engine {
namespace {

using namespace std::chrono_literals;
using messages::DatagramHeader;
using ::testing::ElementsAre;

constexpr auto DEADLINE = 10s;  // generous: only reached when something is broken

// --- time and randomness ------------------------------------------------------------------------

using clock::ManualClock;

class CountingSource final : public random::Source {
 public:
  std::uint32_t next_u32() override { return next_++; }

 private:
  std::atomic<std::uint32_t> next_{1000};
};

// --- the test world -----------------------------------------------------------------------------

struct Seen {
  SessionId session;
  std::uint8_t id;
  Bytes payload;
};

// What the world saw, shared with the test thread (the world itself dies with the engine).
struct WorldLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> messages;
  std::vector<SessionId> ended;
  int ticks = 0;
  std::vector<std::chrono::steady_clock::time_point> tick_times;
  // The world's tick with this number (counted from 1) takes this long.
  int slow_tick = 0;
  std::chrono::milliseconds slow_tick_takes{0};
  bool world_gone = false;
  int saves = 0;
  std::vector<std::string> host_actions;
  std::size_t in_world = 0;
  std::map<std::string, SessionId> names;
  // Message ids the world drops unread (a spent relay budget), and how often it was asked.
  std::vector<std::uint8_t> refuse_unread;
  int asked_unread = 0;

  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, DEADLINE, [&] { return pred(*this); });
  }
};

using MessageScript =
    std::function<void(Outbox&, SessionId, std::uint8_t, std::span<const std::uint8_t>)>;
using HostScript = std::function<HostActionResult(Outbox&, const AdminCommand&)>;
// What the world queues when it is told a session ended.
using EndScript = std::function<void(Outbox&, SessionId)>;

class TestWorld final : public WorldHooks {
 public:
  TestWorld(std::shared_ptr<WorldLog> log, MessageScript on_message, HostScript on_host,
            EndScript on_ended = {})
      : log_(std::move(log)),
        on_message_(std::move(on_message)),
        on_host_(std::move(on_host)),
        on_ended_(std::move(on_ended)) {}
  ~TestWorld() override {
    record([](WorldLog& l) { l.world_gone = true; });
  }

  void handle_message(SessionId s, std::uint8_t id, std::span<const std::uint8_t> payload,
                      Instant) override {
    if (on_message_) on_message_(outbox_, s, id, payload);
    record([&](WorldLog& l) {
      l.messages.push_back({s, id, Bytes(payload.begin(), payload.end())});
    });
  }
  void tick(Instant) override {
    std::chrono::milliseconds takes{0};
    record([&](WorldLog& l) {
      l.tick_times.push_back(std::chrono::steady_clock::now());
      if (++l.ticks == l.slow_tick) takes = l.slow_tick_takes;
    });
    std::this_thread::sleep_for(takes);
  }
  void session_ended(SessionId s) override {
    record([&](WorldLog& l) { l.ended.push_back(s); });
    if (on_ended_) on_ended_(outbox_, s);
  }
  std::optional<SessionId> find_session_by_user_name(std::string_view name) const override {
    std::lock_guard lock(log_->mutex);
    auto it = log_->names.find(std::string(name));
    if (it == log_->names.end()) return std::nullopt;
    return it->second;
  }
  std::size_t count_players_in_world() const override {
    std::lock_guard lock(log_->mutex);
    return log_->in_world;
  }
  void save_all_players() override {
    record([](WorldLog& l) { ++l.saves; });
  }
  // A session whose user name the test put among `names` has logged in.
  std::optional<log::Party> log_party(SessionId s) const override {
    std::lock_guard lock(log_->mutex);
    for (const auto& [name, session] : log_->names) {
      if (session == s) return log::Party::rider(name);
    }
    return std::nullopt;
  }
  bool refuses_unread(SessionId, std::uint8_t id, std::size_t) const override {
    bool refused = false;
    record([&](WorldLog& l) {
      ++l.asked_unread;
      refused = std::ranges::find(l.refuse_unread, id) != l.refuse_unread.end();
    });
    return refused;
  }
  HostActionResult run_host_action(const AdminCommand& c) override {
    record([&](WorldLog& l) { l.host_actions.push_back(debug_text(c)); });
    return on_host_ ? on_host_(outbox_, c) : HostActionResult("ok");
  }
  Outbox& outbox() override { return outbox_; }

 private:
  template <typename F>
  void record(F f) const {
    {
      std::lock_guard lock(log_->mutex);
      f(*log_);
    }
    log_->changed.notify_all();
  }
  std::shared_ptr<WorldLog> log_;
  MessageScript on_message_;
  HostScript on_host_;
  EndScript on_ended_;
  Outbox outbox_;
};

// --- a client speaking the protocol ------------------------------------------------------------

struct Received {
  DatagramHeader header;
  Bytes payload;
  Bytes plaintext;
};

class TestClient {
 public:
  TestClient(asio::io_context& io, PeerAddress server, crypto::SessionKey handshake)
      : socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(server),
        handshake_(handshake) {
    socket_.non_blocking(true);
  }

  PeerAddress local() const { return socket_.local_endpoint(); }
  std::uint16_t sid = messages::NO_SID;
  crypto::SessionKey key;

  void send_raw_framed(const Bytes& framed, const crypto::SessionKey& k) {
    socket_.send_to(asio::buffer(crypto::encrypt(framed, k, 0x5a)), server_);
  }
  void send(DatagramHeader h, const Bytes& payload) {
    send_raw_framed(messages::encode_datagram(h, payload), key);
  }
  Bytes connect_request(std::uint32_t token, std::uint32_t version = 96) {
    auto body =
        messages::encode_connect_request(token, "", messages::LOOPBACK_ADDRESS_BLOCK, version);
    return Bytes(body.begin(), body.end());
  }
  void send_connect(const Bytes& body) {
    DatagramHeader h;
    h.flags = 0x0C;
    h.kind = messages::KIND_CONNECT_REQUEST;
    h.sid = messages::NO_SID;
    send_raw_framed(messages::encode_datagram(h, body), handshake_);
  }
  // Connects and adopts the sid and key of an accepting reply.
  messages::ConnectReply connect(std::uint32_t token) {
    send_connect(connect_request(token));
    auto r = recv_reply();
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_EQ(r->header.kind, messages::KIND_CONNECT_REPLY)
        << "plaintext of " << r->plaintext.size() << " bytes, flags " << int(r->header.flags);
    auto reply = messages::decode_connect_reply(r->payload).value_or(messages::ConnectReply{});
    if (reply.sid != messages::NO_SID) {
      sid = reply.sid;
      key = crypto::SessionKey(reply.key_material);
    }
    return reply;
  }
  void send_sequenced(std::uint8_t kind, std::uint32_t seq, const Bytes& payload = {},
                      std::uint8_t extra_flags = 0) {
    DatagramHeader h;
    h.flags = static_cast<std::uint8_t>(messages::FLAG_SEQUENCED | extra_flags);
    h.kind = kind;
    h.sid = sid;
    h.sequence = seq;
    send(h, payload);
  }
  void send_unsequenced(std::uint8_t kind, const Bytes& payload = {}, std::uint32_t stamp = 0,
                        std::optional<std::uint16_t> with_sid = std::nullopt) {
    DatagramHeader h;
    h.flags = 0;
    h.kind = kind;
    h.sid = with_sid.value_or(sid);
    h.stamp = stamp;
    send(h, payload);
  }
  // Everything the server sends arrives sealed; kinds 1 and 2 with the handshake key. The
  // envelope's additive checksum lets a datagram open with the wrong key now and then (about
  // one in a few thousand), so a reply to a connect request is opened with the handshake key
  // alone.
  std::optional<Received> recv_reply(std::chrono::milliseconds within = DEADLINE) {
    return recv(within, true);
  }
  std::optional<Received> recv(std::chrono::milliseconds within = DEADLINE,
                               bool handshake_only = false) {
    Bytes buf(4096);
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) {
        const std::span sealed(buf.data(), n);
        auto plain =
            handshake_only ? crypto::decrypt(sealed, handshake_) : crypto::decrypt(sealed, key);
        if (!plain && !handshake_only) plain = crypto::decrypt(sealed, handshake_);
        if (!plain) {
          ADD_FAILURE() << "a datagram that opens with neither key";
          return std::nullopt;
        }
        auto d = messages::decode_datagram(*plain);
        if (!d) return std::nullopt;
        return Received{d->header, Bytes(d->payload.begin(), d->payload.end()), *plain};
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Pings with a fresh stamp and returns what arrived before the matching pong: the engine
  // handles one client's datagrams in order, so this is everything it sent so far.
  std::vector<Received> sync() {
    const std::uint32_t stamp = ++ping_stamp_;
    send_unsequenced(messages::KIND_PING, {}, stamp);
    std::vector<Received> before;
    while (auto r = recv()) {
      if (r->header.kind == messages::KIND_PONG && r->payload == stream::u32_bytes({stamp}))
        return before;
      before.push_back(std::move(*r));
    }
    ADD_FAILURE() << "no pong";
    return before;
  }

 private:
  udp::socket socket_;
  PeerAddress server_;
  crypto::SessionKey handshake_;
  std::uint32_t ping_stamp_ = 7000;
};

// --- the fixture
// ----------------------------------------------------------------------------------

class EngineTest : public ::testing::Test {
 protected:
  void start(MessageScript on_message = {}, HostScript on_host = {}) {
    udp::socket socket(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    server_ = socket.local_endpoint();
    auto [events_tx, events_rx] = make_event_channel(io_.get_executor());
    events_.emplace(std::move(events_rx));
    async::StopSource stop_tx(io_.get_executor());
    async::StopToken stop_rx = stop_tx.token();
    stop_.emplace(std::move(stop_tx));
    auto [host_tx, host_rx] = make_host_action_channel(io_.get_executor());
    host_.emplace(std::move(host_tx));
    auto [end_tx, end_rx] = make_end_session_channel(io_.get_executor());
    end_.emplace(std::move(end_tx));

    EngineOptions options;
    options.handshake_key = handshake_;
    options.clock = clock_;
    options.random = &random_;
    options.tick_period = tick_period_;
    options.at_park = at_park_;
    Engine engine =
        new_engine(std::move(socket), "Test Stable",
                   std::make_unique<TestWorld>(world_, std::move(on_message), std::move(on_host)),
                   clock_->now(), std::move(events_tx), players_, std::move(options));
    // As server start runs it: on a strand of a runtime with several threads.
    asio::co_spawn(asio::make_strand(io_),
                   run_engine_loop(std::move(engine), std::move(stop_rx), std::move(host_rx),
                                   std::move(end_rx)),
                   [this](std::exception_ptr e) {
                     failure_ = e;
                     loop_done_ = true;
                   });
    for (int i = 0; i < 3; ++i) runners_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (runners_.empty()) return;
    if (!loop_done_ && stop_) stop_->request_stop();
    wait_until([&] { return loop_done_.load(); });
    io_.stop();
    for (auto& t : runners_) t.join();
    if (failure_) ADD_FAILURE() << "the engine task ended with an exception";
  }

  template <typename Pred>
  static bool wait_until(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + DEADLINE;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::optional<ServerEvent> next_event() {
    std::optional<ServerEvent> got;
    wait_until([&] {
      auto r = events_->try_recv();
      if (r) got = std::move(*r);
      return got.has_value();
    });
    return got;
  }

  // Waits until the engine has run `n` more ticks (ticks read the manual clock).
  void wait_ticks(int n) {
    int target = 0;
    {
      std::lock_guard lock(world_->mutex);
      target = world_->ticks + n;
    }
    EXPECT_TRUE(world_->wait([&](WorldLog& l) { return l.ticks >= target; }));
  }

  std::vector<SessionId> ended() {
    std::lock_guard lock(world_->mutex);
    return world_->ended;
  }

  // What the engine's stop did, once its loop has ended: each client got the stop notice, the
  // world saved every player once, no session was ended and nobody is counted online.
  void expect_the_stop_path(std::initializer_list<TestClient*> clients) {
    const Bytes notice = messages::encode(messages::Notice{2, "The Hollimar server was stopped."});
    for (TestClient* c : clients) {
      auto r = c->recv();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->header.kind, messages::server_id::NOTICE);
      EXPECT_EQ(r->header.flags, 0x01);
      EXPECT_EQ(r->payload, notice);
    }
    std::lock_guard lock(world_->mutex);
    EXPECT_EQ(world_->saves, 1);
    EXPECT_TRUE(world_->ended.empty());
    EXPECT_EQ(players_->load(), 0u);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(world_->mutex);
    return world_->messages;
  }

  TestClient client() { return TestClient(client_io_, server_, handshake_); }

  crypto::SessionKey handshake_{crypto::KeyMaterial{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  std::chrono::milliseconds tick_period_{10};
  std::function<void()> at_park_;
  asio::io_context io_;
  asio::io_context client_io_;  // only for the clients' blocking sockets
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  CountingSource random_;
  std::shared_ptr<WorldLog> world_ = std::make_shared<WorldLog>();
  PlayersOnline players_ = std::make_shared<std::atomic<std::uint32_t>>(99);
  PeerAddress server_;
  std::optional<EventReceiver> events_;
  std::optional<async::StopSource> stop_;
  std::optional<HostActionSender> host_;
  std::optional<EndSessionSender> end_;
  std::vector<std::thread> runners_;
  std::atomic<bool> loop_done_{false};
  std::exception_ptr failure_;
};

// --- handshake
// --------------------------------------------------------------------------------------

TEST_F(EngineTest, AcceptsClientsWithSmallestFreeSidAndNewSessionIds) {
  start();
  TestClient a = client(), b = client(), c = client();

  const auto ra = a.connect(11);
  EXPECT_EQ(ra.stable_name, "Test Stable");
  EXPECT_EQ(ra.fixed, 256);
  EXPECT_EQ(ra.live_sessions, 0);
  EXPECT_EQ(ra.sid, 1);
  EXPECT_NE(ra.conn_id, 0u);
  EXPECT_EQ(ra.status, 0);
  auto ev = next_event();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(to_json(*ev),
            "{\"type\":\"client_connected\",\"address\":\"" + address_text(a.local()) + "\"}");

  const auto rb = b.connect(12);
  EXPECT_EQ(rb.sid, 2);
  EXPECT_EQ(rb.live_sessions, 1);
  EXPECT_EQ(rb.key_material, ra.key_material);  // one session key per engine

  a.send_sequenced(20, 0);
  b.send_sequenced(20, 0);
  a.send_sequenced(messages::KIND_DISCONNECT, 1);
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return l.ended.size() == 1; }));
  EXPECT_EQ(ended(), std::vector<SessionId>{1});

  const auto rc = c.connect(13);
  EXPECT_EQ(rc.sid, 1);  // freed by the disconnect
  c.send_sequenced(20, 0);
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return l.messages.size() == 3; }));
  auto s = seen();
  std::vector<SessionId> sessions;
  for (const auto& m : s) sessions.push_back(m.session);
  std::sort(sessions.begin(), sessions.begin() + 2);
  EXPECT_EQ(sessions, (std::vector<SessionId>{1, 2, 3}));
}

TEST_F(EngineTest, RepeatedRequestGetsTheIdenticalReplyAndNoNewSession) {
  start();
  TestClient a = client();
  const Bytes request = a.connect_request(5);
  a.send_connect(request);
  auto first = a.recv_reply();
  clock_->advance(250ms);  // a fresh reply would carry a later stamp
  a.send_connect(request);
  auto second = a.recv_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->plaintext, second->plaintext);

  TestClient b = client();
  EXPECT_EQ(b.connect(6).live_sessions, 1);  // still one session before b
  EXPECT_TRUE(ended().empty());
}

TEST_F(EngineTest, SameAddressWithAnotherTokenReplacesTheSession) {
  start();
  TestClient a = client();
  a.connect(1);
  a.send_sequenced(20, 0);
  ASSERT_EQ(a.sync().size(), 1u);  // its acknowledgement
  const auto again = a.connect(2);
  EXPECT_EQ(again.sid, 1);  // the old one's sid is free again
  EXPECT_EQ(again.live_sessions, 0);
  a.send_sequenced(20, 0);  // the new session expects sequence 0 again
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return l.messages.size() == 2; }));
  EXPECT_EQ(ended(), std::vector<SessionId>{1});
  EXPECT_EQ(seen()[1].session, 2u);
}

TEST_F(EngineTest, RefusesOtherVersionsAndIgnoresMalformedRequests) {
  start();
  TestClient a = client();
  const auto accepted = a.connect(1);

  a.send_connect(a.connect_request(1, 95));
  auto refusal = a.recv_reply();
  ASSERT_TRUE(refusal.has_value());
  const auto r = messages::decode_connect_reply(refusal->payload);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sid, messages::NO_SID);
  EXPECT_EQ(r->conn_id, 0u);
  EXPECT_EQ(r->status, 255);
  EXPECT_EQ(r->key_material, accepted.key_material);
  EXPECT_TRUE(a.sync().empty());  // the live session at that address is untouched
  EXPECT_TRUE(ended().empty());

  TestClient b = client();
  Bytes short_request = b.connect_request(2);
  short_request.pop_back();
  b.send_connect(short_request);
  Bytes long_request = b.connect_request(2);
  long_request.push_back(0);
  b.send_connect(long_request);
  b.send_raw_framed(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, crypto::SessionKey{});  // opens with no key
  // The first answer b gets is the one to its proper request.
  EXPECT_EQ(b.connect(2).sid, 2);
}

// A table full of riders who have logged in refuses (one not logged in would give way: see
// EngineFullTableTest).
TEST_F(EngineTest, FullTableRefusesWithStatusZero) {
  start();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (std::size_t i = 0; i < MAX_SESSIONS; ++i) {
    clients.push_back(std::make_unique<TestClient>(client_io_, server_, handshake_));
    ASSERT_NE(clients.back()->connect(static_cast<std::uint32_t>(i)).sid, messages::NO_SID);
  }
  {
    std::lock_guard lock(world_->mutex);
    for (SessionId id = 1; id <= MAX_SESSIONS; ++id) world_->names[fmt::format("r{}", id)] = id;
  }
  TestClient extra = client();
  const auto r = extra.connect(999);
  EXPECT_EQ(r.sid, messages::NO_SID);
  EXPECT_EQ(r.conn_id, 0u);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.live_sessions, MAX_SESSIONS);
}

// --- the datagram path
// ----------------------------------------------------------------------------

TEST_F(EngineTest, AcknowledgesDeliversInOrderAndAnswersPings) {
  start();
  TestClient a = client();
  a.connect(1);
  a.send_sequenced(31, 1, Bytes{1});
  a.send_sequenced(30, 0, Bytes{0});
  a.send_unsequenced(messages::KIND_PING, {}, 1234);
  std::vector<Bytes> acks;
  for (int i = 0; i < 2; ++i) {
    auto r = a.recv();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.kind, messages::KIND_ACK);
    EXPECT_EQ(r->header.flags, 0x04);
    acks.push_back(r->payload);
  }
  EXPECT_EQ(acks, (std::vector<Bytes>{stream::u32_bytes({31, 1}), stream::u32_bytes({30, 0})}));
  auto pong = a.recv();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->header.kind, messages::KIND_PONG);
  EXPECT_EQ(pong->payload, stream::u32_bytes({1234}));
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, 30);
  EXPECT_EQ(s[1].id, 31);
}

TEST_F(EngineTest, ControlKindsCompressedMessagesAndWrongSidsNeverReachTheWorld) {
  start();
  TestClient a = client();
  a.connect(1);
  a.send_sequenced(5, 0);                                                // a control kind
  a.send_sequenced(40, 1, {}, messages::FLAG_COMPRESSED);                // compressed
  a.send_unsequenced(41, {}, 0, static_cast<std::uint16_t>(a.sid + 1));  // wrong sid
  a.send_sequenced(42, 2);
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return !l.messages.empty(); }));
  a.sync();
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].id, 42);
}

TEST_F(EngineTest, DisconnectAmongReleasedMessagesEndsTheSessionThere) {
  start();
  TestClient a = client();
  a.connect(1);
  a.send_sequenced(33, 1);
  a.send_sequenced(messages::KIND_DISCONNECT, 2);
  a.send_sequenced(34, 3);
  a.send_sequenced(32, 0);
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return l.ended.size() == 1; }));
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].id, 32);
  EXPECT_EQ(s[1].id, 33);
}

// The login hand-off: message 13 reaches the world with its body, and the world's answer 15
// goes out reliably and is resent until the client acknowledges it.
TEST_F(EngineTest, LoginReachesTheWorldAndItsReplyIsResentUntilAcknowledged) {
  start([](Outbox& out, SessionId s, std::uint8_t id, std::span<const std::uint8_t>) {
    if (id == messages::client_id::LOGIN)
      out.push_back(
          OutboxEntry::reliable(s, messages::server_id::LOGIN_RESULT, stream::u32_bytes({1})));
  });
  TestClient a = client();
  a.connect(1);
  const Bytes login = messages::encode_login("anna", 42, "ticket");
  a.send_sequenced(messages::client_id::LOGIN, 0, login);
  auto ack = a.recv();
  auto reply = a.recv();
  ASSERT_TRUE(ack && reply);
  EXPECT_EQ(ack->header.kind, messages::KIND_ACK);
  EXPECT_EQ(ack->payload, stream::u32_bytes({messages::client_id::LOGIN, 0}));
  EXPECT_EQ(reply->header.kind, messages::server_id::LOGIN_RESULT);
  EXPECT_EQ(reply->header.flags, 0x01);
  EXPECT_EQ(reply->header.sequence, 0u);
  EXPECT_EQ(reply->payload, stream::u32_bytes({1}));
  {
    auto s = seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].session, 1u);
    EXPECT_EQ(s[0].id, messages::client_id::LOGIN);
    EXPECT_EQ(s[0].payload, login);
  }

  clock_->advance(1s);
  auto resent = a.recv();
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(resent->plaintext, reply->plaintext);  // same sequence number and stamp

  a.send_unsequenced(messages::KIND_ACK, stream::u32_bytes({messages::server_id::LOGIN_RESULT, 0}));
  a.sync();
  clock_->advance(5s);
  wait_ticks(3);
  EXPECT_TRUE(a.sync().empty());  // acknowledged: no more resends
}

TEST_F(EngineTest, OutboxDeliveriesInOrder) {
  start([](Outbox& out, SessionId s, std::uint8_t id, std::span<const std::uint8_t>) {
    if (id != 30) return;
    out.push_back(OutboxEntry::unreliable(s, 50, Bytes(2000, 1)));  // too long: not sent
    out.push_back(OutboxEntry::unreliable(s, 51, Bytes(3, 2)));
    out.push_back(OutboxEntry::reliable(s, 52, Bytes(2000, 3)));     // two fragments
    out.push_back(OutboxEntry::reliable(s + 100, 53, Bytes(1, 4)));  // no such session
    out.push_back(OutboxEntry::reliable(s, messages::server_id::NOTICE, Bytes(5, 5)));
    out.push_back(OutboxEntry::end_session(s));
    out.push_back(OutboxEntry::reliable(s, 54, Bytes(1, 6)));  // session gone: dropped
    out.push_back(OutboxEntry::end_session(s + 100));          // unknown: no effect
  });
  TestClient a = client();
  a.connect(1);
  a.send_sequenced(30, 0);
  std::vector<Received> got;
  for (int i = 0; i < 5; ++i) {
    auto r = a.recv();
    ASSERT_TRUE(r.has_value());
    got.push_back(std::move(*r));
  }
  EXPECT_EQ(got[0].header.kind, messages::KIND_ACK);
  EXPECT_EQ(got[1].header.kind, 51);
  EXPECT_EQ(got[1].header.flags, 0x04);
  EXPECT_EQ(got[2].header.kind, 52);
  EXPECT_EQ(got[2].header.flags, 0x03);
  EXPECT_EQ(got[2].payload.size(), 1024u);
  EXPECT_EQ(got[3].header.kind, 52);
  EXPECT_EQ(got[3].payload.size(), 976u);
  EXPECT_EQ(got[4].header.kind, messages::server_id::NOTICE);
  EXPECT_EQ(got[4].header.sequence, 2u);

  // The session is gone without the world being told; the next thing a hears is its new
  // connect reply.
  a.send_unsequenced(messages::KIND_PING, {}, 1);
  EXPECT_EQ(a.connect(2).live_sessions, 0);
  EXPECT_TRUE(ended().empty());
}

TEST_F(EngineTest, ABroadcastOfManyBatchesReachesEverySessionWholeAndInOrder) {
  // The sends of one handler go to the system in batches: more than two batches here, and
  // not a whole number of them.
  constexpr std::size_t count = 150;
  const auto share = [](std::size_t i) { return i % 3 == 0 ? SessionId{1} : SessionId{2}; };
  start([&](Outbox& out, SessionId, std::uint8_t id, std::span<const std::uint8_t>) {
    if (id != 30) return;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(OutboxEntry::unreliable(
          share(i), 51, Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}));
    }
  });
  TestClient a = client();
  a.connect(1);
  TestClient b = client();
  b.connect(2);
  b.send_sequenced(30, 0);

  const auto expect_share = [&](TestClient& c, SessionId session) {
    for (std::size_t i = 0; i < count; ++i) {
      if (share(i) != session) continue;
      auto r = c.recv();
      ASSERT_TRUE(r.has_value()) << "datagram " << i;
      EXPECT_EQ(r->header.kind, 51);
      EXPECT_EQ(r->payload,
                (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}))
          << "datagram " << i;
    }
  };
  auto ack = b.recv();  // what b sent is acknowledged before the world's answer goes out
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->header.kind, messages::KIND_ACK);
  expect_share(a, 1);
  expect_share(b, 2);
}

TEST_F(EngineTest, FlushStoresTheRiderCount) {
  start();
  {
    std::lock_guard lock(world_->mutex);
    world_->in_world = 3;
  }
  TestClient a = client();
  a.connect(1);
  a.sync();  // the datagram path flushes even when nothing reached the world
  EXPECT_EQ(players_->load(), 3u);
}

// --- time-outs
// ------------------------------------------------------------------------------------

TEST_F(EngineTest, SilenceOfMoreThanThirtySecondsEndsTheSession) {
  start();
  TestClient a = client();
  a.connect(1);
  ASSERT_TRUE(next_event().has_value());  // client_connected

  clock_->advance(20s);
  a.send_unsequenced(messages::KIND_PING, {}, 1, static_cast<std::uint16_t>(a.sid + 1));
  clock_->advance(10s);  // exactly 30 s since the last datagram that passed the sid check
  wait_ticks(3);
  EXPECT_TRUE(ended().empty());

  clock_->advance(1ms);
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return l.ended.size() == 1; }));
  auto ev = next_event();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(to_json(*ev),
            "{\"type\":\"client_timed_out\",\"address\":\"" + address_text(a.local()) + "\"}");
}

// --- requests
// -------------------------------------------------------------------------------------

TEST_F(EngineTest, EndSessionRequestsEndTheNamedSessionOnly) {
  start();
  TestClient a = client(), b = client();
  a.connect(1);
  b.connect(2);
  {
    std::lock_guard lock(world_->mutex);
    world_->names["anna"] = 2;
  }
  end_->try_send(EndSessionRequest{PeerGone{PeerAddress(asio::ip::make_address("127.0.0.1"), 1)}});
  end_->try_send(EndSessionRequest{GameClosed{"nobody"}});
  end_->try_send(EndSessionRequest{PeerGone{a.local()}});
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return l.ended.size() == 1; }));
  EXPECT_EQ(ended(), std::vector<SessionId>{1});
  end_->try_send(EndSessionRequest{GameClosed{"anna"}});
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return l.ended.size() == 2; }));
  EXPECT_EQ(ended(), (std::vector<SessionId>{1, 2}));
}

// A relay's end holds its address, and the relay's socket with it, until what the relay had
// sent before its end has been read: a connect request it forwarded just before opens no
// session, and no other socket can take the address meanwhile. Then the socket is let go and
// the address is anyone's again.
TEST_F(EngineTest, ARelaysEndKeepsItsAddressUntilWhatItSentBeforeIsRead) {
  start();
  TestClient relay = client(), other = client();
  relay.connect(1);
  auto lease = std::make_shared<int>(0);
  const std::weak_ptr<int> held = lease;
  end_->try_send(EndSessionRequest{PeerGone{relay.local(), std::move(lease)}});
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return l.ended.size() == 1; }));

  // Left over from before the end: the engine reads one sender's datagrams in the order they
  // came, so the other client's reply comes after it was handled.
  relay.send_connect(relay.connect_request(2));
  EXPECT_EQ(other.connect(3).live_sessions, 0);
  EXPECT_FALSE(relay.recv(std::chrono::milliseconds(0)));
  EXPECT_FALSE(held.expired()) << "let go before a second has passed";

  clock_->advance(ENDED_RELAY_KEPT_FOR);
  EXPECT_TRUE(wait_until([&] { return held.expired(); }));
  const auto reply = relay.connect(4);
  EXPECT_NE(reply.sid, messages::NO_SID);
  EXPECT_EQ(reply.live_sessions, 1);
}

TEST_F(EngineTest, HostActionRunsOnTheWorldAndItsRepliesGoOutBeforeTheAnswer) {
  start({}, [](Outbox& out, const AdminCommand&) {
    out.push_back(OutboxEntry::reliable(1, messages::server_id::HOST_TEXT, Bytes{7}));
    return HostActionResult(std::unexpected(std::string("anna is not online")));
  });
  TestClient a = client();
  a.connect(1);

  auto [reply_tx, reply_rx] = async::oneshot<HostActionResult>(io_.get_executor());
  ASSERT_EQ(host_->try_send(HostAction{admin_command::Kick{"anna", ""}, std::move(reply_tx)}),
            async::SendStatus::sent);
  auto notice = a.recv();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->header.kind, messages::server_id::HOST_TEXT);
  std::optional<HostActionResult> answer;
  ASSERT_TRUE(wait_until([&] { return (answer = reply_rx.try_recv()).has_value(); }));
  EXPECT_EQ(*answer, std::unexpected(std::string("anna is not online")));

  // An asker that has gone does not hear the answer, and the engine goes on.
  {
    auto [gone_tx, gone_rx] = async::oneshot<HostActionResult>(io_.get_executor());
    host_->try_send(HostAction{admin_command::Broadcast{"hi"}, std::move(gone_tx)});
  }
  a.sync();
  std::lock_guard lock(world_->mutex);
  EXPECT_EQ(world_->host_actions,
            (std::vector<std::string>{R"(Kick { username: "anna", message: "" })",
                                      R"(Broadcast { message: "hi" })"}));
}

// --- the park
// -------------------------------------------------------------------------------------

int ticks(WorldLog& log) {
  std::lock_guard lock(log.mutex);
  return log.ticks;
}

// The rare sources end a park by themselves: with the next tick an hour away, each is handled
// while the engine is parked.
TEST_F(EngineTest, ParkedEngineHandlesRareSourcesLongBeforeTheNextTick) {
  tick_period_ = std::chrono::hours(1);
  start();
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return l.ticks == 1; }));  // due at once
  TestClient a = client();
  a.connect(1);
  const auto parked = [] { std::this_thread::sleep_for(50ms); };

  parked();
  auto [reply_tx, reply_rx] = async::oneshot<HostActionResult>(io_.get_executor());
  ASSERT_EQ(host_->try_send(HostAction{admin_command::Broadcast{"hi"}, std::move(reply_tx)}),
            async::SendStatus::sent);
  EXPECT_TRUE(wait_until([&] { return reply_rx.try_recv().has_value(); }));

  parked();
  end_->try_send(EndSessionRequest{PeerGone{a.local()}});
  EXPECT_TRUE(world_->wait([](WorldLog& l) { return l.ended.size() == 1; }));

  parked();
  stop_->request_stop();
  EXPECT_TRUE(wait_until([&] { return loop_done_.load(); }));
  EXPECT_EQ(ticks(*world_), 1) << "something waited for a tick";
}

// Datagrams that keep the engine from ever parking do not keep the tick from coming.
TEST_F(EngineTest, TicksComeWhileDatagramsStreamIn) {
  start();
  TestClient a = client();
  a.connect(1);
  // A jthread, so that an assertion returning early still stops and joins the sender instead
  // of ending the whole test program.
  std::jthread stream([&](std::stop_token stop) {
    while (!stop.stop_requested()) a.send_unsequenced(30);
  });
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return l.messages.size() >= 100; }));
  const int before = ticks(*world_);
  const bool ticked = world_->wait([&](WorldLog& l) { return l.ticks >= before + 5; });
  const std::size_t seen_while = seen().size();
  stream.request_stop();
  stream.join();
  EXPECT_TRUE(ticked);
  EXPECT_GT(seen_while, 100u);
}

// A tick handled late does not bring a burst of the ticks it missed: the next one comes a
// period after it. (Read from the ticks' own times; the bound is far from either outcome.)
TEST_F(EngineTest, LateTickPutsTheNextOneAPeriodAfterIt) {
  tick_period_ = 60ms;
  {
    std::lock_guard lock(world_->mutex);
    world_->slow_tick = 3;
    world_->slow_tick_takes = 200ms;  // tick 4, due 60 ms after tick 3, comes 140 ms late
  }
  start();
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return l.ticks >= 5; }));
  std::lock_guard lock(world_->mutex);
  const auto& at = world_->tick_times;
  EXPECT_GE(at[3] - at[2], 200ms);
  EXPECT_GE(at[4] - at[3], 45ms) << "tick 5 made up for a missed one";
}

// An engine alone on a runtime of its own, run by one thread, with its ticks an hour apart: after
// its first tick it stays parked until the runtime ends. The runtime goes with this object.
class EngineOnItsOwnRuntime {
 public:
  explicit EngineOnItsOwnRuntime(std::shared_ptr<WorldLog> log) {
    auto [events_tx, events_rx] = make_event_channel(io_.get_executor());
    events_.emplace(std::move(events_rx));
    async::StopSource stop_tx(io_.get_executor());
    async::StopToken stop_rx = stop_tx.token();
    stop_.emplace(std::move(stop_tx));
    auto [host_tx, host_rx] = make_host_action_channel(io_.get_executor());
    host_.emplace(std::move(host_tx));
    auto [end_tx, end_rx] = make_end_session_channel(io_.get_executor());
    end_.emplace(std::move(end_tx));
    EngineOptions options;
    options.handshake_key = crypto::SessionKey(crypto::KeyMaterial{1, 2, 3});
    const auto clock = std::make_shared<ManualClock>();
    options.clock = clock;
    options.random = &random_;
    options.tick_period = std::chrono::hours(1);
    udp::socket socket(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Engine engine = new_engine(std::move(socket), "Test Stable",
                               std::make_unique<TestWorld>(log, MessageScript{}, HostScript{}),
                               clock->now(), std::move(events_tx),
                               std::make_shared<std::atomic<std::uint32_t>>(0), std::move(options));
    asio::co_spawn(io_,
                   run_engine_loop(std::move(engine), std::move(stop_rx), std::move(host_rx),
                                   std::move(end_rx)),
                   [this](std::exception_ptr) { ended_ = true; });
    runner_ = std::thread([this] { io_.run(); });
  }
  ~EngineOnItsOwnRuntime() { stop_runtime(); }

  // Stops the runtime's thread; the runtime and what it holds stay until this object goes.
  void stop_runtime() {
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }
  // Whether the engine's task completed (read after stop_runtime).
  bool ended() const { return ended_; }

 private:
  // Outlives the runtime: the stop signal would wake the parked engine and end it in order.
  std::optional<async::StopSource> stop_;
  CountingSource random_;
  asio::io_context io_;
  std::optional<EventReceiver> events_;
  std::optional<HostActionSender> host_;
  std::optional<EndSessionSender> end_;
  bool ended_ = false;
  std::thread runner_;
};

// The runtime ending while the engine is parked takes the parked task with it: the engine and
// its world are released, not kept alive by the handlers that would have woken them.
TEST(EngineParkTest, RuntimeEndingWhileParkedReleasesTheEngine) {
  auto log = std::make_shared<WorldLog>();
  {
    EngineOnItsOwnRuntime engine(log);
    EXPECT_TRUE(log->wait([](WorldLog& l) { return l.ticks == 1; }));
    std::this_thread::sleep_for(20ms);  // parked until the next tick, an hour away
    engine.stop_runtime();
    EXPECT_FALSE(engine.ended());
    EXPECT_FALSE(log->world_gone);
  }
  EXPECT_TRUE(log->world_gone);
}

// The runtime takes its own threads with it too. On Windows Asio waits for the engine's tick
// timers on a thread of its own; one left running after its runtime had gone wrote into the
// runtime's freed memory, which by then held the next test's world.
TEST(EngineParkTest, RuntimeEndingLeavesNoThreadOfItsOwnBehind) {
  const auto run_until_parked = [] {
    auto log = std::make_shared<WorldLog>();
    EngineOnItsOwnRuntime engine(log);
    EXPECT_TRUE(log->wait([](WorldLog& l) { return l.ticks == 1; }));
  };
  run_until_parked();  // whatever this process starts once and keeps runs from here on
  const std::size_t before = testsupport::os::thread_count();
  run_until_parked();
  std::size_t after = 0;
  const bool gone =
      testsupport::eventually([&] { return (after = testsupport::os::thread_count()) <= before; });
  EXPECT_TRUE(gone) << after << " threads, " << before << " before the runtime";
}

// --- stopping
// -------------------------------------------------------------------------------------

TEST_F(EngineTest, StopSavesNotifiesEverySessionAndEndsWithoutEndingSessions) {
  start();
  TestClient a = client(), b = client();
  a.connect(1);
  b.connect(2);
  stop_->request_stop();
  ASSERT_TRUE(wait_until([&] { return loop_done_.load(); }));
  expect_the_stop_path({&a, &b});
}

// A loop that fails (here at a park, as only a defect could make it) loses no rider: every one is
// saved and every session gets the stop notice before the failure ends the task.
TEST_F(EngineTest, AFailedLoopSavesAndNotifiesEverySessionThenFails) {
  std::atomic<bool> failing{false};
  at_park_ = [&failing] {
    if (failing) throw error::Error("the loop broke");
  };
  start();
  TestClient a = client(), b = client();
  a.connect(1);
  b.connect(2);
  failing = true;
  ASSERT_TRUE(wait_until([&] { return loop_done_.load(); }));
  expect_the_stop_path({&a, &b});
  EXPECT_THAT(error::chain(std::exchange(failure_, nullptr)), ElementsAre("the loop broke"));
}

TEST_F(EngineTest, StopsWhenTheStopSenderIsGone) {
  start();
  stop_.reset();
  EXPECT_TRUE(wait_until([&] { return loop_done_.load(); }));
}

// --- what peers send that the engine drops
// --------------------------------------------------------------

// An engine whose datagram path the test calls directly (no loop, no threads), so every count
// is exact, with one session already connected.
struct DropRig {
  explicit DropRig(MessageScript on_message = {}, EndScript on_ended = {})
      : peer_socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        stranger_socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        on_message_(std::move(on_message)),
        on_ended_(std::move(on_ended)),
        engine_(make_engine()) {
    engine_.handle_datagram(connect_request(7), peer());
    const auto id = engine_.session_at(peer());
    EXPECT_TRUE(id.has_value());
    sid_ = id ? engine_.find_session(*id)->sid : 0;
  }

  Engine make_engine() {
    udp::socket socket(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto [events_tx, events_rx] = make_event_channel(io_.get_executor());
    events_.emplace(std::move(events_rx));
    EngineOptions options;
    options.handshake_key = handshake_;
    options.clock = clock_;
    options.random = &random_;
    return new_engine(std::move(socket), "Test Stable",
                      std::make_unique<TestWorld>(world_, on_message_, HostScript{}, on_ended_),
                      clock_->now(), std::move(events_tx), nullptr, std::move(options));
  }

  PeerAddress peer() const { return peer_socket_.local_endpoint(); }
  PeerAddress stranger() const { return stranger_socket_.local_endpoint(); }

  // A connect request with this token, sealed with the handshake key.
  Bytes connect_request(std::uint32_t token) const {
    DatagramHeader h;
    h.flags = 0x0C;
    h.kind = messages::KIND_CONNECT_REQUEST;
    h.sid = messages::NO_SID;
    const auto request =
        messages::encode_connect_request(token, "", messages::LOOPBACK_ADDRESS_BLOCK, 96);
    return crypto::encrypt(messages::encode_datagram(h, request), handshake_, 1);
  }

  // A framed datagram of the session sealed with its key.
  Bytes sealed(const DatagramHeader& h, const Bytes& payload = {}) const {
    return crypto::encrypt(messages::encode_datagram(h, payload), engine_.session_key(), 3);
  }
  DatagramHeader sequenced(std::uint32_t sequence, std::uint8_t kind = 30) const {
    DatagramHeader h;
    h.flags = messages::FLAG_SEQUENCED;
    h.kind = kind;
    h.sid = sid_;
    h.sequence = sequence;
    return h;
  }

  // A datagram the peer received: its header and a copy of its payload.
  struct Received {
    DatagramHeader header;
    Bytes payload;
  };
  // The session's datagrams that wait at the peer's socket, decoded, in the order they came;
  // what is not sealed with the session's key (the connect reply) is passed over.
  std::vector<Received> received() {
    peer_socket_.non_blocking(true);
    std::vector<Received> got;
    Bytes buffer(2048);
    boost::system::error_code ec;
    for (;;) {
      udp::endpoint from;
      const std::size_t n = peer_socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) break;
      const auto plain = crypto::decrypt(std::span(buffer).first(n), engine_.session_key());
      if (!plain) continue;
      if (const auto d = messages::decode_datagram(*plain)) {
        got.push_back({d->header, Bytes(d->payload.begin(), d->payload.end())});
      }
    }
    return got;
  }

  crypto::SessionKey handshake_{crypto::KeyMaterial{9, 8, 7, 6, 5, 4, 3, 2, 1}};
  asio::io_context io_;
  udp::socket peer_socket_;      // the session's address; what the engine sends waits there
  udp::socket stranger_socket_;  // an address without a session
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  CountingSource random_;
  std::shared_ptr<WorldLog> world_ = std::make_shared<WorldLog>();
  MessageScript on_message_;
  EndScript on_ended_;
  std::optional<EventReceiver> events_;  // before the engine, which make_engine builds
  Engine engine_;
  std::uint16_t sid_ = 0;
};

struct DropCase {
  const char* name;
  // Feeds the engine what a peer sent.
  std::function<void(DropRig&, Engine&)> send;
  DropCounts want;
  std::size_t world_messages = 0;  // what still reached the world
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class EngineDropCountTest : public ::testing::TestWithParam<DropCase> {
 protected:
  DropRig rig_;
};

TEST_P(EngineDropCountTest, CountsWhatItDrops) {
  const DropCase& c = GetParam();
  Engine& engine = rig_.engine_;
  ASSERT_EQ(engine.drops(), DropCounts{});  // the connect request counts nothing
  c.send(rig_, engine);
  EXPECT_EQ(engine.drops().undecodable, c.want.undecodable);
  EXPECT_EQ(engine.drops().unknown_peer, c.want.unknown_peer);
  EXPECT_EQ(engine.drops().ended_relay, c.want.ended_relay);
  EXPECT_EQ(engine.drops().wrong_sid, c.want.wrong_sid);
  EXPECT_EQ(engine.drops().reorder_refused, c.want.reorder_refused);
  EXPECT_EQ(engine.drops().fragment_bytes, c.want.fragment_bytes);
  std::lock_guard lock(rig_.world_->mutex);
  EXPECT_EQ(rig_.world_->messages.size(), c.world_messages);
}

// Pieces of one message that never completes, each of `piece` payload bytes.
void send_fragments(DropRig& t, Engine& e, std::uint32_t pieces, std::size_t piece) {
  for (std::uint32_t i = 0; i < pieces; ++i) {
    DatagramHeader h = t.sequenced(i);
    h.flags |= messages::FLAG_FRAGMENT;
    h.fragment = messages::FragmentBlock{1, 0xFFFF, static_cast<std::uint16_t>(i)};
    e.handle_datagram(t.sealed(h, Bytes(piece, 0x42)), t.peer());
  }
}

constexpr std::size_t PIECE = 1000;
// The first piece that no longer fits under the limit drops every piece held and itself.
constexpr std::uint32_t PIECES_TO_OVERFLOW = FRAGMENT_BYTES_LIMIT / PIECE + 1;

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineDropCountTest,
    ::testing::Values(
        DropCase{"an ordinary message counts nothing",
                 [](DropRig& rig, Engine& e) {
                   e.handle_datagram(rig.sealed(rig.sequenced(0)), rig.peer());
                 },
                 {},
                 1},
        DropCase{"sealed with a key nobody has",
                 [](DropRig& rig, Engine& e) {
                   const crypto::SessionKey other(crypto::KeyMaterial{42});
                   e.handle_datagram(
                       crypto::encrypt(messages::encode_datagram(rig.sequenced(0), {}), other, 3),
                       rig.peer());
                 },
                 {.undecodable = 1}},
        DropCase{"not even an envelope",
                 [](DropRig& rig, Engine& e) {
                   e.handle_datagram(Bytes{1, 2, 3}, rig.stranger());
                 },
                 {.undecodable = 1}},
        DropCase{"shorter than its header",
                 [](DropRig& rig, Engine& e) {
                   e.handle_datagram(
                       crypto::encrypt(Bytes{messages::FLAG_SEQUENCED, 30, 0, 0, 0, 0, 0, 0, 1},
                                       rig.engine_.session_key(), 3),
                       rig.peer());
                 },
                 {.undecodable = 1}},
        DropCase{"from an address without a session",
                 [](DropRig& rig, Engine& e) {
                   e.handle_datagram(rig.sealed(rig.sequenced(0)), rig.stranger());
                 },
                 {.unknown_peer = 1}},
        // What a relay forwarded before its end opens no session and reaches no world,
        // whether the relay had a session or not.
        DropCase{"from a relay's address after its end",
                 [](DropRig& rig, Engine& e) {
                   e.handle_end_session_request(PeerGone{rig.stranger()});
                   e.handle_datagram(rig.connect_request(8), rig.stranger());
                   e.handle_datagram(rig.sealed(rig.sequenced(0)), rig.stranger());
                   EXPECT_FALSE(e.session_at(rig.stranger()));
                 },
                 {.ended_relay = 2}},
        DropCase{"from the session of a relay after its end",
                 [](DropRig& rig, Engine& e) {
                   e.handle_end_session_request(PeerGone{rig.peer()});
                   e.handle_datagram(rig.sealed(rig.sequenced(0)), rig.peer());
                   e.handle_datagram(rig.connect_request(7), rig.peer());
                   EXPECT_FALSE(e.session_at(rig.peer()));
                   EXPECT_EQ(e.session_count(), 0u);
                 },
                 {.ended_relay = 2}},
        DropCase{"with another session number",
                 [](DropRig& rig, Engine& e) {
                   DatagramHeader h = rig.sequenced(0);
                   h.sid = static_cast<std::uint16_t>(h.sid + 1);
                   e.handle_datagram(rig.sealed(h), rig.peer());
                   e.handle_datagram(rig.sealed(h), rig.peer());
                 },
                 {.wrong_sid = 2}},
        DropCase{"beyond the reorder buffer's reach",
                 [](DropRig& rig, Engine& e) {
                   e.handle_datagram(rig.sealed(rig.sequenced(REORDER_LIMIT + 1)), rig.peer());
                   e.handle_datagram(rig.sealed(rig.sequenced(REORDER_LIMIT)), rig.peer());  // held
                 },
                 {.reorder_refused = 1}},
        DropCase{"fragments of a message over the limit",
                 [](DropRig& rig, Engine& e) { send_fragments(rig, e, PIECES_TO_OVERFLOW, PIECE); },
                 {.fragment_bytes = PIECES_TO_OVERFLOW * PIECE}},
        DropCase{
            "fragments of a message up to the limit",
            [](DropRig& rig, Engine& e) { send_fragments(rig, e, PIECES_TO_OVERFLOW - 1, PIECE); },
            {}}),
    [](const auto& test) {
      std::string name;
      for (char ch : std::string(test.param.name)) {
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name;
    });

// --- the resend queue's bounds
// -------------------------------------------------------------------------

// A world that answers every message 30 with a reliable message 40 of `size` bytes, as a
// refused login is answered.
MessageScript answer_each(std::size_t size) {
  return [size](Outbox& out, SessionId s, std::uint8_t id, std::span<const std::uint8_t>) {
    if (id == 30) out.push_back(OutboxEntry::reliable(s, 40, Bytes(size, 7)));
  };
}

// The sequenced datagrams of the session that wait at the peer's socket, by sequence number;
// everything else there is passed over.
std::vector<std::uint32_t> take_sequenced(DropRig& rig) {
  std::vector<std::uint32_t> got;
  for (const auto& d : rig.received()) {
    if (d.header.sequence && d.header.kind == 40) got.push_back(*d.header.sequence);
  }
  return got;
}

// The sessions the rig's world was told had ended.
std::vector<SessionId> ended_in(DropRig& rig) {
  std::lock_guard lock(rig.world_->mutex);
  return rig.world_->ended;
}

struct BoundCase {
  const char* name;
  std::size_t reply;  // payload bytes of each answer
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class EngineResendBoundTest : public ::testing::TestWithParam<BoundCase> {};

// A client that acknowledges none of the answers it gets: its session holds them up to the
// bound and is ended by the answer that would not fit, as a silent one is (the world is told,
// so the rider is saved), with one record.
TEST_P(EngineResendBoundTest, ASessionThatAcknowledgesNothingIsEndedAtTheBound) {
  testsupport::LogCapture logs;
  const std::size_t reply = GetParam().reply;
  DropRig rig(answer_each(reply));
  Engine& e = rig.engine_;
  const SessionId id = e.session_at(rig.peer()).value_or(0);
  // Each answer is one datagram of a 12-byte header and its payload.
  const std::size_t fit = std::min(RESEND_QUEUE_LIMIT, RESEND_BYTES_LIMIT / (12 + reply));
  std::uint32_t sent = 0;
  std::size_t most = 0;
  while (e.session_at(rig.peer()) && sent <= 2 * RESEND_QUEUE_LIMIT) {
    e.handle_datagram(rig.sealed(rig.sequenced(sent++)), rig.peer());
    if (const ClientSession* s = e.find_session(id)) {
      ASSERT_LE(s->resend_queue.size(), RESEND_QUEUE_LIMIT);
      ASSERT_LE(s->resend_bytes, RESEND_BYTES_LIMIT);
      most = std::max(most, s->resend_queue.size());
    }
  }
  EXPECT_FALSE(e.session_at(rig.peer()).has_value()) << "not ended after " << sent;
  EXPECT_EQ(most, fit);
  EXPECT_EQ(sent, fit + 1);
  {
    std::lock_guard lock(rig.world_->mutex);
    EXPECT_THAT(rig.world_->ended, ElementsAre(id));
    EXPECT_EQ(rig.world_->messages.size(), fit + 1);
  }
  EXPECT_EQ(logs.count({" WARN hollimar_server::engine: resend queue full; session ended ",
                        "sid=" + std::to_string(id), "pending=" + std::to_string(fit)}),
            1u);
  // What the client sends on is dropped as from an address without a session.
  e.handle_datagram(rig.sealed(rig.sequenced(sent)), rig.peer());
  EXPECT_EQ(e.drops().unknown_peer, 1u);
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineResendBoundTest,
                         ::testing::Values(BoundCase{"small_answers_fill_its_datagrams", 20},
                                           BoundCase{"large_answers_fill_its_bytes", 1000}),
                         [](const auto& test) { return std::string(test.param.name); });

// A tick resends at most RESENDS_PER_TICK datagrams of one session, the first due ones in
// sending order; the rest go out on the next ticks.
TEST(EngineResendCapTest, ATickResendsAtMostItsShareOfASessionsQueue) {
  DropRig rig(answer_each(20));
  Engine& e = rig.engine_;
  const std::uint32_t count = 2 * RESENDS_PER_TICK + 3;
  for (std::uint32_t i = 0; i < count; ++i)
    e.handle_datagram(rig.sealed(rig.sequenced(i)), rig.peer());
  ASSERT_EQ(take_sequenced(rig).size(), count);  // the first sends

  rig.clock_->advance(1s);
  std::vector<std::uint32_t> expected(count);
  std::iota(expected.begin(), expected.end(), 0u);
  std::vector<std::uint32_t> resent;
  for (int tick = 0; tick < 3; ++tick) {
    e.handle_tick();
    const auto got = take_sequenced(rig);
    EXPECT_EQ(got.size(), tick < 2 ? RESENDS_PER_TICK : 3u) << "tick " << tick;
    resent.insert(resent.end(), got.begin(), got.end());
  }
  EXPECT_EQ(resent, expected);
  e.handle_tick();
  EXPECT_TRUE(take_sequenced(rig).empty());  // each is due again 2 s after its resend
}

// Over a real socket and the engine's loop: a client that floods the engine with messages
// whose answers it never acknowledges loses its session at the bound, and what it sends then
// is not answered; the engine serves a new session of the same client.
TEST_F(EngineTest, AFloodOfUnacknowledgedAnswersEndsTheSession) {
  start(answer_each(20));
  TestClient a = client();
  a.connect(1);
  ASSERT_TRUE(next_event().has_value());  // client_connected
  std::uint32_t seq = 0;
  while (ended().empty() && seq < 2 * RESEND_QUEUE_LIMIT) {
    // A window at a time, each followed by a ping whose pong shows it was handled; what comes
    // back is read and dropped.
    for (int i = 0; i < 64; ++i) a.send_sequenced(30, seq++);
    const std::uint32_t stamp = seq;
    a.send_unsequenced(messages::KIND_PING, {}, stamp);
    bool ponged = false;
    while (auto r = a.recv(2s)) {
      if (r->header.kind == messages::KIND_PONG && r->payload == stream::u32_bytes({stamp})) {
        ponged = true;
        break;
      }
    }
    if (!ponged) break;  // ended: nothing answers the ping
  }
  ASSERT_TRUE(world_->wait([](WorldLog& l) { return l.ended.size() == 1; }))
      << "still live after " << seq << " messages";
  EXPECT_LE(seq, RESEND_QUEUE_LIMIT + 64);
  auto ev = next_event();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(to_json(*ev),
            "{\"type\":\"client_timed_out\",\"address\":\"" + address_text(a.local()) + "\"}");
  EXPECT_NE(a.connect(1).sid, messages::NO_SID);  // a new session, not the stored answer
  EXPECT_EQ(ended().size(), 1u);
  a.send_sequenced(30, 0);
  EXPECT_FALSE(a.sync().empty());
}

// A client that acknowledges what it gets never meets the bound, however much it is sent.
TEST_F(EngineTest, AnAcknowledgingClientNeverMeetsTheBound) {
  start(answer_each(20));
  TestClient a = client();
  a.connect(1);
  std::uint32_t seq = 0;
  std::size_t answers = 0;
  while (seq < 2 * RESEND_QUEUE_LIMIT) {
    for (int i = 0; i < 64; ++i) a.send_sequenced(30, seq++);
    for (const Received& r : a.sync()) {
      if (r.header.kind != 40 || !r.header.sequence) continue;
      ++answers;
      a.send_unsequenced(messages::KIND_ACK, stream::u32_bytes({40, *r.header.sequence}));
    }
  }
  EXPECT_EQ(answers, seq);
  a.sync();
  EXPECT_TRUE(ended().empty());
}

// --- messages the world drops unread
// --------------------------------------------------------------------

// An unsequenced game message that the world would drop unread (its sender's relay budget is
// spent) is dropped once the datagram's first block is deciphered: one whose tail does not even
// open is counted as refused, not as undecodable, and the world never sees it. Nothing of a
// sequenced one is dropped before it is checked and acknowledged, a first block that names
// another session number takes the whole path, and so does a kind the world takes.
TEST(EngineRefusedUnreadTest, AnUnsequencedMessageTheWorldRefusesIsDroppedUndeciphered) {
  DropRig rig;
  Engine& e = rig.engine_;
  rig.world_->refuse_unread = {30};
  const auto unsequenced = [&](std::uint8_t kind, std::uint16_t sid) {
    DatagramHeader h;
    h.flags = messages::FLAG_UNSEQUENCED;
    h.kind = kind;
    h.sid = sid;
    return h;
  };
  const auto seen = [&] {
    std::lock_guard lock(rig.world_->mutex);
    return rig.world_->messages.size();
  };

  Bytes broken = rig.sealed(unsequenced(30, rig.sid_), Bytes(200, 1));
  broken.back() ^= 0x5A;  // only the whole datagram's checksum would tell
  e.handle_datagram(broken, rig.peer());
  e.handle_datagram(rig.sealed(unsequenced(30, rig.sid_), Bytes(200, 1)), rig.peer());
  EXPECT_EQ(e.drops().refused_unread, 2u);
  EXPECT_EQ(e.drops().undecodable, 0u);
  EXPECT_EQ(seen(), 0u);

  // The same tail from a datagram the world takes is found out, and the world sees nothing.
  Bytes taken = rig.sealed(unsequenced(31, rig.sid_), Bytes(200, 1));
  taken.back() ^= 0x5A;
  e.handle_datagram(taken, rig.peer());
  EXPECT_EQ(e.drops().undecodable, 1u);
  e.handle_datagram(rig.sealed(unsequenced(31, rig.sid_), Bytes(200, 1)), rig.peer());
  EXPECT_EQ(seen(), 1u);

  // Another session number is the wrong session's, counted as such.
  e.handle_datagram(rig.sealed(unsequenced(30, static_cast<std::uint16_t>(rig.sid_ + 1))),
                    rig.peer());
  EXPECT_EQ(e.drops().wrong_sid, 1u);
  // A sequenced one is acknowledged and delivered in order; the world drops it itself.
  e.handle_datagram(rig.sealed(rig.sequenced(0, 30)), rig.peer());
  EXPECT_EQ(seen(), 2u);
  EXPECT_EQ(e.drops().refused_unread, 2u);
  bool acknowledged = false;
  for (const auto& d : rig.received()) acknowledged |= d.header.kind == messages::KIND_ACK;
  EXPECT_TRUE(acknowledged);
}

// --- relayed traffic and the relay marks
// -----------------------------------------------------------------

// Over the engine's datagram path: another session's burst of 1,000 relayed messages of 1,100
// bytes (two fragments each, 1.1 MB in all, past the bound that ends a session) reaches a
// bystander that acknowledges nothing meanwhile only up to the full relay marks (a sole sender
// is never above its fair share, so the first mark does not cut it); the rest is left out and
// counted, and the bystander lives. Its own replies still get past the marks, and once it has
// acknowledged what it got the others' traffic reaches it again.
TEST(EngineRelayMarkTest, ABystanderThatAcknowledgesAfterAThousandRelaysStaysLive) {
  constexpr std::size_t relay_size = 1100;
  auto bystander = std::make_shared<SessionId>(0);
  DropRig rig(
      [bystander](Outbox& out, SessionId s, std::uint8_t id, std::span<const std::uint8_t>) {
        if (id == 30)
          out.push_back(OutboxEntry::relay(s, *bystander, 41, Bytes(relay_size, 7), true));
        if (id == 31) out.push_back(OutboxEntry::reliable(s, 40, Bytes(20, 7)));
        if (id == 32) out.push_back(OutboxEntry::relay(s, *bystander, 24, Bytes(40, 7), false));
        // A rider heard for the first time, far below any share.
        if (id == 33)
          out.push_back(OutboxEntry::relay(s + 100, *bystander, 22, Bytes(12, 7), true));
      });
  Engine& e = rig.engine_;
  e.handle_datagram(rig.connect_request(8), rig.stranger());
  *bystander = e.session_at(rig.stranger()).value_or(0);
  const ClientSession* b = e.find_session(*bystander);
  ASSERT_NE(b, nullptr);
  const std::uint16_t bystander_sid = b->sid;
  const auto from_bystander = [&](DatagramHeader h, const Bytes& payload = {}) {
    h.sid = bystander_sid;
    e.handle_datagram(rig.sealed(h, payload), rig.stranger());
  };

  for (std::uint32_t i = 0; i < 1000; ++i) {
    e.handle_datagram(rig.sealed(rig.sequenced(i, 30)), rig.peer());
  }
  b = e.find_session(*bystander);
  ASSERT_NE(b, nullptr) << "the bystander's session was ended";
  // Each relay is two datagrams with 20-byte headers; the full byte mark is met first, and
  // relays are taken until the queue is past it.
  const std::size_t framed = relay_size + 2 * 20;
  const std::size_t fit = RELAY_BYTES_FULL_MARK / framed + 1;
  EXPECT_EQ(b->resend_queue.size(), 2 * fit);
  EXPECT_GT(b->resend_bytes, RELAY_BYTES_FULL_MARK);
  EXPECT_LE(b->resend_bytes, RELAY_BYTES_FULL_MARK + framed);
  EXPECT_EQ(e.drops().relay_backlogged, 1000 - fit);
  e.handle_datagram(rig.sealed(rig.sequenced(1000, 32)), rig.peer());  // unreliable: left out too
  EXPECT_EQ(e.drops().relay_backlogged, 1000 - fit + 1);
  // Past the full mark a light sender is left out as well.
  e.handle_datagram(rig.sealed(rig.sequenced(1001, 33)), rig.peer());
  EXPECT_EQ(e.drops().relay_backlogged, 1000 - fit + 2);

  // Its own reply is not the others' traffic: it goes out past the mark.
  from_bystander(rig.sequenced(0, 31));
  b = e.find_session(*bystander);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->resend_queue.size(), 2 * fit + 1);

  // Acknowledged, the queue empties and the next relay goes out.
  const std::uint32_t sent = b->next_outgoing_sequence;
  for (std::uint32_t seq = 0; seq < sent; ++seq) {
    DatagramHeader ack;
    ack.flags = 0;
    ack.kind = messages::KIND_ACK;
    from_bystander(ack, stream::u32_bytes({41, seq}));
  }
  EXPECT_TRUE(e.find_session(*bystander)->resend_queue.empty());
  e.handle_datagram(rig.sealed(rig.sequenced(1002, 30)), rig.peer());
  EXPECT_EQ(e.find_session(*bystander)->resend_queue.size(), 2u);
  EXPECT_EQ(e.drops().relay_backlogged, 1000 - fit + 2);
  EXPECT_TRUE(ended_in(rig).empty());
}

// Over the engine's datagram path, on the test clock: 48 riders each relay a 1,000-byte actor
// sync 60 times a second to a bystander that acknowledges every datagram 100 ms after it was
// sent, which takes its resend queue past the relay mark again and again. One rider beside
// them plays at the most honest rates: movement 30 times a second, five 22 and five actor syncs
// (1,036 bytes) a second and a chat line a second. Every message of the honest rider reaches
// the bystander, the heavy riders' are cut, and the bystander lives below the full mark.
TEST(EngineRelayShareTest, PastTheMarkTheHeavySendersAreCutAndALightOneIsRelayedWhole) {
  constexpr SessionId HEAVY = 48;
  constexpr SessionId FIRST_HEAVY = 1000;
  constexpr SessionId LIGHT = 999;
  constexpr int ROUNDS = 180;  // three seconds, 60 a second
  constexpr auto ROUND = std::chrono::microseconds(16'667);
  auto bystander = std::make_shared<SessionId>(0);
  auto round = std::make_shared<int>(0);
  auto light_offered = std::make_shared<std::size_t>(0);
  DropRig rig([=](Outbox& out, SessionId, std::uint8_t id, std::span<const std::uint8_t>) {
    const SessionId to = *bystander;
    if (id == 30) {
      for (SessionId k = 0; k < HEAVY; ++k) {
        out.push_back(OutboxEntry::relay(FIRST_HEAVY + k, to, 134, Bytes(1012, 7), true));
      }
    }
    if (id != 31) return;
    const auto light = [&](std::uint8_t kind, std::size_t size, bool reliable) {
      out.push_back(OutboxEntry::relay(LIGHT, to, kind, Bytes(size, 7), reliable));
      ++*light_offered;
    };
    if (*round % 2 == 0) light(24, 44, false);
    if (*round % 12 == 0) light(22, 12, true);
    if (*round % 12 == 6) light(134, 1036, true);
    if (*round % 60 == 30) light(18, 330, true);
  });
  Engine& e = rig.engine_;
  e.handle_datagram(rig.connect_request(8), rig.stranger());
  *bystander = e.session_at(rig.stranger()).value_or(0);
  ASSERT_NE(e.find_session(*bystander), nullptr);
  const std::uint16_t bystander_sid = e.find_session(*bystander)->sid;

  std::uint32_t seq = 0;
  std::uint64_t heavy_left_out = 0, light_left_out = 0;
  int rounds_past_mark = 0;
  std::size_t most_bytes = 0;
  for (*round = 0; *round < ROUNDS; ++*round) {
    std::uint64_t before = e.drops().relay_backlogged;
    e.handle_datagram(rig.sealed(rig.sequenced(seq++, 30)), rig.peer());
    heavy_left_out += e.drops().relay_backlogged - before;
    before = e.drops().relay_backlogged;
    e.handle_datagram(rig.sealed(rig.sequenced(seq++, 31)), rig.peer());
    light_left_out += e.drops().relay_backlogged - before;

    const ClientSession* b = e.find_session(*bystander);
    ASSERT_NE(b, nullptr) << "the bystander's session was ended in round " << *round;
    rounds_past_mark += past_relay_mark(*b);
    most_bytes = std::max(most_bytes, b->resend_bytes);
    // The bystander acknowledges what was sent 100 ms ago or more.
    std::vector<std::uint32_t> due;
    for (const PendingDatagram& p : b->resend_queue) {
      if (p.first_sent + 100ms <= rig.clock_->now()) due.push_back(p.sequence);
    }
    for (const std::uint32_t acked : due) {
      DatagramHeader ack;
      ack.flags = 0;
      ack.kind = messages::KIND_ACK;
      ack.sid = bystander_sid;
      e.handle_datagram(rig.sealed(ack, stream::u32_bytes({0, acked})), rig.stranger());
    }
    rig.clock_->advance(ROUND);
    e.handle_tick();
  }
  EXPECT_GT(rounds_past_mark, ROUNDS / 4) << "the flood hardly took the bystander past its mark";
  EXPECT_EQ(light_left_out, 0u) << "of " << *light_offered;
  EXPECT_EQ(*light_offered, std::size_t{ROUNDS / 2 + ROUNDS / 6 + ROUNDS / 60});
  // While past the mark the flood is cut, so the queue stays well below the full mark.
  const std::uint64_t heavy_offered = HEAVY * ROUNDS;
  EXPECT_GT(heavy_left_out, heavy_offered / 10) << "of " << heavy_offered;
  EXPECT_LT(most_bytes, RELAY_BYTES_FULL_MARK);
  EXPECT_TRUE(ended_in(rig).empty());
}

// What happens between her states left out and the lagging session's catch-up: to the rider,
// to another rider's (one whose session has already ended), or to the lagging session itself
// (it ends, or the stable stops, before it catches up).
enum class Meanwhile {
  nothing,
  sender_ends,
  newer_sent_between_marks,
  gone_riders_state,
  lagging_ends,
  stop
};

struct HeldStateCase {
  const char* name;
  int missed = 0;  // states of the sender left out past the full mark
  Meanwhile meanwhile = Meanwhile::nothing;
  std::vector<std::uint8_t> after_catch_up;  // the numbers of the states it then gets
  std::uint64_t left_out = 0;  // relay_backlogged at the end: the states never sent, each once
};

void PrintTo(const HeldStateCase& c, std::ostream* os) { *os << c.name; }

class EngineHeldStateTest : public ::testing::TestWithParam<HeldStateCase> {};

// Over the engine's datagram path: a rider floods a bystander that acknowledges nothing past
// its full relay mark, then sends states of which only the newest counts (her horse, numbered
// 1, 2, ...), which are left out. Once the bystander's acknowledgements take it back under the
// relay mark it gets the newest it missed, once; none when her session ended meanwhile, and
// none when a newer one reached it between the marks, which an older one must not follow.
// Only the states it never gets count as left out, each once: one held and then sent does not.
TEST_P(EngineHeldStateTest, ALaggingSessionGetsTheNewestStateItMissedOnceWhenCaughtUp) {
  const HeldStateCase& c = GetParam();
  constexpr std::uint8_t FLOOD = 41;
  constexpr std::uint8_t STATE = 45;
  auto bystander = std::make_shared<SessionId>(0);
  auto number = std::make_shared<std::uint8_t>(0);
  DropRig rig([=](Outbox& out, SessionId s, std::uint8_t id, std::span<const std::uint8_t>) {
    if (id == 30) out.push_back(OutboxEntry::relay(s, *bystander, FLOOD, Bytes(1100, 7), true));
    if (id == 35) out.push_back(OutboxEntry::relay_state(s, *bystander, STATE, Bytes{++*number}));
    // A state the world still relays for a session no longer in the table.
    if (id == 36) out.push_back(OutboxEntry::relay_state(s + 100, *bystander, STATE, Bytes{99}));
  });
  Engine& e = rig.engine_;
  *bystander = e.session_at(rig.peer()).value_or(0);
  e.handle_datagram(rig.connect_request(8), rig.stranger());
  const SessionId sender = e.session_at(rig.stranger()).value_or(0);
  ASSERT_NE(sender, 0u);
  const std::uint16_t sender_sid = e.find_session(sender)->sid;
  std::uint32_t sequence = 0;
  const auto from_sender = [&](std::uint8_t kind) {
    DatagramHeader h = rig.sequenced(sequence++, kind);
    h.sid = sender_sid;
    e.handle_datagram(rig.sealed(h), rig.stranger());
  };
  const auto lagging = [&]() -> const ClientSession& { return *e.find_session(*bystander); };
  // The bystander acknowledges its oldest datagram still pending, one at a time, while `more`.
  const auto acknowledge_while = [&](auto more) {
    while (!lagging().resend_queue.empty() && more()) {
      DatagramHeader ack;
      ack.flags = 0;
      ack.kind = messages::KIND_ACK;
      ack.sid = rig.sid_;
      e.handle_datagram(
          rig.sealed(ack, stream::u32_bytes({0, lagging().resend_queue.front().sequence})),
          rig.peer());
    }
  };
  // The numbers of the states that reached the bystander since the last look.
  const auto states = [&] {
    std::vector<std::uint8_t> got;
    for (const auto& d : rig.received()) {
      if (d.header.kind == STATE) got.push_back(d.payload.at(0));
    }
    return got;
  };

  while (!past_relay_full_mark(lagging())) from_sender(30);
  ASSERT_EQ(e.drops().relay_backlogged, 0u);  // a sole sender's flood is not cut before the mark
  for (int i = 0; i < c.missed; ++i) from_sender(35);
  EXPECT_THAT(states(), ::testing::IsEmpty());
  EXPECT_EQ(lagging().held_states.size(), 1u);  // one however many were missed
  // Those replaced by a newer one are left out for good; the one held may still go out.
  EXPECT_EQ(e.drops().relay_backlogged, static_cast<std::uint64_t>(c.missed - 1));
  switch (c.meanwhile) {
    case Meanwhile::nothing:
      break;
    case Meanwhile::sender_ends:
      from_sender(messages::KIND_DISCONNECT);
      ASSERT_EQ(e.find_session(sender), nullptr);
      EXPECT_TRUE(lagging().held_states.empty());
      break;
    case Meanwhile::newer_sent_between_marks:
      // A sole sender is never above its share: below the full mark it is relayed.
      acknowledge_while([&] { return past_relay_full_mark(lagging()); });
      ASSERT_TRUE(past_relay_mark(lagging()));
      from_sender(35);
      EXPECT_THAT(states(), ::testing::ElementsAre(c.missed + 1));
      break;
    case Meanwhile::gone_riders_state:
      from_sender(36);
      EXPECT_EQ(lagging().held_states.size(), 1u);  // not kept: left out for good at once
      break;
    case Meanwhile::lagging_ends:
      e.handle_end_session_request(PeerGone{rig.peer()});
      ASSERT_EQ(e.find_session(*bystander), nullptr);
      break;
    case Meanwhile::stop: {
      testsupport::LogCapture logs;
      e.handle_stop();
      EXPECT_TRUE(lagging().held_states.empty());
      // Counted before the stop writes its counts.
      EXPECT_EQ(
          logs.count({"peer input dropped", fmt::format(" relay_backlogged={} ", c.left_out)}), 1u)
          << logs.text();
      break;
    }
  }
  if (c.meanwhile == Meanwhile::lagging_ends || c.meanwhile == Meanwhile::stop) {
    // Nothing is left to catch up.
    EXPECT_THAT(states(), ::testing::IsEmpty());
    EXPECT_EQ(e.drops().relay_backlogged, c.left_out);
    EXPECT_EQ(ended_in(rig), c.meanwhile == Meanwhile::lagging_ends
                                 ? std::vector<SessionId>{*bystander}
                                 : std::vector<SessionId>{});
    return;
  }

  acknowledge_while([&] { return past_relay_mark(lagging()); });
  EXPECT_EQ(states(), c.after_catch_up);
  EXPECT_TRUE(lagging().held_states.empty());
  // Once: everything acknowledged and more traffic, it does not come again.
  acknowledge_while([] { return true; });
  if (c.meanwhile != Meanwhile::sender_ends) from_sender(30);
  EXPECT_THAT(states(), ::testing::IsEmpty());
  EXPECT_EQ(e.drops().relay_backlogged, c.left_out);
  EXPECT_EQ(ended_in(rig), c.meanwhile == Meanwhile::sender_ends ? std::vector<SessionId>{sender}
                                                                 : std::vector<SessionId>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineHeldStateTest,
    ::testing::Values(
        HeldStateCase{"one_missed", 1, Meanwhile::nothing, {1}, 0},
        HeldStateCase{"three_missed_the_newest_comes", 3, Meanwhile::nothing, {3}, 2},
        HeldStateCase{"her_session_ended", 3, Meanwhile::sender_ends, {}, 3},
        HeldStateCase{
            "a_newer_one_came_between_the_marks", 2, Meanwhile::newer_sent_between_marks, {}, 2},
        HeldStateCase{"a_gone_riders_state_is_not_kept", 3, Meanwhile::gone_riders_state, {3}, 3},
        HeldStateCase{"the_lagging_session_ended", 3, Meanwhile::lagging_ends, {}, 3},
        HeldStateCase{"still_held_at_the_stop", 3, Meanwhile::stop, {}, 3}),
    [](const auto& test) { return std::string(test.param.name); });

// --- the end of a session
// ------------------------------------------------------------------------------------

// On the test clock: two silent sessions time out in one tick, and the world answers the end
// of either by queueing the other a message past its resend queue's bound, so ending the first
// ends the second inside the first's flush. Each is ended, recorded, reported and told to the
// world once.
TEST(EngineEndOnceTest, ASessionEndedByTheFlushOfAnotherEndIsNotEndedAgainByTheTick) {
  testsupport::LogCapture logs;
  auto live = std::make_shared<std::vector<SessionId>>();
  DropRig rig({}, [live](Outbox& out, SessionId ended) {
    for (const SessionId other : *live) {
      if (other != ended)
        out.push_back(OutboxEntry::reliable(other, 40, Bytes(RESEND_BYTES_LIMIT)));
    }
  });
  Engine& e = rig.engine_;
  e.handle_datagram(rig.connect_request(8), rig.stranger());
  const SessionId a = e.session_at(rig.peer()).value_or(0);
  const SessionId b = e.session_at(rig.stranger()).value_or(0);
  ASSERT_NE(b, 0u);
  *live = {a, b};
  while (rig.events_->try_recv()) {
  }

  rig.clock_->advance(30s + 1ms);
  e.handle_tick();
  EXPECT_EQ(e.session_count(), 0u);
  EXPECT_THAT(ended_in(rig), ::testing::UnorderedElementsAre(a, b));
  std::vector<std::string> events;
  while (auto event = rig.events_->try_recv()) events.push_back(to_json(*event));
  const auto timed_out = [](const PeerAddress& peer) {
    return "{\"type\":\"client_timed_out\",\"address\":\"" + address_text(peer) + "\"}";
  };
  EXPECT_THAT(events,
              ::testing::UnorderedElementsAre(timed_out(rig.peer()), timed_out(rig.stranger())));
  for (const SessionId id : {a, b}) {
    const std::string sid = fmt::format("sid={} ", id);
    EXPECT_EQ(logs.count({"client timed out", sid}) +
                  logs.count({"resend queue full; session ended", sid}),
              1u)
        << "session " << id << "\n"
        << logs.text();
  }
}

struct EndChargeCase {
  const char* name;
  bool by_bound;  // else by the time-out
  bool logged_in;
  const char* record;
};

void PrintTo(const EndChargeCase& c, std::ostream* os) { *os << c.name; }

class EngineEndChargeTest : public ::testing::TestWithParam<EndChargeCase> {};

// A session's end is written for its rider once logged in, else for its address, whoever's
// doing ended it: while its address has spent its log budget, the end of a logged-in session is
// written and that of one not logged in is not. The bound is passed by a message that another
// session's datagram made the world send it.
TEST_P(EngineEndChargeTest, ASessionsEndIsWrittenForItsRiderElseItsAddress) {
  const EndChargeCase& c = GetParam();
  testsupport::LogCapture logs;
  auto victim = std::make_shared<SessionId>(0);
  DropRig rig([victim](Outbox& out, SessionId, std::uint8_t id, std::span<const std::uint8_t>) {
    if (id == 30) out.push_back(OutboxEntry::reliable(*victim, 40, Bytes(RESEND_BYTES_LIMIT)));
  });
  Engine& e = rig.engine_;
  e.handle_datagram(rig.connect_request(8), rig.stranger());
  *victim = e.session_at(rig.stranger()).value_or(0);
  ASSERT_NE(*victim, 0u);
  if (c.logged_in) {
    std::lock_guard lock(rig.world_->mutex);
    rig.world_->names[fmt::format("rider{}", rig.stranger().port())] = *victim;
  }
  log::Budgets::process().charge(text::address_party(rig.stranger()), 64 * 1024 * 1024);
  if (c.by_bound) {
    e.handle_datagram(rig.sealed(rig.sequenced(0, 30)), rig.peer());
  } else {
    rig.clock_->advance(30s + 1ms);
    e.handle_tick();
  }
  EXPECT_EQ(e.find_session(*victim), nullptr);
  EXPECT_EQ(logs.count({c.record, fmt::format("sid={} ", *victim)}), c.logged_in ? 1u : 0u)
      << logs.text();
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineEndChargeTest,
    ::testing::Values(
        EndChargeCase{"time_out_logged_in", false, true, "client timed out"},
        EndChargeCase{"time_out_not_logged_in", false, false, "client timed out"},
        EndChargeCase{"bound_logged_in", true, true, "resend queue full; session ended"},
        EndChargeCase{"bound_not_logged_in", true, false, "resend queue full; session ended"}),
    [](const auto& test) { return std::string(test.param.name); });

// A client that keeps its session heard (it pings) but acknowledges nothing: its datagram is
// resent on its schedule, the k-th resend k seconds after the one before, and once it has waited
// longer than the time-out the session is ended as a silent one is (the world told, the
// client_timed_out event), with one record. What comes from the client then is dropped.
TEST(EngineUnacknowledgedTest, AnUnacknowledgedDatagramEndsItsSessionAfterTheTimeOut) {
  testsupport::LogCapture logs;
  DropRig rig(answer_each(20));
  Engine& e = rig.engine_;
  const SessionId id = e.session_at(rig.peer()).value_or(0);
  while (rig.events_->try_recv()) {
  }
  const auto ping = [&] {
    DatagramHeader h;
    h.flags = 0;
    h.kind = messages::KIND_PING;
    h.sid = rig.sid_;
    e.handle_datagram(rig.sealed(h), rig.peer());
  };
  e.handle_datagram(rig.sealed(rig.sequenced(0)), rig.peer());
  ASSERT_EQ(take_sequenced(rig).size(), 1u);

  std::vector<int> resent_at;
  for (int second = 1; second <= 30; ++second) {
    rig.clock_->advance(1s);
    if (second % 5 == 0) ping();
    e.handle_tick();
    if (!take_sequenced(rig).empty()) resent_at.push_back(second);
  }
  EXPECT_THAT(resent_at, ElementsAre(1, 3, 6, 10, 15, 21, 28));
  EXPECT_NE(e.find_session(id), nullptr) << "ended at 30 s exactly";
  EXPECT_TRUE(ended_in(rig).empty());

  rig.clock_->advance(1ms);
  e.handle_tick();
  EXPECT_EQ(e.find_session(id), nullptr);
  EXPECT_THAT(ended_in(rig), ElementsAre(id));
  const auto event = rig.events_->try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(to_json(*event),
            "{\"type\":\"client_timed_out\",\"address\":\"" + address_text(rig.peer()) + "\"}");
  EXPECT_EQ(logs.count({" WARN hollimar_server::engine: datagram unacknowledged past the "
                        "time-out; session ended ",
                        "sid=" + std::to_string(id), "pending=1"}),
            1u);
  ping();
  EXPECT_EQ(e.drops().unknown_peer, 1u);
}

// The time-out counts from the oldest datagram still unacknowledged: once the client has
// acknowledged the first, a later one starts the count afresh.
TEST(EngineUnacknowledgedTest, TheTimeOutCountsFromTheOldestDatagramStillUnacknowledged) {
  DropRig rig(answer_each(20));
  Engine& e = rig.engine_;
  const SessionId id = e.session_at(rig.peer()).value_or(0);
  const auto heard = [&](int seconds) {  // advances in steps of 5 s or less, pinging each time
    for (int left = seconds; left > 0; left -= 5) {
      rig.clock_->advance(std::chrono::seconds(std::min(left, 5)));
      DatagramHeader h;
      h.flags = 0;
      h.kind = messages::KIND_PING;
      h.sid = rig.sid_;
      e.handle_datagram(rig.sealed(h), rig.peer());
      e.handle_tick();
    }
  };
  e.handle_datagram(rig.sealed(rig.sequenced(0)), rig.peer());  // answer 0 at 0 s
  heard(20);
  e.handle_datagram(rig.sealed(rig.sequenced(1)), rig.peer());  // answer 1 at 20 s
  heard(9);
  DatagramHeader ack;
  ack.flags = 0;
  ack.kind = messages::KIND_ACK;
  ack.sid = rig.sid_;
  e.handle_datagram(rig.sealed(ack, stream::u32_bytes({40, 0})), rig.peer());
  heard(21);  // 50 s: answer 1 has waited 30 s exactly
  EXPECT_NE(e.find_session(id), nullptr);
  rig.clock_->advance(1ms);
  e.handle_tick();
  EXPECT_EQ(e.find_session(id), nullptr);
}

// Now and then a connect request sealed with the handshake key also opens under the session
// key, as noise; from an address without a session it is still taken as the connect request,
// whatever kind byte the noise has (a connect request's or a connect reply's included).
TEST(EngineConnectTest, ConnectRequestThatAlsoOpensUnderTheSessionKeyIsAccepted) {
  const std::uint8_t other = 0;  // any kind byte but a handshake's
  for (const std::uint8_t noise_kind :
       {other, messages::KIND_CONNECT_REQUEST, messages::KIND_CONNECT_REPLY}) {
    SCOPED_TRACE(unsigned{noise_kind});
    DropRig rig;
    DatagramHeader h;
    h.flags = 0x0C;
    h.kind = messages::KIND_CONNECT_REQUEST;
    h.sid = messages::NO_SID;
    // The header is the first 8-byte block, which alone decides the noise's kind byte: a stamp
    // is looked for that reads as the kind wanted, then a token that makes the whole open.
    const auto noise_kind_of = [&](const DatagramHeader& header) {
      Bytes block = messages::encode_datagram(header, {});
      std::span<std::uint8_t, 8> first(block.data(), 8);
      crypto::encipher_block(first, rig.handshake_.words);
      crypto::decipher_block(first, rig.engine_.session_key().words);
      return block[1];
    };
    const auto is_wanted = [&](std::uint8_t kind) {
      return noise_kind == other
                 ? kind != messages::KIND_CONNECT_REQUEST && kind != messages::KIND_CONNECT_REPLY
                 : kind == noise_kind;
    };
    while (!is_wanted(noise_kind_of(h))) ++h.stamp;
    std::optional<Bytes> confusing;
    for (std::uint32_t token = 1; token < 20'000'000 && !confusing; ++token) {
      const auto body =
          messages::encode_connect_request(token, "", messages::LOOPBACK_ADDRESS_BLOCK, 96);
      const Bytes sealed = crypto::encrypt(messages::encode_datagram(h, body), rig.handshake_,
                                           static_cast<std::uint8_t>(token * 7));
      const auto noise = crypto::decrypt(sealed, rig.engine_.session_key());
      if (noise && noise->size() >= 2) confusing = sealed;
    }
    ASSERT_TRUE(confusing.has_value()) << "no such datagram found";
    ASSERT_EQ((*crypto::decrypt(*confusing, rig.engine_.session_key()))[1], noise_kind_of(h));
    rig.engine_.handle_datagram(*confusing, rig.stranger());
    EXPECT_TRUE(rig.engine_.session_at(rig.stranger()).has_value());
    EXPECT_EQ(rig.engine_.drops().unknown_peer, 0u);
  }
}

// A sender replacing its session again and again from one address, each time with a fresh
// token, gets NEW_SESSIONS_AT_ONCE sessions; the next replacement is refused as a full address
// is, and the live session stays. Another host's game restarting meanwhile gets in each time,
// and time gives the churner one more now and then.
TEST(EngineChurnTest, ChurnFromOneAddressIsRefusedPastTheAllowanceWhileAReconnectGetsIn) {
  testsupport::LogCapture logs;
  DropRig rig;
  Engine& e = rig.engine_;
  const PeerAddress churner(asio::ip::make_address("203.0.113.9"), 5000);
  const PeerAddress restarting(asio::ip::make_address("198.51.100.4"), 6000);
  std::optional<SessionId> live;
  for (std::uint32_t token = 1; token <= NEW_SESSIONS_AT_ONCE; ++token) {
    e.handle_datagram(rig.connect_request(token), churner);
    const auto now_live = e.session_at(churner);
    ASSERT_TRUE(now_live.has_value()) << token;
    ASSERT_NE(now_live, live) << token;
    live = now_live;
  }
  for (std::uint32_t token = 100; token < 105; ++token) {
    e.handle_datagram(rig.connect_request(token), churner);
    EXPECT_EQ(e.session_at(churner), live) << token;
  }
  EXPECT_EQ(logs.count({"too many new sessions from one address; connection refused",
                        "from=203.0.113.9:5000"}),
            5u);
  {
    std::lock_guard lock(rig.world_->mutex);
    EXPECT_EQ(std::count(rig.world_->ended.begin(), rig.world_->ended.end(), *live), 0);
  }

  for (std::uint32_t token = 1; token <= 3; ++token) {
    const auto before = e.session_at(restarting);
    e.handle_datagram(rig.connect_request(token), restarting);
    EXPECT_TRUE(e.session_at(restarting).has_value()) << token;
    EXPECT_NE(e.session_at(restarting), before) << token;
  }

  rig.clock_->advance(NEW_SESSION_EVERY);
  e.handle_datagram(rig.connect_request(200), churner);
  EXPECT_NE(e.session_at(churner), live);
  live = e.session_at(churner);
  e.handle_datagram(rig.connect_request(201), churner);
  EXPECT_EQ(e.session_at(churner), live);
}

// A full table gives way to a new connect request: the session that came first among those
// not logged in ends for it (as any ended session, with a limited record), riders never do, and
// a table of riders only refuses. 256 bare sessions from 32 hosts kept everyone out until they
// timed out.
TEST(EngineFullTableTest, ANewRequestTakesThePlaceOfTheFirstSessionNotLoggedIn) {
  testsupport::LogCapture logs;
  DropRig rig;
  Engine& e = rig.engine_;
  const auto local = [](std::uint16_t port) {
    return PeerAddress(asio::ip::make_address("127.0.0.1"), port);
  };
  const auto log_in = [&](SessionId id) {
    std::lock_guard lock(rig.world_->mutex);
    rig.world_->names[fmt::format("r{}", id)] = id;
  };
  const auto ended = [&] {
    std::lock_guard lock(rig.world_->mutex);
    return rig.world_->ended;
  };
  std::vector<SessionId> crowd;  // in the order they came
  for (std::uint16_t port = 20000; e.session_count() < MAX_SESSIONS; ++port) {
    e.handle_datagram(rig.connect_request(port), local(port));
    crowd.push_back(e.session_at(local(port)).value());
  }
  // The rig's own session came first and has logged in, so the first of the crowd gives way.
  log_in(*e.session_at(rig.peer()));
  for (std::uint16_t n = 0; n < 2; ++n) {
    const PeerAddress newcomer = local(static_cast<std::uint16_t>(30000 + n));
    e.handle_datagram(rig.connect_request(1), newcomer);
    EXPECT_TRUE(e.session_at(newcomer).has_value()) << n;
    EXPECT_EQ(e.session_count(), MAX_SESSIONS);
    EXPECT_EQ(ended(), std::vector<SessionId>(crowd.begin(), crowd.begin() + n + 1));
    EXPECT_EQ(e.find_session(crowd[n]), nullptr);
    EXPECT_EQ(logs.count({"server full; the first session not logged in ended for a new one",
                          fmt::format("sid={}", crowd[n]), "from=127.0.0.1:3000"}),
              1u);
  }
  EXPECT_TRUE(e.session_at(rig.peer()).has_value());

  // Once every session has logged in, a request is refused and nobody is ended.
  for (const auto& s : std::vector<SessionId>(crowd.begin() + 2, crowd.end())) log_in(s);
  log_in(*e.session_at(local(30000)));
  log_in(*e.session_at(local(30001)));
  const PeerAddress late = local(31000);
  e.handle_datagram(rig.connect_request(1), late);
  EXPECT_FALSE(e.session_at(late).has_value());
  EXPECT_EQ(ended().size(), 2u);
  EXPECT_EQ(logs.count({"server full; connection refused", "from=127.0.0.1:31000"}), 1u);
}

// A full table gives way only to a request that its host's share and allowance let through: at a
// table of bare sessions, a request from a host at its share and one from a host past its
// allowance are refused as ever and end nobody, while a fresh host's request still ends the
// first bare session.
TEST(EngineFullTableTest, ARequestPastItsHostsShareOrAllowanceEndsNobody) {
  testsupport::LogCapture logs;
  DropRig rig;
  Engine& e = rig.engine_;
  const auto at = [](const char* address, std::uint16_t port) {
    return PeerAddress(asio::ip::make_address(address), port);
  };
  const auto ended = [&] {
    std::lock_guard lock(rig.world_->mutex);
    return rig.world_->ended;
  };
  // One host holds its share of the table.
  for (std::uint16_t port = 1; port <= MAX_SESSIONS_PER_ADDRESS; ++port) {
    e.handle_datagram(rig.connect_request(port), at("203.0.113.20", port));
    ASSERT_TRUE(e.session_at(at("203.0.113.20", port)).has_value()) << port;
  }
  // Another spends its allowance replacing its own session.
  for (std::uint32_t token = 1; token <= NEW_SESSIONS_AT_ONCE; ++token) {
    e.handle_datagram(rig.connect_request(token), at("203.0.113.30", 5000));
  }
  ASSERT_TRUE(e.session_at(at("203.0.113.30", 5000)).has_value());
  for (std::uint16_t port = 20000; e.session_count() < MAX_SESSIONS; ++port) {
    e.handle_datagram(rig.connect_request(port), at("127.0.0.1", port));
    ASSERT_TRUE(e.session_at(at("127.0.0.1", port)).has_value()) << port;
  }
  const auto replaced = ended();  // the replacements' ends

  struct Case {
    PeerAddress from;
    const char* record;
  };
  for (const Case& c : {
           Case{at("203.0.113.20", 9), "too many sessions from one address; connection refused"},
           Case{at("203.0.113.30", 5001),
                "too many new sessions from one address; connection refused"},
       }) {
    const std::string from = address_text(c.from);
    SCOPED_TRACE(from);
    e.handle_datagram(rig.connect_request(1), c.from);
    EXPECT_FALSE(e.session_at(c.from).has_value());
    EXPECT_EQ(e.session_count(), MAX_SESSIONS);
    EXPECT_EQ(ended(), replaced);
    EXPECT_EQ(logs.count({c.record, "from=" + from}), 1u);
  }
  // The table was one that gives way: a fresh host gets in at the cost of one bare session.
  const PeerAddress fresh = at("127.0.0.1", 30000);
  e.handle_datagram(rig.connect_request(1), fresh);
  EXPECT_TRUE(e.session_at(fresh).has_value());
  EXPECT_EQ(ended().size(), replaced.size() + 1);
}

// A relay's end is written for the relay's address, as what it forwarded was: while that
// address has spent its log budget, ending its session writes nothing, and the session ends
// all the same.
TEST(EngineRelayEndTest, ARelaysEndIsWrittenForTheRelaysAddress) {
  for (const bool spent : {false, true}) {
    SCOPED_TRACE(spent ? "the relay's address has spent its budget" : "a fresh budget");
    testsupport::LogCapture logs;
    DropRig rig;
    if (spent) {
      log::Budgets::process().charge(text::address_party(rig.peer()), 64 * 1024 * 1024);
    }
    rig.engine_.handle_end_session_request(PeerGone{rig.peer()});
    EXPECT_EQ(rig.engine_.session_count(), 0u);
    EXPECT_EQ(logs.count({"game closed; ending its session"}), spent ? 0u : 1u) << logs.text();
  }
}

// A relay's end is recorded for what ended it: its game closing the websocket, or the stable
// having it give way to another friend. Either ends the session.
struct RelayEndCase {
  const char* name;
  PeerGone::Why why;
  std::string_view record;   // written once
  std::string_view instead;  // never written
};

void PrintTo(const RelayEndCase& c, std::ostream* os) { *os << c.name; }

class EngineRelayEndRecordTest : public ::testing::TestWithParam<RelayEndCase> {};

TEST_P(EngineRelayEndRecordTest, ARelaysEndIsRecordedForWhatEndedIt) {
  const RelayEndCase& c = GetParam();
  testsupport::LogCapture logs;
  DropRig rig;
  const SessionId id = *rig.engine_.session_at(rig.peer());
  rig.engine_.handle_end_session_request(PeerGone{rig.peer(), nullptr, c.why});
  EXPECT_EQ(rig.engine_.session_count(), 0u);
  EXPECT_EQ(ended_in(rig), std::vector<SessionId>{id});
  EXPECT_EQ(logs.count({c.record, fmt::format("sid={}", id)}), 1u) << logs.text();
  EXPECT_EQ(logs.count({c.instead}), 0u) << logs.text();
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineRelayEndRecordTest,
                         ::testing::Values(RelayEndCase{"closed", PeerGone::Why::closed,
                                                        "game closed; ending its session",
                                                        "relay gave way; ending its session"},
                                           RelayEndCase{"gave_way", PeerGone::Why::gave_way,
                                                        "relay gave way; ending its session",
                                                        "game closed; ending its session"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Each program on the stable's computer is a party of its own (its loopback address with its
// port): a crowd of 249 clients starting at once has every start written, within the guests'
// budget, and nothing counted as left out. One party for 127.0.0.1 wrote 212 of them.
TEST(EngineCrowdTest, ACrowdOfLocalClientsStartingAtOnceIsWrittenWhole) {
  testsupport::LogCapture logs;
  DropRig rig;
  constexpr std::uint16_t CROWD = 249;
  for (std::uint16_t i = 0; i < CROWD; ++i) {
    const PeerAddress from(asio::ip::make_address("127.0.0.1"),
                           static_cast<std::uint16_t>(20000 + i));
    rig.engine_.handle_datagram(rig.connect_request(100U + i), from);
    ASSERT_TRUE(rig.engine_.session_at(from).has_value()) << i;
  }
  EXPECT_EQ(logs.count({"client connected", "from=127.0.0.1:2"}), CROWD);
  log::tell_budget_counts();
  EXPECT_TRUE(logs.find("left out").empty()) << logs.text();
}

// Once its rider has logged in, what a session makes the engine write is the rider's: its
// disconnect is written though its address has spent its budget (and the guests' with it),
// while a session not logged in from such an address writes nothing.
TEST(EngineRiderRecordsTest, ALoggedInSessionsRecordsAreItsRiders) {
  for (const bool logged_in : {true, false}) {
    SCOPED_TRACE(logged_in ? "logged in" : "not logged in");
    testsupport::LogCapture logs;
    DropRig rig;
    const SessionId id = *rig.engine_.session_at(rig.peer());
    if (logged_in) {
      std::lock_guard lock(rig.world_->mutex);
      rig.world_->names["anna"] = id;
    }
    log::Budgets::process().charge(text::address_party(rig.peer()), 64 * 1024 * 1024);
    Bytes goodbye(4, 0);
    rig.engine_.handle_datagram(rig.sealed(rig.sequenced(0, messages::KIND_DISCONNECT), goodbye),
                                rig.peer());
    EXPECT_FALSE(rig.engine_.session_at(rig.peer()).has_value());
    EXPECT_EQ(logs.count({"client disconnected", fmt::format("sid={}", id)}), logged_in ? 1u : 0u);
  }
}

// The datagram path keeps its buffers: a ping and its pong cost at most one allocation (the
// pong's framed bytes), once the buffers have grown.
TEST(EngineAllocationTest, OnePingAndPongAllocateAtMostOnce) {
  DropRig rig;
  DatagramHeader h;
  h.kind = messages::KIND_PING;
  h.sid = rig.sid_;
  h.stamp = 77;
  const Bytes ping = rig.sealed(h);
  rig.engine_.handle_datagram(ping, rig.peer());
  std::size_t allocations = 0;
  {
    testsupport::AllocationCounter counter;
    rig.engine_.handle_datagram(ping, rig.peer());
    allocations = counter.count();
  }
  EXPECT_LE(allocations, 1u);
  // Both pings were answered (the sends are done when handle_datagram returns).
  int pongs = 0;
  for (const auto& d : rig.received()) {
    if (d.header.kind == messages::KIND_PONG && bytes::u32_at(d.payload, 0) == 77) ++pongs;
  }
  EXPECT_EQ(pongs, 2);
}

// The counts are written once, when the engine stops.
TEST_F(EngineTest, StopLogsWhatWasDropped) {
  testsupport::LogCapture logs;
  start();
  TestClient a = client();
  a.connect(1);
  a.send_unsequenced(41, {}, 0, static_cast<std::uint16_t>(a.sid + 1));       // wrong sid
  a.send_raw_framed(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, crypto::SessionKey{});  // opens with no key
  a.sync();
  EXPECT_EQ(logs.count({"peer input dropped"}), 0u);
  stop_->request_stop();
  ASSERT_TRUE(wait_until([&] { return loop_done_.load(); }));
  const auto lines = logs.find({" INFO hollimar_server::engine: peer input dropped "});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::EndsWith(" undecodable=1 unknown_peer=0 ended_relay=0 wrong_sid=1 "
                                  "reorder_refused=0 fragment_bytes=0 relay_backlogged=0 "
                                  "refused_unread=0 receive_buffer_full=0\n"));
}

}  // namespace
}  // namespace hollimar::engine
