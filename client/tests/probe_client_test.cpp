/*
 * Runs the probe's client side against a fake peer on local sockets: ordering, acknowledging,
 * joining fragments, choosing keys and giving up at a deadline. Most tests write the exchange as a
 * coroutine and hand it to run_to_end on the fixture's context. The peer usually sends everything
 * first, the datagrams wait in the client's socket until the test asks for messages, and the
 * acknowledgements are collected on the peer's side at the end. Failures leave the coroutine as
 * exceptions and are compared as a chain of messages. The last tests need no connection and check
 * the reading of spawn records and user ids.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/error.hpp"
#include "client/probe.hpp"
#include "proto/stream.hpp"
#include "tests/support/client/probe_fakes.hpp"
#include "tests/support/failure.hpp"

namespace hollimar::probe {
namespace {

namespace asio = boost::asio;
using fakes::FakePeer;
using fakes::run_to_end;
using fakes::u32_body;
using messages::FragmentBlock;
using std::chrono::steady_clock;
using namespace std::chrono_literals;
using Body = std::vector<std::uint8_t>;

using testsupport::failure_chain;

// A connection to a fake peer, as it stands after the handshake (sid 5, the peer's session
// key), on a clock that only moves when a test moves it.
class ClientSideTest : public ::testing::Test {
 protected:
  ClientSideTest()
      : connection_(open_connection(context_.get_executor(), peer_.endpoint(),
                                    peer_.handshake_key(), [this] { return now_; })) {
    connection_.sid = 5;
    connection_.session_key = peer_.session_key();
    // The peer has received nothing yet, so it has to be told where to send. Only the port is
    // taken from the client's socket; the address is given outright.
    peer_.set_client(
        {asio::ip::make_address("127.0.0.1"), connection_.socket.local_endpoint().port()});
  }

  // The hour counts on the test's clock, which stands still unless a test moves it, so this
  // deadline does not pass by itself.
  steady_clock::time_point much_later() const { return now_ + 1h; }

  // The acknowledgements the peer receives next, as (kind, sequence) pairs, until it has
  // heard nothing for a short while.
  asio::awaitable<std::vector<std::pair<std::uint32_t, std::uint32_t>>> acks() {
    // The loop ends only through the peer's silence, so a call lasts at least 300 ms and takes
    // whatever is waiting. Tests therefore call it once, after the last message.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (;;) {
      FakePeer::Received r;
      try {
        r = co_await peer_.receive(300ms);
      } catch (const FakePeer::Silence&) {
        co_return out;
      }
      // An acknowledgement has no sequence number of its own; the one it confirms is in the
      // payload, after the kind, as two u32 values of four bytes each.
      EXPECT_EQ(r.header.kind, messages::KIND_ACK);
      EXPECT_EQ(r.header.flags, messages::FLAG_UNSEQUENCED);
      EXPECT_EQ(r.header.sid, 5);
      EXPECT_FALSE(r.header.sequence.has_value());
      EXPECT_FALSE(r.handshake_key);
      stream::Reader reader(r.payload);
      EXPECT_EQ(r.payload.size(), 8u);
      const auto kind = stream::read_u32(reader);
      const auto seq = stream::read_u32(reader);
      // A payload that is too short gives 0xDEAD, which fails the caller's comparison, where
      // reading an empty result would be undefined.
      out.emplace_back(kind.value_or(0xDEAD), seq.value_or(0xDEAD));
    }
  }

  // The order of declaration matters: connection_ is built from the context, the peer's endpoint
  // and key, and a clock that reads now_, so it has to come after all three.
  asio::io_context context_;
  FakePeer peer_{context_};
  steady_clock::time_point now_ = steady_clock::now();
  ProbeConnection connection_;
};

TEST_F(ClientSideTest, DeliversInOrderOnceAndAcknowledgesEverySequencedDatagram) {
  // The coroutine reaches its captures through the lambda object, so script has to stay alive
  // until run_to_end returns.
  auto script = [&]() -> asio::awaitable<void> {
    const Body zero{0}, one{1}, movement{9, 9}, empty;
    co_await peer_.send_sequenced(20, 1, one);     // early: acknowledged, held
    co_await peer_.send_sequenced(21, 0, zero);    // delivered first
    co_await peer_.send_sequenced(21, 0, zero);    // repeat: acknowledged, dropped
    co_await peer_.send_unreliable(24, movement);  // neither acknowledged nor delivered
    co_await peer_.send_sequenced(20, 1, one);     // repeat of the held one: acknowledged
    co_await peer_.send_sequenced(22, 2, empty);   // empty body, delivered third

    const GameMessage a = co_await next_message(connection_, much_later());
    const GameMessage b = co_await next_message(connection_, much_later());
    const GameMessage c = co_await next_message(connection_, much_later());
    EXPECT_EQ(a.kind, 21);
    EXPECT_EQ(a.body, Body{0});
    EXPECT_EQ(b.kind, 20);
    EXPECT_EQ(b.body, Body{1});
    EXPECT_EQ(c.kind, 22);
    EXPECT_TRUE(c.body.empty());
    // Sequences 0, 1 and 2 were delivered, so 3 is next; the two repeats did not move the count.
    EXPECT_EQ(connection_.expected_sequence, 3u);
    const auto got = co_await acks();
    // Acknowledgements follow the order of arrival, not of delivery: kind 20 with sequence 1 is
    // confirmed before kind 21 with sequence 0, although it is delivered after it.
    EXPECT_THAT(got,
                ::testing::ElementsAre(std::pair{20u, 1u}, std::pair{21u, 0u}, std::pair{21u, 0u},
                                       std::pair{20u, 1u}, std::pair{22u, 2u}));
  };
  run_to_end(context_, script());
}

// The server does not send an acknowledged datagram again: one that came ahead of a missing
// one is delivered once the gap closes, and one beyond the held limit is not acknowledged.
TEST_F(ClientSideTest, HoldsDatagramsThatComeAheadOfAMissingOne) {
  auto script = [&]() -> asio::awaitable<void> {
    const auto limit = static_cast<std::uint32_t>(HELD_AHEAD_LIMIT);
    const Body empty, zero{0};
    // The client still expects 0, so sequences 1 to limit fill the held space and limit + 1 finds
    // it full. Sequence 1 alone has kind 21, which makes the order of delivery visible.
    for (std::uint32_t s = 1; s <= limit + 1; ++s) {
      co_await peer_.send_sequenced(s == 1 ? 21 : 20, s, empty);
    }
    co_await peer_.send_sequenced(22, 0, zero);  // the missing one comes last
    const std::vector<int> kinds{22, 21, 20};
    for (const int kind : kinds) {
      const GameMessage m = co_await next_message(connection_, much_later());
      EXPECT_EQ(m.kind, kind);
    }
    // Sequence 0 is delivered as it comes and 1 and 2 leave the held ones, so of the full limit
    // two are gone.
    EXPECT_EQ(connection_.held_ahead.size(), HELD_AHEAD_LIMIT - 2);
    const auto got = co_await acks();
    EXPECT_EQ(got.size(), HELD_AHEAD_LIMIT + 1);  // all but the one beyond the limit
    const std::pair<std::uint32_t, std::uint32_t> refused(20u, limit + 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), refused), 0);
  };
  run_to_end(context_, script());
}

TEST_F(ClientSideTest, JoinsFragmentsInSequenceOrderUnderTheLastKind) {
  auto script = [&]() -> asio::awaitable<void> {
    const Body a{1, 2}, b{3}, c{4, 5}, d{6};
    // The blocks hold the group, the number of pieces and the index of the piece. The second has
    // group 8 between two of group 7 and is joined all the same.
    const FragmentBlock first{7, 3, 0}, second{8, 3, 1}, last{7, 3, 2};
    co_await peer_.send_sequenced(23, 0, a, first);
    co_await peer_.send_sequenced(23, 1, b, second);  // the group is not compared
    co_await peer_.send_sequenced(30, 2, c, last);
    co_await peer_.send_sequenced(31, 3, d);
    const GameMessage joined = co_await next_message(connection_, much_later());
    EXPECT_EQ(joined.kind, 30);
    EXPECT_EQ(joined.body, (Body{1, 2, 3, 4, 5}));
    // The pieces are cleared once joined, and the plain datagram at sequence 3 comes through as a
    // message of its own.
    EXPECT_TRUE(connection_.fragment_pieces.empty());
    const GameMessage after = co_await next_message(connection_, much_later());
    EXPECT_EQ(after.kind, 31);
    const auto got = co_await acks();
    // Each fragment is acknowledged by itself: three pieces and the plain datagram.
    EXPECT_EQ(got.size(), 4u);
  };
  run_to_end(context_, script());
}

TEST_F(ClientSideTest, SkipsDatagramsThatDoNotOpenOrLackAWholeHeader) {
  auto script = [&]() -> asio::awaitable<void> {
    crypto::KeyMaterial other{};
    other.fill(0x42);
    messages::DatagramHeader h;
    h.flags = messages::FLAG_SEQUENCED;
    h.kind = 40;
    // The bad datagram claims sequence 0, as does the good one at the end. If it were accepted,
    // the good one would be dropped as a repeat and the test would fail.
    h.sequence = 0;
    const Body one{1}, junk{1, 2, 3}, seven{7};
    const crypto::SessionKey unknown(other);
    co_await peer_.send(h, one, unknown);  // sealed with a key the client does not hold
    co_await peer_.send_raw(junk);         // no envelope at all
    const Body short_header{messages::FLAG_SEQUENCED, 40, 0, 0, 0, 0, 0, 0, 0};  // 9 of 12 bytes
    // Sealed with the right key, so it opens; only the missing header bytes can make the client
    // skip it.
    const Body sealed_short = crypto::encrypt(short_header, peer_.session_key(), 1);
    co_await peer_.send_raw(sealed_short);
    co_await peer_.send_sequenced(41, 0, seven);
    const GameMessage m = co_await next_message(connection_, much_later());
    EXPECT_EQ(m.kind, 41);
    EXPECT_EQ(m.body, Body{7});
    const auto got = co_await acks();
    // None of the three skipped datagrams is acknowledged, and none of them ended the wait.
    EXPECT_THAT(got, ::testing::ElementsAre(std::pair{41u, 0u}));
  };
  run_to_end(context_, script());
}

TEST_F(ClientSideTest, HandshakeKeyOpensWhatTheSessionKeyDoesNot) {
  auto script = [&]() -> asio::awaitable<void> {
    messages::DatagramHeader h;
    h.flags = messages::FLAG_UNSEQUENCED;
    h.kind = messages::KIND_CONNECT_REPLY;
    const Body payload{1, 2};
    // The fixture has already set a session key, so this reply opens only if the client also tries
    // the handshake key.
    co_await peer_.send(h, payload, peer_.handshake_key());
    const ReceivedDatagram d = co_await receive_datagram(connection_, much_later());
    EXPECT_EQ(d.header.kind, messages::KIND_CONNECT_REPLY);
    EXPECT_EQ(d.body, (Body{1, 2}));
  };
  run_to_end(context_, script());
}

TEST_F(ClientSideTest, PassedDeadlineEndsTheWait) {
  auto script = [&]() -> asio::awaitable<void> {
    // The deadline is fixed before the clock moves, so it lies one second in the past when the
    // wait begins, and the socket is empty.
    const auto deadline = now_ + 10s;
    now_ += 11s;
    co_await next_message(connection_, deadline);
  };
  EXPECT_THAT(failure_chain([&] { run_to_end(context_, script()); }),
              ::testing::ElementsAre("timed out waiting for the server"));
}

TEST_F(ClientSideTest, PassedDeadlineStillTakesWhatHasAlreadyArrived) {
  // Kept outside the coroutine because the second wait throws and ends it; the optional still
  // shows afterwards that the first message was delivered.
  std::optional<GameMessage> first;
  auto script = [&]() -> asio::awaitable<void> {
    const Body one{1};
    co_await peer_.send_sequenced(21, 0, one);
    const auto deadline = now_ + 10s;
    now_ += 11s;
    first = co_await next_message(connection_, deadline);
    co_await next_message(connection_, deadline);  // nothing more waiting
  };
  EXPECT_THAT(failure_chain([&] { run_to_end(context_, script()); }),
              ::testing::ElementsAre("timed out waiting for the server"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, 21);
  EXPECT_EQ(first->body, Body{1});
}

// Here now_ never reaches the deadline, so a wait that looked only at the injected clock would not
// end.
TEST_F(ClientSideTest, SilentServerRunsIntoTheDeadline) {
  // The clock stands still here, so the wait is bounded by the real timer alone.
  EXPECT_THAT(
      failure_chain([&] { run_to_end(context_, receive_datagram(connection_, now_ + 100ms)); }),
      ::testing::ElementsAre("timed out waiting for the server"));
}

TEST_F(ClientSideTest, SendChoosesTheKeyByKind) {
  auto script = [&]() -> asio::awaitable<void> {
    const Body one{1}, two{2}, three{3};
    // The session key is already set, yet the connect request goes out under the handshake key;
    // the next message, of another kind, uses the session key.
    co_await send_message(connection_, make_header(0x0C, messages::KIND_CONNECT_REQUEST, 0xFFFF, 1),
                          one);
    co_await send_message(connection_, make_header(messages::FLAG_SEQUENCED, 13, 5, 2, 0), two);
    const auto first = co_await peer_.receive();
    const auto second = co_await peer_.receive();
    EXPECT_TRUE(first.handshake_key);
    EXPECT_EQ(first.header.flags, 0x0C);
    EXPECT_EQ(first.header.sid, 0xFFFF);
    EXPECT_FALSE(second.handshake_key);
    EXPECT_EQ(second.header.sequence, 0u);
    EXPECT_EQ(second.header.stamp, 2u);
    // Without a session key, a kind that needs one is an error and does not fall back to the
    // handshake key.
    connection_.session_key.reset();
    co_await send_message(connection_, make_header(0, 13, 5, 3), three);
  };
  EXPECT_THAT(failure_chain([&] { run_to_end(context_, script()); }),
              ::testing::ElementsAre("no session key"));
}

TEST_F(ClientSideTest, ElapsedMillisecondsWrapAndNeverGoBelowZero) {
  EXPECT_EQ(elapsed_ms(connection_), 0u);
  now_ += 1500ms;
  EXPECT_EQ(elapsed_ms(connection_), 1500u);
  // The count is kept in 32 bits: 4294967296 + 7 ms comes out as 7. The shift needs the long long
  // literal, since 32 is too far for a 32-bit int.
  now_ = connection_.start + std::chrono::milliseconds((1ll << 32) + 7);
  EXPECT_EQ(elapsed_ms(connection_), 7u);
  // One second before the start gives 0; a plain conversion of -1000 to 32 bits would give
  // 4294966296.
  now_ = connection_.start - 1s;
  EXPECT_EQ(elapsed_ms(connection_), 0u);
}

// The address is refused when the connection is opened, not at the first send.
TEST(OpenConnection, IPv6GameAddressIsASystemError) {
  asio::io_context context;
  EXPECT_ANY_THROW(open_connection(context.get_executor(), {asio::ip::make_address("::1"), 31416},
                                   crypto::SessionKey(crypto::DEFAULT_HANDSHAKE_KEY),
                                   [] { return steady_clock::now(); }));
}

struct RecordCase {
  std::string name;
  Body body;
  std::optional<stream::Truncated> truncated;  // else: a spawn (or nullopt for another rider)
};

TEST(ReadSpawnRecord, CutsShortAtEachCheck) {
  // Truncated holds the offset where the failed read began and the number of bytes missing. Five
  // bytes leave three of the four wanted at offset 2, hence {2, 1}; 25 bytes leave two of the four
  // letters of "Anna" at 23, hence {23, 2}. Zero bytes are enough for the rows up to the flag at
  // offset 14; the later rows cut a real record, because a flag of 0 would end the reading there
  // without an error.
  const Body own = fakes::player_record(0x0102, 1, "Anna", "Lind", 40);
  const std::vector<RecordCase> cases = {
      {"empty", {}, stream::Truncated{0, 2}},
      {"one byte", Body(1), stream::Truncated{0, 1}},
      {"five bytes", Body(5), stream::Truncated{2, 1}},
      {"thirteen bytes", Body(13), stream::Truncated{6, 1}},
      {"fourteen bytes", Body(14), stream::Truncated{14, 1}},
      {"no u32 after the flag", Body(own.begin(), own.begin() + 17), stream::Truncated{15, 2}},
      {"first name cut", Body(own.begin(), own.begin() + 25), stream::Truncated{23, 2}},
      {"last u32 cut", Body(own.begin(), own.begin() + 42), stream::Truncated{39, 1}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_spawn_record(c.body);
      ADD_FAILURE() << "no error";
    } catch (const stream::TruncatedError& e) {
      // Every row sets truncated, which this dereference relies on; a new row has to do the same.
      EXPECT_EQ(e.truncated(), *c.truncated);
    }
  }
}

TEST(ReadSpawnRecord, ReadsTheOwnRecordAndSkipsOthers) {
  const Body own = fakes::player_record(0x0102, 1, "Anna", "Lind", 40);
  EXPECT_EQ(read_spawn_record(own), (ProbeSpawn{"Anna", "Lind", 0x0102, own.size()}));
  EXPECT_EQ(read_spawn_record(fakes::player_record(9, 0, "Other", "Rider")), std::nullopt);
  // The body ends right after the flag at offset 14. With a flag of 2 the record counts as another
  // rider's, so reading stops there and the missing rest is no error.
  Body flag_only(15, 0);
  flag_only[14] = 2;
  EXPECT_EQ(read_spawn_record(flag_only), std::nullopt);
}

TEST(ParseUserId, ReadsLikeTheClient) {
  // One leading plus is allowed, then digits only; everything else gives 0 without an error.
  // 4294967296 would also become 0 by wrapping round, so it is the row of twenty nines, whose low
  // 32 bits are not zero, that shows overflow being caught.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"42", 42},        {"+42", 42},
      {"", 0},           {"+", 0},
      {"-1", 0},         {"4294967295", 4294967295u},
      {"4294967296", 0}, {"99999999999999999999", 0},
      {" 42", 0},        {"42a", 0},
      {"007", 7},        {"++1", 0}};
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_user_id(text), expected) << text;
  }
}

}  // namespace
}  // namespace hollimar::probe
