/*
 * Tests joining a friend's stable against a scripted host. A join gets the greeting, checks that
 * the stable shares and that its version fits, posts the join request, checks the name and token
 * in the reply, and only then opens two loopback endpoints served by background tasks. The failure
 * tests spoil one of these steps and read the error as a chain of messages: the sentence for the
 * user first, then the technical cause if there is one. Request counts show that a failed greeting
 * stops the join before the invite code is sent.
 */
#include "link/friend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "link/tests/fake_host.hpp"
#include "proto/share_bodies.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace hollimar::friends {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeHost;
using testing::GOOD_TOKEN;
using ::testing::HasSubstr;
using testsupport::TestRuntime;

// Only major and minor are read, and what follows the minor's digits is ignored: "1.2rc" and
// "1.2.x.y" both give 1.2, whereas "1.x" has no minor digits and gives nothing. Outer blanks and a
// leading plus are allowed, inner blanks and a minus are not. 18446744073709551615 is the largest
// 64-bit value; one more is refused in either part instead of wrapping round.
TEST(ParseVersionTest, Table) {
  const struct {
    std::string text;
    std::optional<Version> expected;
  } cases[] = {
      {"0.1.4", Version{0, 1}},
      {"0.1.9", Version{0, 1}},
      {"0.1", Version{0, 1}},
      {"0.2.0", Version{0, 2}},
      {"1.0", Version{1, 0}},
      {"0.0.9", Version{0, 0}},
      {"  0.1.4 \n", Version{0, 1}},
      {"+1.2", Version{1, 2}},
      {"1.2rc", Version{1, 2}},
      {"1.2.x.y", Version{1, 2}},
      {"18446744073709551615.3", Version{18446744073709551615ULL, 3}},
      {"", std::nullopt},
      {"word", std::nullopt},
      {"7", std::nullopt},
      {".1", std::nullopt},
      {"+.1", std::nullopt},
      {"1.x", std::nullopt},
      {"1.", std::nullopt},
      {"-1.2", std::nullopt},
      {"1 .2", std::nullopt},
      {"18446744073709551616.0", std::nullopt},
      {"1.18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
}

// The fake host runs on the runtime, so it is declared after it and destroyed before it. The
// options are a member so that a test can change them between two joins.
class JoinTest : public ::testing::Test {
 protected:
  FriendSession join(const link::InviteCode& invite, std::string user = "friend1") {
    std::string key(48, 'd');
    return runtime_.block_on(
        friends::join(invite, std::move(user), std::move(key), pool_.get_executor(), options_));
  }
  // Takes the session over and blocks until its tasks have ended, which lets a test finish with
  // nothing left running.
  void close(FriendSession session) { runtime_.block_on(FriendSession::close(std::move(session))); }
  // The messages of the join's error, outermost first.
  std::vector<std::string> failure(const link::InviteCode& invite) {
    // A join that succeeds against expectation is still closed, so its background tasks don't run
    // on into teardown. The chain is then empty, which the callers' size checks or at() report.
    try {
      FriendSession session = join(invite);
      ADD_FAILURE() << "joined";
      close(std::move(session));
    } catch (...) {
      return error::chain(std::current_exception());
    }
    return {};
  }
  std::vector<std::string> failure() { return failure(host_.invite()); }

  TestRuntime runtime_;
  boost::asio::thread_pool pool_{2};
  JoinOptions options_;
  FakeHost host_{runtime_};
};

TEST_F(JoinTest, JoinsAndOpensTwoLocalEndpoints) {
  testsupport::LogCapture logs;
  // The name is typed with a capital here and the host answers "friend1". The request carries what
  // was typed; the session and the log carry what the host returned.
  FriendSession session = join(host_.invite(), "Friend1");
  EXPECT_EQ(session.username, "friend1");
  EXPECT_EQ(session.launcher_hash, GOOD_TOKEN);
  EXPECT_EQ(session.stable_name, "Quiet Meadow");
  EXPECT_EQ(session.user_id, 7u);
  EXPECT_TRUE(session.udp_addr.address().is_loopback());
  EXPECT_NE(session.udp_addr.port(), 0);
  EXPECT_TRUE(session.http_addr.address().is_loopback());
  EXPECT_NE(session.http_addr.port(), 0);
  // The session owns its two background tasks, and they run until it is closed.
  EXPECT_EQ(session.tasks.size(), 2u);

  const auto requests = host_.requests();
  // Stops the test here if a request is missing, because the checks below index the list.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/hollimar/hello");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/hollimar/join");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  const share::JoinRequest sent{"ABCDEFGHJK", "Friend1", std::string(48, 'd'), "0.1.4"};
  EXPECT_EQ(requests[1].body, sent.serialize());
  EXPECT_EQ(logs.count({"INFO", "hollimar_link::friend", "joined friend's stable",
                        "host=\"" + host_.invite().host + "\"", "user=\"friend1\""}),
            1u);

  // A second join binds two new ports.
  FriendSession second = join(host_.invite());
  EXPECT_NE(second.udp_addr.port(), session.udp_addr.port());
  EXPECT_NE(second.http_addr.port(), session.http_addr.port());

  // Tasks that end at once are not waited for.
  const auto start = std::chrono::steady_clock::now();
  close(std::move(session));
  close(std::move(second));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// The relay opens with the invite's secret and the ticket of this join, a digest of its
// launcher token, by which the host tells this friend's relays from others'.
TEST_F(JoinTest, TheRelayPresentsTheJoinsTicket) {
  FriendSession session = join(host_.invite());
  boost::asio::io_context io;
  boost::asio::ip::udp::socket game(io, {boost::asio::ip::address_v4::loopback(), 0});
  // The relay opens on the game's first datagram; this host answers it without an upgrade.
  EXPECT_TRUE(testsupport::eventually([&] {
    // Sent again on each attempt: UDP gives no delivery promise, and a single lost datagram would
    // leave the relay unopened. More than one relay request can result, so the first one recorded
    // is looked at.
    game.send_to(boost::asio::buffer("hello", 5), session.udp_addr);
    return host_.count("/hollimar/relay") > 0;
  }));
  const auto requests = host_.requests();
  const auto relay = std::find_if(requests.begin(), requests.end(),
                                  [](const auto& r) { return r.path == "/hollimar/relay"; });
  ASSERT_NE(relay, requests.end());
  EXPECT_EQ(relay->query, "code=ABCDEFGHJK&ticket=" + share::relay_ticket(GOOD_TOKEN));
  close(std::move(session));
}

// Each case ends before the join request. An unreadable greeting gives two messages, since the
// parse or read error is kept as the cause; a readable one that doesn't share gives just the one
// sentence.
TEST_F(JoinTest, RefusesWhatIsNoSharingStable) {
  const std::string not_a_stable(NOT_A_STABLE);
  host_.script("/hollimar/hello", [](const http::Request&) {
    return http::Response::text(200, "<html><body>Hello</body></html>");
  });
  auto chain = failure();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], not_a_stable);

  // The greeting is valid but has no sharing flag, and a missing flag is read as not sharing.
  host_.hello_body(R"({"hollimar":1,"hollimar_version":"0.1.4","name":"Quiet"})");
  EXPECT_THAT(failure(), ElementsAre(std::string(NOT_SHARING)));

  // An answer of 2 MiB is not read.
  host_.hello_body(std::string(2 * 1024 * 1024, ' '));
  chain = failure();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], not_a_stable);

  // A redirect is not followed: it would take the device key along.
  host_.script("/hollimar/hello", [](const http::Request&) {
    http::Response out;
    out.status = 307;
    out.headers.emplace_back("Location", "/elsewhere");
    return out;
  });
  // A perfectly good greeting waits at the redirect's target. If the redirect were followed, the
  // join would go on, so the zero counts below do more than repeat the error check.
  host_.script("/elsewhere", [](const http::Request&) {
    return http::Response::json(share::Hello{"Other", true, "0.1.4"}.serialize());
  });
  chain = failure();
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0], not_a_stable);
  EXPECT_EQ(host_.count("/elsewhere"), 0u);
  EXPECT_EQ(host_.count("/hollimar/join"), 0u);
}

// Our version is 0.1 here. A higher major or minor on the host asks us to update, a lower one asks
// the friend to. A version that can't be parsed, such as "word" or "0.x", doesn't stop the join
// and logs no mismatch.
TEST_F(JoinTest, ComparesMajorAndMinorVersions) {
  const struct {
    std::string host_version;
    std::string message;  // empty: joined
  } cases[] = {
      {"0.1.9", ""},
      {"0.1", ""},
      {"0.2.0", std::string(UPDATE_OURS)},
      {"1.0", std::string(UPDATE_OURS)},
      {"0.0.9", std::string(UPDATE_THEIRS)},
      {"", ""},
      {"word", ""},
      {"7", ""},
      {".1", ""},
      {"0.x", ""},
      {" +0.1rc ", ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that the count below covers one join only.
    testsupport::LogCapture logs;
    host_.hello_body(share::Hello{"Quiet", true, c.host_version}.serialize());
    if (c.message.empty()) {
      EXPECT_NO_THROW(close(join(host_.invite()))) << c.host_version;
    } else {
      EXPECT_THAT(failure(), ElementsAre(c.message)) << c.host_version;
    }
    EXPECT_EQ(logs.count({"friend's stable runs another Hollimar version", "ours=\"0.1.4\""}),
              c.message.empty() ? 0u : 1u)
        << c.host_version;
  }

  // The host's version text reaches the record without control characters (C1 ones too) and
  // cut short, with the count of what was left out.
  testsupport::LogCapture logs;
  // Without the newline and U+009B the text has 103 characters, "9.9" and 100 times "v". The first
  // 64 are kept, "9.9" and 61 times "v", which leaves the 39 that the record reports. The version
  // still parses as 9.9, hence the request to update ours.
  host_.hello_body(share::Hello{"Quiet", true, "9.9\n\u009B" + std::string(100, 'v')}.serialize());
  EXPECT_THAT(failure(), ElementsAre(std::string(UPDATE_OURS)));
  EXPECT_EQ(logs.count({"host=\"9.9" + std::string(61, 'v') + "\u2026 (39 bytes left out)\"\n"}),
            1u);
}

// A refused connection and a greeting that times out look the same to the user; the chain's second
// message holds the difference.
TEST_F(JoinTest, HostDownIsUnreachableAndNoJoinIsSent) {
  auto chain = failure(testing::dead_invite());
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], UNREACHABLE_HELLO);

  // A greeting that takes longer than a request may: the join is never sent.
  host_.script("/hollimar/hello", [](const http::Request&) {
    std::this_thread::sleep_for(1500ms);
    return http::Response::json(share::Hello{"Quiet", true, "0.1.4"}.serialize());
  });
  // Well below the 1500 ms that the greeting sleeps, so the timeout comes first. The host records
  // a request before answering it, which is why the greeting counts as 1 below; it also shows that
  // the greeting isn't tried again.
  options_.http.request_timeout = 300ms;
  chain = failure();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], UNREACHABLE_HELLO);
  EXPECT_EQ(host_.count("/hollimar/hello"), 1u);
  EXPECT_EQ(host_.count("/hollimar/join"), 0u);
}

// A refusal, where ok is false, shows the host's own text as the only message. A reply that is
// unreadable or breaks the rules gives the fixed sentence, with the reason as its cause.
TEST_F(JoinTest, RefusalsAndUnexpectedAnswers) {
  const std::string unexpected(UNEXPECTED_ANSWER);
  auto response = [](bool ok, std::string error, std::string name, std::string token) {
    return share::JoinResponse{ok, std::move(error), std::move(name), 7, std::move(token), "0.1.4"}
        .serialize();
  };

  host_.join_body(response(false, "This invite code is not valid any more.", "", ""));
  EXPECT_THAT(failure(), ElementsAre("This invite code is not valid any more."));

  // A refusal without a text is still a refusal: the missing error reads as empty and the chain
  // holds one empty message.
  host_.join_body(R"({"ok":false})");
  EXPECT_THAT(failure(), ElementsAre(""));

  // The host's text without control characters, cut to 300 characters.
  host_.join_body(response(false, "Bad\x1b[31m\r\nname\x7f\xc2\x9b!", "", ""));
  EXPECT_THAT(failure(), ElementsAre("Bad[31mname!"));
  host_.join_body(response(false, std::string(400, 'x'), "", ""));
  EXPECT_THAT(failure(), ElementsAre(std::string(300, 'x')));

  // Unlike the error text, "ok" has no default. Without it the reply can't be told apart as yes or
  // no, so it is refused as a whole.
  host_.join_body(R"({"error":"","username":"friend1"})");
  auto chain = failure();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], unexpected);

  host_.join_body(std::string(2 * 1024 * 1024, ' '));
  chain = failure();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], unexpected);

  // The name and the token go into the game's command line: checked before anything runs.
  host_.join_body(response(true, "", "friend one\" -x", GOOD_TOKEN));
  chain = failure();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], unexpected);
  EXPECT_THAT(chain[1], HasSubstr("username"));

  // An empty name has no forbidden character in it and needs its own check.
  host_.join_body(response(true, "", "", GOOD_TOKEN));
  EXPECT_THAT(failure().at(1), HasSubstr("username"));

  // Each token breaks one rule: capitals, 47 characters, 49 characters, none at all, and the right
  // length of 48 with a quote as the last character. The cause names the field but the token isn't
  // required to appear in it.
  for (const std::string& token :
       {std::string(48, 'A'), std::string(47, 'a'), std::string(48, 'a') + "0", std::string(""),
        std::string(47, 'a') + "\""}) {
    host_.join_body(response(true, "", "friend1", token));
    chain = failure();
    ASSERT_EQ(chain.size(), 2u) << token;
    EXPECT_EQ(chain[0], unexpected);
    EXPECT_THAT(chain[1], HasSubstr("launcher_hash")) << token;
  }
}

}  // namespace
}  // namespace hollimar::friends
