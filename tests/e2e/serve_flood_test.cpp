// A stable run by the built program under floods of what anyone can send it at will: connect
// requests it refuses, a session of a bare handshake with no account sending messages the
// stable drops or refuses, a client diagnostic as long as a message can be, and launcher
// requests with no token. Each kind of record is written ten times a second, the rest counted
// in one line a second, so server.log grows by a few kilobytes a second whatever comes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log_budget.hpp"
#include "base/rate.hpp"
#include "client/probe.hpp"
#include "proto/client_messages.hpp"
#include "proto/crypto.hpp"
#include "proto/datagram.hpp"
#include "proto/handshake.hpp"
#include "proto/message_ids.hpp"
#include "proto/stream.hpp"
#include "tests/support/base/http/served_router.hpp"
#include "tests/support/client/serve_fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/log_capture.hpp"

namespace hollimar::testsupport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// What a flood may leave of one kind: the records of at most ten a window and one count line
// a window, over the windows that the flood's seconds met.
void expect_limited(const LimitedInLog& kind, std::uint64_t sent, std::uint64_t windows) {
  EXPECT_EQ(kind.records + kind.left_out, sent);  // each written or counted once
  EXPECT_GE(kind.records, 10u);
  EXPECT_LE(kind.records, 10 * windows);
  EXPECT_GE(kind.counts, 1u);
  EXPECT_LE(kind.counts, windows);
}

class ServeFloodTest : public ServeTest {
 protected:
  fs::path log_file() const { return data() / "logs" / "server.log"; }

  // Reads the log until `done` holds of it (at most 30 s), meanwhile reading the stable's
  // console: the log file gets each line after the console, so a full pipe would hold it back.
  std::string read_log_until(const std::function<bool(const std::string&)>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::string log = read_file(log_file());
      if (done(log) || Clock::now() >= deadline) return log;
      serve_->wait_for_output("\x01", false, std::chrono::milliseconds(50));
    }
  }
};

// One sender floods the game port with connect requests that the stable refuses, sealed with
// the handshake key but of the wrong length or for another protocol version, as fast as the
// stable takes them. Each kind is logged ten times a second and the rest counted, in a line
// that comes without waiting for a further request: ten seconds of this add a few kilobytes
// to server.log (it was 112 MB), and every request is in the log, written or counted.
TEST_F(ServeFloodTest, RefusedConnectRequestsFromOneSenderAreLoggedTenTimesASecondAndCounted) {
  start_serve();
  const auto size_before = fs::file_size(log_file());

  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket.non_blocking(true);
  const udp::endpoint stable(asio::ip::address_v4::loopback(), udp_port_);
  const crypto::SessionKey key(crypto::DEFAULT_HANDSHAKE_KEY);
  const auto sealed = [&](std::span<const std::uint8_t> body) {
    messages::DatagramHeader h;
    h.flags = 0x0C;
    h.kind = messages::KIND_CONNECT_REQUEST;
    h.sid = messages::NO_SID;
    return crypto::encrypt(messages::encode_datagram(h, body), key, 0x5A);
  };
  const auto request = messages::encode_connect_request(7, "", messages::LOOPBACK_ADDRESS_BLOCK,
                                                        messages::PROTOCOL_VERSION);
  const auto too_short = sealed(std::span(request).first(request.size() - 1));
  const auto other_version =
      sealed(messages::encode_connect_request(7, "", messages::LOOPBACK_ADDRESS_BLOCK, 95));

  // In rounds, each ending with a refusal awaited: the stable handles one sender's datagrams
  // in order, so none of the round waits in a buffer that could overflow and lose it.
  constexpr std::uint64_t ROUNDS = 400;
  constexpr std::uint64_t EACH = 25;  // of each kind a round
  const auto started = Clock::now();
  std::array<std::uint8_t, 2048> buffer;
  for (std::uint64_t round = 0; round < ROUNDS; ++round) {
    for (std::uint64_t i = 0; i < EACH; ++i) {
      socket.send_to(asio::buffer(too_short), stable);
      socket.send_to(asio::buffer(other_version), stable);
    }
    std::uint64_t refusals = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (refusals < EACH) {
      boost::system::error_code ec;
      const std::size_t n = socket.receive(asio::buffer(buffer), 0, ec);
      if (ec) {
        ASSERT_LT(Clock::now(), deadline) << "round " << round;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      const auto plain = crypto::decrypt(std::span(buffer.data(), n), key);
      const auto reply = plain ? messages::decode_datagram(*plain) : std::nullopt;
      const auto body = reply ? messages::decode_connect_reply(reply->payload) : std::nullopt;
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(body->status, messages::CONNECT_STATUS_VERSION_MISMATCH);
      ++refusals;
    }
  }
  const auto sent = Clock::now();

  // The last second's counts come with no further request.
  LimitedInLog malformed, mismatch;
  read_log_until([&](const std::string& log) {
    malformed = limited_in_log(log, "malformed connect request", "malformed connect request from=");
    mismatch = limited_in_log(log, "client protocol version mismatch",
                              "client protocol version mismatch from=");
    return malformed.records + malformed.left_out >= ROUNDS * EACH &&
           mismatch.records + mismatch.left_out >= ROUNDS * EACH;
  });
  const auto grown = fs::file_size(log_file()) - size_before;

  const auto windows = windows_met(started, sent);
  for (const auto& [name, kind] : {std::pair{"malformed", malformed}, {"mismatch", mismatch}}) {
    SCOPED_TRACE(name);
    expect_limited(kind, ROUNDS * EACH, windows);
  }
  EXPECT_LT(grown, 100u * 1024) << "over " << windows - 2 << " s";

  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

// A session of one bare handshake, with no account: it sends sequenced messages, waits until
// the stable has acknowledged every one, and acknowledges what the stable sends meanwhile (the
// login refusals), so the stable has nothing to send again.
class BareSession {
 public:
  // A round's acknowledgements wait in the socket until the round is sent: room for many.
  explicit BareSession(probe::ProbeConnection connection) : c_(std::move(connection)) {
    boost::system::error_code ignored;
    c_.socket.set_option(asio::socket_base::receive_buffer_size(1 << 20), ignored);
  }

  asio::awaitable<void> open(Clock::time_point deadline) {
    co_await probe::connect(c_, 0, deadline);
  }

  asio::awaitable<void> send(std::uint8_t kind, std::uint8_t flags,
                             std::span<const std::uint8_t> body,
                             std::optional<messages::FragmentBlock> fragment) {
    if (fragment) flags |= messages::FLAG_FRAGMENT;
    messages::DatagramHeader header = probe::make_header(
        messages::FLAG_SEQUENCED | flags, kind, c_.sid, probe::elapsed_ms(c_), c_.next_sequence++);
    header.fragment = fragment;
    co_await probe::send_message(c_, header, body);
  }

  asio::awaitable<void> await_acks(Clock::time_point deadline) {
    acked_.resize(c_.next_sequence, false);
    while (acks_ < c_.next_sequence) {
      const probe::ReceivedDatagram d = co_await probe::receive_datagram(c_, deadline);
      stream::Reader body(d.body);
      if (d.header.kind == messages::KIND_ACK) {
        (void)stream::read_u32(body);  // the stamp of the acknowledged datagram
        const std::uint32_t sequence = stream::read_u32(body).value_or(~0u);
        if (sequence < acked_.size() && !acked_[sequence]) {
          acked_[sequence] = true;
          ++acks_;
        }
      } else if ((d.header.flags & messages::FLAG_SEQUENCED) && d.header.sequence) {
        Bytes ack;
        stream::write_u32(ack, d.header.kind);
        stream::write_u32(ack, *d.header.sequence);
        co_await probe::send_message(
            c_,
            probe::make_header(messages::FLAG_UNSEQUENCED, messages::KIND_ACK, c_.sid,
                               probe::elapsed_ms(c_)),
            ack);
      }
    }
  }

 private:
  probe::ProbeConnection c_;
  std::vector<bool> acked_;
  std::uint32_t acks_ = 0;
};

// The session's flood is a suite of its own, which runs beside the others.
class SessionFloodTest : public ServeFloodTest {};

// One kind of record that a session's messages make in the stable's log.
struct SessionKind {
  std::string_view kind;    // as the count lines name it
  std::string_view record;  // what its records hold
  std::uint8_t id;
  std::uint8_t flags;
  Bytes body;
};

Bytes diagnostic_body(std::string_view text) {
  Bytes body(4, 0);
  body.insert(body.end(), text.begin(), text.end());
  return body;
}

// One session of a bare handshake, with no account, sends 20,000 messages of each kind that
// the stable drops or refuses with a record, as fast as it takes them. Each kind is written
// ten times a second and the rest counted, and every message is written or counted once: an
// unknown id, the compressed flag, a body cut short, a login refused, the client's diagnostic
// (of control characters, which the escape makes longer) and a report the world ignores. The
// refusals' server events are limited too. The log grew by 134 MB in 50 s of this.
TEST_F(SessionFloodTest, ASessionWithNoAccountHasEachKindOfRecordWrittenTenTimesASecond) {
  start_serve();
  const auto size_before = fs::file_size(log_file());
  std::string controls;
  for (int i = 0; i < 200; ++i) controls.push_back(static_cast<char>(1 + i % 31));
  const std::vector<SessionKind> kinds{
      {"unhandled message", "world: unhandled message sid=", 200, 0, Bytes(10, 0)},
      {"compressed client message ignored", "engine: compressed client message ignored sid=",
       messages::client_id::CHAT, messages::FLAG_COMPRESSED, Bytes(12, 1)},
      {"malformed movement message", "world: malformed movement message: payload ended early",
       messages::client_id::MOVEMENT, 0, Bytes{}},
      {"login rejected", "world: login rejected: unknown user or invalid ticket sid=",
       messages::client_id::LOGIN, 0, messages::encode_login("nobody", 0, "no ticket")},
      {"client diagnostic", "world: client diagnostic sid=", messages::client_id::DIAGNOSTIC, 0,
       diagnostic_body(controls)},
      {"client report ignored",
       "world: client report ignored sid=", messages::client_id::REPORT_157, 0, Bytes{1, 2, 3}},
  };

  // In rounds, each ending when the stable has acknowledged every message of it: it handles a
  // session's datagrams in order, so none waits in a buffer that could overflow and lose it.
  constexpr std::uint64_t ROUNDS = 1000;
  constexpr std::uint64_t EACH = 20;  // of each kind a round
  asio::io_context io;
  BareSession session(game_client(io));
  const auto started = Clock::now();
  run_step(io, [&]() -> asio::awaitable<void> {
    const auto opened_by = Clock::now() + std::chrono::seconds(30);
    co_await session.open(opened_by);
    const std::optional<messages::FragmentBlock> whole;
    for (std::uint64_t round = 0; round < ROUNDS; ++round) {
      for (const SessionKind& kind : kinds) {
        for (std::uint64_t i = 0; i < EACH; ++i) {
          co_await session.send(kind.id, kind.flags, kind.body, whole);
        }
      }
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      co_await session.await_acks(deadline);
    }
  }());
  const auto sent = Clock::now();

  constexpr std::uint64_t SENT = ROUNDS * EACH;
  std::vector<LimitedInLog> found(kinds.size());
  const std::string log = read_log_until([&](const std::string& text) {
    bool all = true;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      found[i] = limited_in_log(text, kinds[i].kind, kinds[i].record);
      all = all && found[i].records + found[i].left_out >= SENT;
    }
    return all;
  });
  const auto grown = fs::file_size(log_file()) - size_before;

  const auto windows = windows_met(started, sent);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].kind);
    expect_limited(found[i], SENT, windows);
  }
  // A refused login's event reaches the event log as often, limited the same way; those the
  // event log fell behind on are counted apart, as missed.
  const LimitedInLog events =
      limited_in_log(log, "server event login_rejected", R"("type":"login_rejected")");
  EXPECT_LE(events.records + events.left_out, SENT);
  EXPECT_LE(events.records, 10 * windows);
  EXPECT_LE(events.counts, windows);
  // Under 10 KiB a second for each kind, the refusals' events with them (unlimited, each kind
  // wrote 150 to 1,300 bytes a message: about 48 MB in all).
  EXPECT_LT(grown, windows * (kinds.size() + 1) * 10u * 1024) << "over " << windows - 2 << " s";

  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

// A diagnostic of 256 KiB sent in fragments is one message and one record, which holds the
// text up to 255 bytes as the log writes it (a control character is five bytes there, and the
// 256th byte starts a character of two) and the number of bytes left out: it was a line of
// 1.31 MB.
TEST_F(ServeFloodTest, ADiagnosticOfAQuarterMegabyteInFragmentsLogsAtMost256BytesOfIt) {
  start_serve();
  std::string text = "\x01" + std::string(250, 'a') + "\xC3\xA9";
  text.resize(256 * 1024, '\x02');
  const Bytes payload = diagnostic_body(text);
  constexpr std::size_t PIECE = 1024;
  const auto pieces = static_cast<std::uint16_t>((payload.size() + PIECE - 1) / PIECE);

  asio::io_context io;
  BareSession session(game_client(io));
  run_step(io, [&]() -> asio::awaitable<void> {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    co_await session.open(deadline);
    for (std::uint16_t i = 0; i < pieces; ++i) {
      const auto piece =
          std::span(payload).subspan(i * PIECE).first(std::min(PIECE, payload.size() - i * PIECE));
      const std::optional<messages::FragmentBlock> block =
          messages::FragmentBlock{.group = 0, .count = pieces, .index = i};
      co_await session.send(messages::client_id::DIAGNOSTIC, 0, piece, block);
    }
    co_await session.await_acks(deadline);
  }());

  const std::string expected =
      R"(DEBUG hollimar_server::world: client diagnostic sid=1 report="\u{1})" +
      std::string(250, 'a') + "\u2026 (" + std::to_string(text.size() - 251) +
      " bytes left out)\"\n";
  const std::string log = read_log_until(
      [](const std::string& l) { return l.find("client diagnostic") != std::string::npos; });
  EXPECT_THAT(log, ::testing::HasSubstr(expected));
  EXPECT_LT(log.size(), 16u * 1024);

  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

// Twenty clients send 4,000 launcher requests in all, each without a token and with 100 long
// fields, whose record is at its cap of under a kilobyte. The record is written ten times a
// second and the rest counted in server.log, every request is written or counted once, and each
// is answered as before. Four such clients added 4.3 MB a second. (The launcher's own tests
// send 20,000 such requests to the route itself.)
TEST_F(ServeFloodTest, LauncherRequestsWithoutATokenAreLoggedTenTimesASecondAndCounted) {
  start_serve();
  const auto size_before = fs::file_size(log_file());
  std::string body = "{";
  for (int i = 0; i < 100; ++i) {
    body += fmt::format(R"({}"key_{:03}_{}": "{}")", i == 0 ? "" : ", ", i, std::string(16, 'k'),
                        std::string(40, 'v'));
  }
  body += "}";
  const std::string request = http::testing::raw_request("POST", "/launcher/game_data/", body);

  // Each client keeps one connection and sends its requests in batches, each written at once
  // and then answered in order.
  constexpr std::uint64_t CLIENTS = 20;
  constexpr std::uint64_t BATCHES = 4;
  constexpr std::uint64_t BATCH = 50;
  std::string batch;
  for (std::uint64_t i = 0; i < BATCH; ++i) batch += request;
  const tcp::endpoint address(asio::ip::address_v4::loopback(), http_port_);
  std::vector<std::uint64_t> expired(CLIENTS, 0);
  const auto started = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (std::uint64_t c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&, c] {
        http::testing::RawClient client(address);
        for (std::uint64_t b = 0; b < BATCHES; ++b) {
          client.send(batch);
          for (std::uint64_t i = 0; i < BATCH; ++i) {
            const auto reply = client.read_reply();
            if (!reply) return;
            if (reply->status == 200 && reply->body.find("expired") != std::string::npos) {
              ++expired[c];
            }
          }
        }
      });
    }
  }
  const auto sent = Clock::now();
  // Each is answered as a request without a token always was.
  for (std::uint64_t c = 0; c < CLIENTS; ++c) EXPECT_EQ(expired[c], BATCHES * BATCH) << c;

  constexpr std::uint64_t SENT = CLIENTS * BATCHES * BATCH;
  LimitedInLog requests;
  read_log_until([&](const std::string& log) {
    requests = limited_in_log(log, "launcher API request", "http: launcher API request fields=");
    return requests.records + requests.left_out >= SENT;
  });
  const auto grown = fs::file_size(log_file()) - size_before;

  const auto windows = windows_met(started, sent);
  expect_limited(requests, SENT, windows);
  // Under 10 KiB a second (unlimited, each request wrote over 4 KB: more than 16 MB in all).
  EXPECT_LT(grown, windows * 10u * 1024) << "over " << windows - 2 << " s";

  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

// Two riders in the world, each logged in from a session of its own: one sends 4,000 chat lines
// of 300 characters as fast as the stable takes them, the other a short line now and then
// meanwhile. Every record of a rider takes its bytes from that rider's budget, so the flood
// writes the budget's burst and what refilled while it lasted, and the rest is counted, while
// every line of the other rider is written. Lines past the rider's relay budget are not said
// at all: they are counted by the relay budget's limited record instead. The whisper goes to nobody
// online, so neither rider receives the other's lines. The flood wrote 1.6 MB of lines when a
// rider's records had no bound.
class RiderFloodTest : public ServeFloodTest {};

Bytes whisper(std::string_view text) {
  Bytes body;
  stream::write_u8(body, 4);  // to one rider: one that is not online
  stream::write_u32(body, 999'999);
  stream::write_bytes(body, text);
  return body;
}

// The sum of the numbers ("12,345") that `count`'s first group finds in the log.
std::uint64_t sum_of_counts(const std::string& log, const std::regex& count) {
  std::uint64_t sum = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), count); it != std::sregex_iterator();
       ++it) {
    std::string digits = (*it)[1].str();
    std::erase(digits, ',');
    sum += std::stoull(digits);
  }
  return sum;
}

// The sum of the counts of `party` in lines "<party>: 12,345 records over its log budget ...".
std::uint64_t left_out_of(const std::string& log, const std::string& party) {
  return sum_of_counts(log,
                       std::regex(party + R"(: ([0-9,]+) records over its log budget left out)"));
}

// Chat lines dropped past the relay budget: the limited records written, and those its count
// lines ("...: 12,345 more in the last second") tell of.
std::uint64_t relay_dropped_of(const std::string& log) {
  const std::string record = "relay budget spent; message dropped";
  std::uint64_t sum = 0;
  for (std::size_t at = log.find(record + " sid="); at != std::string::npos;
       at = log.find(record + " sid=", at + 1)) {
    ++sum;
  }
  return sum + sum_of_counts(log, std::regex(record + R"(: ([0-9,]+) more in the last second)"));
}

TEST_F(RiderFloodTest, OneRidersChatFloodWritesItsBudgetAndTheOtherRidersLinesAreAllWritten) {
  const fs::path config = dir_.path() / "spawn.json";
  {
    std::ofstream out(config);
    out << R"({"spawn_delay_ms": 0})";
  }
  start_serve({"--game-config", config.string()});
  create_rider("flooder", "Flood", "Rider");
  create_rider("honest", "Honest", "Rider");
  const GameLogin flooder_login = game_login("flooder");
  const GameLogin honest_login = game_login("honest");

  asio::io_context io;
  BareSession flooder(game_client(io));
  BareSession honest(game_client(io));
  const std::optional<messages::FragmentBlock> whole;
  run_step(io, [&]() -> asio::awaitable<void> {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    co_await flooder.open(deadline);
    co_await honest.open(deadline);
    const Bytes flooder_in =
        messages::encode_login("flooder", flooder_login.user_id, flooder_login.ticket);
    const Bytes honest_in =
        messages::encode_login("honest", honest_login.user_id, honest_login.ticket);
    co_await flooder.send(messages::client_id::LOGIN, 0, flooder_in, whole);
    co_await honest.send(messages::client_id::LOGIN, 0, honest_in, whole);
    co_await flooder.await_acks(deadline);
    co_await honest.await_acks(deadline);
  }());
  // Both in the world: a chat line of a rider who has not spawned is dropped.
  (void)read_log_until([](const std::string& log) {
    return log.find(R"("type":"player_joined","username":"flooder")") != std::string::npos &&
           log.find(R"("type":"player_joined","username":"honest")") != std::string::npos;
  });

  constexpr std::uint64_t ROUNDS = 100;
  constexpr std::uint64_t EACH = 40;
  constexpr std::uint64_t SENT = ROUNDS * EACH;
  const Bytes line = whisper(std::string(300, 'c'));
  std::uint64_t honest_lines = 0;
  const auto say = [&]() -> asio::awaitable<void> {
    const Bytes mine = whisper(fmt::format("honest line {}.", honest_lines++));
    co_await honest.send(messages::client_id::CHAT, 0, mine, whole);
    co_await honest.await_acks(Clock::now() + std::chrono::seconds(30));
  };
  const auto started = Clock::now();
  run_step(io, [&]() -> asio::awaitable<void> {
    for (std::uint64_t round = 0; round < ROUNDS; ++round) {
      for (std::uint64_t i = 0; i < EACH; ++i) {
        co_await flooder.send(messages::client_id::CHAT, 0, line, whole);
      }
      co_await flooder.await_acks(Clock::now() + std::chrono::seconds(30));
      if (round % 4 == 0) co_await say();
    }
  }());
  const auto sent = Clock::now();

  // The last count comes a window after the flood's last line left out, with a later record:
  // the other rider goes on talking until it is there.
  const std::string flooder_party = R"(rider "flooder")";
  const auto written_of = [](const std::string& log) {
    std::uint64_t n = 0;
    for (std::size_t at = log.find("chat <Flood Rider> "); at != std::string::npos;
         at = log.find("chat <Flood Rider> ", at + 1)) {
      ++n;
    }
    return n;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  std::string log;
  for (;;) {
    log = read_file(log_file());
    if (written_of(log) + left_out_of(log, flooder_party) + relay_dropped_of(log) >= SENT ||
        Clock::now() >= deadline) {
      break;
    }
    run_step(io, [&]() -> asio::awaitable<void> {
      co_await say();
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
      co_await pause.async_wait(asio::use_awaitable);
    }());
  }
  // Each line written or counted once.
  const std::uint64_t written = written_of(log);
  EXPECT_EQ(written + left_out_of(log, flooder_party) + relay_dropped_of(log), SENT);
  // What the flood wrote: within the burst and the refill of its seconds, and one line over.
  std::uint64_t bytes = 0;
  std::uint64_t longest = 0;
  for (std::size_t at = log.find("chat <Flood Rider> "); at != std::string::npos;
       at = log.find("chat <Flood Rider> ", at + 1)) {
    const std::size_t begin = log.rfind('\n', at) + 1;
    const std::size_t length = log.find('\n', at) + 1 - begin;
    bytes += length;
    longest = std::max<std::uint64_t>(longest, length);
  }
  const rate::Rate rider = log::Budgets::Settings{}.rider;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sent - started).count() + 1;
  EXPECT_LE(bytes, rider.at_once + static_cast<std::uint64_t>(seconds) * rider.per_second + longest)
      << written << " lines in " << seconds << " s";
  EXPECT_GE(written, 10u);
  // Every line of the other rider is there.
  for (std::uint64_t i = 0; i < honest_lines; ++i) {
    EXPECT_NE(log.find(fmt::format("chat <Honest Rider> honest line {}. sid=", i)),
              std::string::npos)
        << i;
  }
  EXPECT_EQ(left_out_of(log, R"(rider "honest")"), 0u);

  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

}  // namespace
}  // namespace hollimar::testsupport
