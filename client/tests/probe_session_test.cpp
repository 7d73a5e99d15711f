/*
 * Runs the whole probe against a scripted launcher and a scripted game server, and compares the
 * report, the error and the datagrams on the way. A test queues the launcher's replies, writes the
 * server's side as a coroutine built from the handshake, login, ack and goodbye helpers, and hands
 * it to run or failure. Probe, launcher and server share one io_context and one thread. Time
 * limits are tested by moving now_, which the probe reads through its clock option, so the order
 * of clock changes and sends inside a script matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "client/probe.hpp"
#include "proto/messages.hpp"
#include "tests/support/client/probe_fakes.hpp"

namespace hollimar::probe {
namespace {

namespace asio = boost::asio;
using fakes::FakeLauncher;
using fakes::FakePeer;
using fakes::player_record;
using fakes::u32_body;
using std::chrono::steady_clock;
using namespace std::chrono_literals;
using Body = std::vector<std::uint8_t>;

// The session id the fake server hands out in its connect reply; the login, acks and goodbye must
// all carry it.
constexpr std::uint16_t SID = 7;

// A whole run against a fake launcher and a fake game server, on a clock that only moves
// when the test (or the fake server it scripts) moves it.
class RunProbeTest : public ::testing::Test {
 protected:
  // The clock reads now_ afresh on each call, so a script can move time in the middle of a run.
  // Options and timings refer back into the fixture, which therefore has to outlive the run.
  RunProbeTest() {
    options_.clock = [this] { return now_; };
    options_.handshake_key = peer_.handshake_key();
    options_.timings = &timings_;
  }

  // Queues the two launcher replies of a successful sign-in, so it must be called once before each
  // run that is to reach the game server. The default id has a leading plus, which still reads as
  // 42.
  void sign_in(std::string user_id = "+42") {
    launcher_.reply(FakeLauncher::http("{\"status\":1,\"UserName\":\"rider\",\"UserId\":\"" +
                                       user_id + "\",\"LauncherHash\":\"hash2\"}"));
    launcher_.reply(FakeLauncher::http("{\"status\":1,\"Ticket\":\"ticket1\"}"));
  }

  // Runs the probe and the fake server's script together; the script's own failures fail
  // the test.
  ProbeReport run(asio::awaitable<void> server, steady_clock::duration limit = 10s) {
    std::exception_ptr server_error;
    // The completion handler keeps an exception from the script, so that it can be reported as a
    // test failure after the run instead of being lost.
    asio::co_spawn(context_, std::move(server), [&](std::exception_ptr e) { server_error = e; });
    std::string token = "token1";
    // With use_future the probe's report or exception is stored in the future. It may only be
    // fetched after context_.run(), since waiting for it earlier would block the one thread that
    // produces it.
    auto client = asio::co_spawn(
        context_,
        run_probe(limit, launcher_.endpoint(), peer_.endpoint(), std::move(token), options_),
        asio::use_future);
    context_.run();
    if (server_error) {
      try {
        std::rethrow_exception(server_error);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "fake server: " << e.what();
      }
    }
    // Rethrows whatever ended the probe, which is what failure() relies on. A script error has
    // been recorded by then, so both show up.
    return client.get();
  }

  // Returns the messages of the probe's error from the outermost to its causes. A run that
  // succeeds is recorded as a failure here and gives an empty list.
  std::vector<std::string> failure(asio::awaitable<void> server,
                                   steady_clock::duration limit = 10s) {
    try {
      run(std::move(server), limit);
    } catch (...) {
      return error::chain(std::current_exception());
    }
    ADD_FAILURE() << "the run did not fail";
    return {};
  }

  // The handshake as the engine answers it; checks the connect request on the way.
  asio::awaitable<void> handshake() { return handshake(steady_clock::duration::zero()); }
  asio::awaitable<void> handshake(steady_clock::duration delay) {
    // The script helpers use EXPECT and not ASSERT, because a failing ASSERT does a plain return,
    // which a coroutine does not allow.
    const auto request = co_await peer_.receive();
    EXPECT_TRUE(request.handshake_key);
    EXPECT_EQ(request.header.flags, 0x0C);
    EXPECT_EQ(request.header.kind, messages::KIND_CONNECT_REQUEST);
    // No session exists yet, so the request carries FFFF in place of a session id, and no sequence
    // number.
    EXPECT_EQ(request.header.sid, 0xFFFF);
    EXPECT_FALSE(request.header.sequence.has_value());
    const auto decoded = messages::decode_connect_request(request.payload);
    EXPECT_TRUE(decoded.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->version, 96u);
      EXPECT_EQ(decoded->address, (messages::AddressBlock{127, 0, 0, 1, 0, 0, 0, 0}));
    }
    // The 64-byte name field is all zero.
    EXPECT_EQ(Body(request.payload.begin() + 4, request.payload.begin() + 68), Body(64, 0));
    // Datagrams of other kinds before the reply are passed over without an answer.
    const Body pong = u32_body(1);
    messages::DatagramHeader h;
    h.flags = messages::FLAG_UNSEQUENCED;
    h.kind = messages::KIND_PONG;
    co_await peer_.send(h, pong, peer_.handshake_key());
    // The clock moves after the request has arrived and before the reply leaves, so the probe
    // measures exactly `delay` however long the exchange really takes.
    now_ += delay;
    co_await peer_.send_connect_reply(SID);
  }

  // Receives the login and checks it; returns its decoded body.
  asio::awaitable<messages::Login> expect_login() {
    const auto login = co_await peer_.receive();
    // From the login on, datagrams no longer use the handshake key.
    EXPECT_FALSE(login.handshake_key);
    EXPECT_EQ(login.header.kind, messages::client_id::LOGIN);
    EXPECT_EQ(login.header.flags, messages::FLAG_SEQUENCED);
    EXPECT_EQ(login.header.sid, SID);
    // The connect request had no number, so the login is the first sequenced datagram and starts
    // at 0.
    EXPECT_EQ(login.header.sequence, 0u);
    const auto decoded = messages::decode_login(login.payload);
    EXPECT_TRUE(decoded.has_value());
    // An undecodable login has already failed the test above; an empty one is returned so that the
    // script can go on.
    co_return decoded.value_or(messages::Login{});
  }

  // An ack names the message it confirms by kind and then sequence number, both in the payload.
  // Its own header is unsequenced, so acks use up no numbers.
  asio::awaitable<void> expect_ack(std::uint32_t kind, std::uint32_t sequence) {
    const auto ack = co_await peer_.receive();
    EXPECT_EQ(ack.header.kind, messages::KIND_ACK);
    EXPECT_EQ(ack.header.flags, messages::FLAG_UNSEQUENCED);
    EXPECT_EQ(ack.header.sid, SID);
    Body expected = u32_body(kind);
    const Body seq = u32_body(sequence);
    expected.insert(expected.end(), seq.begin(), seq.end());
    EXPECT_EQ(ack.payload, expected);
  }

  asio::awaitable<void> expect_goodbye() {
    const auto bye = co_await peer_.receive();
    EXPECT_EQ(bye.header.kind, messages::KIND_DISCONNECT);
    EXPECT_EQ(bye.header.flags, messages::FLAG_SEQUENCED);
    EXPECT_EQ(bye.header.sid, SID);
    // The login took 0 and the acks took none, so the goodbye is number 1 however many messages
    // were confirmed in between.
    EXPECT_EQ(bye.header.sequence, 1u);
    EXPECT_EQ(bye.payload, Body(4, 0));
  }

  asio::io_context context_;
  FakeLauncher launcher_{context_};
  FakePeer peer_{context_};
  // Starts at the real time but then moves only when a test adds to it.
  steady_clock::time_point now_ = steady_clock::now();
  ProbeTimings timings_;
  ProbeOptions options_;
};

TEST_F(RunProbeTest, SignsInLogsInAtZeroWaitsForTheSpawnAndSaysGoodbyeAtOne) {
  sign_in();
  // The two bytes of the entity id differ, so reading them in the wrong order would give 0x0302
  // and fail the comparison.
  const Body record = player_record(0x0203, 1, "Anna", "Lind", 60);
  // The lambda is kept in a named variable because its coroutine reaches the captures through the
  // lambda object, which must live until the run is over. Calling a temporary would leave them
  // dangling once the coroutine resumed.
  auto server = [&]() -> asio::awaitable<void> {
    co_await handshake(250ms);
    const messages::Login login = co_await expect_login();
    EXPECT_EQ(login.user_name, "rider");
    EXPECT_EQ(login.user_id, 42u);
    EXPECT_EQ(login.ticket, "ticket1");
    const Body accepted = u32_body(0);
    co_await peer_.send_reliable(messages::server_id::LOGIN_RESULT, accepted);
    // Reliable messages from the server are numbered from 0, so the login result is confirmed as 0
    // and the record after it as 1.
    co_await expect_ack(messages::server_id::LOGIN_RESULT, 0);
    co_await peer_.send_reliable(messages::server_id::PLAYER_RECORD, record);
    co_await expect_ack(messages::server_id::PLAYER_RECORD, 1);
    co_await expect_goodbye();
  };
  const ProbeReport report = run(server());
  // 250 is the handshake time in milliseconds, taken from the scripted delay, and 0 is the
  // accepting login code.
  EXPECT_EQ(report, (ProbeReport{250, 0, ProbeSpawn{"Anna", "Lind", 0x0203, record.size()}}));
  ASSERT_EQ(launcher_.requests().size(), 2u);
  EXPECT_THAT(launcher_.requests()[0],
              ::testing::StartsWith("POST /launcher/game_data/?Rand=1&version=0&hash=0 "));
  EXPECT_THAT(launcher_.requests()[0],
              ::testing::EndsWith("\r\n\r\n{\n\t\"launcher_hash\": \"token1\"\n}\n"));
  // The ticket is asked for with the hash that game data answered, not the one given.
  EXPECT_THAT(launcher_.requests()[1], ::testing::StartsWith("POST /launcher/update_ticket/"));
  EXPECT_THAT(launcher_.requests()[1],
              ::testing::EndsWith("\r\n\r\n{\n\t\"launcher_hash\": \"hash2\"\n}\n"));
  EXPECT_EQ(timings_.handshake, 250ms);
  EXPECT_TRUE(timings_.spawn.has_value());
}

TEST_F(RunProbeTest, PassesOverRecordsThatAreNotTheOwnSpawn) {
  sign_in();
  auto server = [&]() -> asio::awaitable<void> {
    co_await handshake();
    co_await expect_login();
    // The three records carry entity ids 1, 2 and 3, so the reported id tells which of them was
    // taken as the spawn.
    const Body early = player_record(1, 1, "Too", "Early");
    const Body accepted = u32_body(0);
    const Body other = player_record(2, 0, "Other", "Rider");
    const Body movement(29, 0);
    const Body own = player_record(3, 1, "Anna", "Lind");
    co_await peer_.send_reliable(messages::server_id::PLAYER_RECORD,
                                 early);  // before the login reply: discarded
    co_await peer_.send_reliable(messages::server_id::LOGIN_RESULT, accepted);
    co_await peer_.send_reliable(messages::server_id::PLAYER_RECORD,
                                 other);  // another rider's record
    co_await peer_.send_unreliable(24, movement);
    co_await peer_.send_reliable(messages::server_id::PLAYER_RECORD, own);
    // Five messages were sent, but the movement went out unreliably and gets no ack. Records that
    // are passed over are still confirmed.
    for (std::uint32_t s = 0; s < 4; ++s) co_await peer_.receive();  // the four acks
    co_await expect_goodbye();
  };
  const ProbeReport report = run(server());
  ASSERT_TRUE(report.spawn.has_value());
  EXPECT_EQ(report.spawn->first_name, "Anna");
  EXPECT_EQ(report.spawn->entity_id, 3);
}

TEST_F(RunProbeTest, RefusedLoginIsAReportWithoutGoodbye) {
  sign_in();
  auto server = [&]() -> asio::awaitable<void> {
    co_await handshake();
    co_await expect_login();
    const Body no_character = u32_body(LOGIN_NO_CHARACTER);
    co_await peer_.send_reliable(messages::server_id::LOGIN_RESULT, no_character);
    // A refusal is confirmed like any other reliable message; only the goodbye is left out.
    co_await expect_ack(messages::server_id::LOGIN_RESULT, 0);
    EXPECT_TRUE(co_await peer_.silent_for(300ms));
  };
  const ProbeReport report = run(server());
  EXPECT_EQ(report.login_code, 3u);
  EXPECT_FALSE(report.spawn.has_value());
}

TEST_F(RunProbeTest, UserIdThatDoesNotReadAsU32LogsInAsZero) {
  // The minus sign makes the id unreadable as an unsigned number. The sign-in still goes ahead,
  // with 0 as the id.
  sign_in("-42");
  auto server = [&]() -> asio::awaitable<void> {
    co_await handshake();
    const messages::Login login = co_await expect_login();
    EXPECT_EQ(login.user_id, 0u);
    // A non-zero code ends the run at once, so no spawn has to be scripted.
    const Body refused = u32_body(1);
    co_await peer_.send_reliable(messages::server_id::LOGIN_RESULT, refused);
  };
  EXPECT_EQ(run(server()).login_code, 1u);
}

TEST_F(RunProbeTest, ConnectRepliesThatEndTheRun) {
  struct Case {
    std::uint16_t sid;
    std::uint16_t status;
    std::size_t length;
    std::string error;
  };
  // A session id of FFFF means refusal even when the status is 0, as the second row shows. The
  // last row has a valid id but is one byte short of the 112 used in the others, and is reported
  // as malformed rather than refused.
  const std::vector<Case> cases = {
      {0xFFFF, 255, 112, "server refused the connection (status 255)"},
      {0xFFFF, 0, 112, "server refused the connection (status 0)"},
      {SID, 0, 111, "malformed connect reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    sign_in();
    auto server = [&]() -> asio::awaitable<void> {
      co_await peer_.receive();
      co_await peer_.send_connect_reply(c.sid, c.status, c.length);
    };
    EXPECT_THAT(failure(server()), ::testing::ElementsAre(c.error));
    // An io_context that has run out of work stays stopped, and its next run would return at once
    // without this call.
    context_.restart();
  }
}

TEST_F(RunProbeTest, LauncherAnswersThatEndTheRunBeforeAnyDatagram) {
  struct Case {
    std::string game_data;
    std::string ticket;
    std::string error;
  };
  // A status of 01, true, "1 " with a trailing space, or none at all does not count as success.
  // The message then ends with the launcher's Error text, or with nothing if there is none. In the
  // last two rows game data succeeds, but the ticket is missing or empty.
  const std::vector<Case> cases = {
      {"{\"status\":01,\"Error\":\"nope\"}", "", "game_data failed: nope"},
      {"{\"status\":true,\"Error\":\"x\"}", "", "game_data failed: x"},
      {"{\"status\":\"1 \"}", "", "game_data failed: "},
      {"{\"UserName\":\"a\"}", "", "game_data failed: "},
      {"{\"status\":1}", "{\"status\":1}", "update_ticket returned no ticket"},
      {"{\"status\":1}", "{\"status\":1,\"Ticket\":\"\"}", "update_ticket returned no ticket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    launcher_.reply(FakeLauncher::http(c.game_data));
    // A second reply is queued only for rows whose game data succeeds, since the others end before
    // a ticket is asked for.
    if (!c.ticket.empty()) launcher_.reply(FakeLauncher::http(c.ticket));
    auto server = [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await peer_.silent_for(200ms)); };
    EXPECT_THAT(failure(server()), ::testing::ElementsAre(c.error));
    context_.restart();
  }
}

TEST_F(RunProbeTest, ShortLoginReplyIsTruncated) {
  sign_in();
  auto server = [&]() -> asio::awaitable<void> {
    co_await handshake();
    co_await expect_login();
    // The code takes four bytes and reading starts at byte 0, so a payload of two is reported as
    // needing 2 more.
    const Body two(2, 0);
    co_await peer_.send_reliable(messages::server_id::LOGIN_RESULT, two);
  };
  EXPECT_THAT(failure(server()),
              ::testing::ElementsAre("payload ended early at byte 0 (needed 2 more)"));
}

TEST_F(RunProbeTest, AcceptedLoginWithoutSpawnRunsOutOfTime) {
  sign_in();
  auto server = [&]() -> asio::awaitable<void> {
    co_await handshake();
    co_await expect_login();
    const Body accepted = u32_body(0);
    now_ += 10s;  // the limit is used up by the time the reply is in
    co_await peer_.send_reliable(messages::server_id::LOGIN_RESULT, accepted);
    // The reply that was already being waited for is still taken in and confirmed; the used-up
    // limit shows in the wait for the spawn that follows.
    co_await expect_ack(messages::server_id::LOGIN_RESULT, 0);
    EXPECT_TRUE(co_await peer_.silent_for(200ms));  // no goodbye after a failed run
  };
  EXPECT_THAT(failure(server()), ::testing::ElementsAre("timed out waiting for the server"));
}

TEST_F(RunProbeTest, OneBudgetForEveryWaitOnTheGameServer) {
  sign_in();
  auto server = [&]() -> asio::awaitable<void> {
    // The handshake takes 6 s and the login reply 5 s. Each fits the 10 s limit alone, but
    // together they make 11 s, so the run fails only if both waits draw on the same budget.
    co_await handshake(6s);
    co_await expect_login();
    const Body accepted = u32_body(0);
    now_ += 5s;
    co_await peer_.send_reliable(messages::server_id::LOGIN_RESULT, accepted);
  };
  EXPECT_THAT(failure(server()), ::testing::ElementsAre("timed out waiting for the server"));
}

TEST_F(RunProbeTest, LauncherCallsDoNotUseTheBudget) {
  sign_in();
  // Every call moves the clock by 8 s during the sign-in. The game server's own waits add up to 6
  // + 3 = 9 s, within the limit of 10 s, so the run succeeds only if the budget starts after the
  // launcher calls.
  launcher_.on_request = [this] { now_ += 8s; };
  const Body own = player_record(3, 1, "Anna", "Lind");
  auto server = [&]() -> asio::awaitable<void> {
    co_await handshake(6s);
    co_await expect_login();
    const Body accepted = u32_body(0);
    now_ += 3s;
    co_await peer_.send_reliable(messages::server_id::LOGIN_RESULT, accepted);
    co_await peer_.send_reliable(messages::server_id::PLAYER_RECORD, own);
  };
  EXPECT_TRUE(run(server()).spawn.has_value());
}

}  // namespace
}  // namespace hollimar::probe
