/*
 * Tests the probe's HTTP talk with the launcher, from the text it sends to the errors it raises.
 * The JSON body, the request and the search for the body in a raw reply are compared byte for byte
 * without a socket. Whole exchanges then run over loopback against a fake launcher, reusing the
 * same text helpers to build what is sent and what is expected. A reply must be queued on the fake
 * before the exchange starts, since both run on the one context that exchange_on drives to the
 * end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.hpp"
#include "client/probe.hpp"
#include "tests/support/client/probe_fakes.hpp"
#include "tests/support/failure.hpp"

namespace hollimar::probe {
namespace {

using fakes::FakeLauncher;
using fakes::run_to_end;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace asio = boost::asio;

using testsupport::failure_chain;

// One launcher exchange run to its end on `context`; the texts go to it as named values.
std::string exchange_on(asio::io_context& context, asio::ip::tcp::endpoint address,
                        std::string endpoint, std::string body,
                        std::chrono::steady_clock::duration limit = LAUNCHER_READ_LIMIT) {
  return run_to_end(context,
                    launcher_exchange(address, std::move(endpoint), std::move(body), limit));
}

TEST(JsonObject, Layouts) {
  EXPECT_EQ(json_object({}), "{\n\n}\n");
  EXPECT_EQ(json_object({{"launcher_hash", ""}}), "{\n\t\"launcher_hash\": \"\"\n}\n");
  // Pairs come out in the order given, not sorted: launcher_hash stays ahead of k. The comma
  // follows every pair but the last.
  EXPECT_EQ(json_object({{"launcher_hash", "abc"}, {"k", "v\"w\\"}}),
            "{\n\t\"launcher_hash\": \"abc\",\n\t\"k\": \"v\"w\\\"\n}\n");
}

TEST(LauncherRequest, ExactTextAndByteLength) {
  const asio::ip::tcp::endpoint v4(asio::ip::make_address("127.0.0.1"), 31417);
  // Content-Length counts bytes, not characters: a is one byte, the accented letter two and the
  // brace one, which makes 4 for three characters.
  EXPECT_EQ(launcher_request(v4, "game_data", "a\xC3\xA9}"),
            "POST /launcher/game_data/?Rand=1&version=0&hash=0 HTTP/1.1\r\n"
            "Host: 127.0.0.1:31417\r\n"
            "Content-Type: application/json\r\n"
            "Accept: */*\r\n"
            "Content-Length: 4\r\n"
            "Connection: close\r\n"
            "\r\n"
            "a\xC3\xA9}");
  // An IPv6 address is put in brackets so that its own colons cannot be confused with the one
  // before the port.
  const asio::ip::tcp::endpoint v6(asio::ip::make_address("::1"), 8080);
  EXPECT_EQ(host_text(v6), "[::1]:8080");
}

struct BodyCase {
  std::string raw;
  std::string expected_body;  // empty: the call fails with the quoted body below
  std::string quoted;
};

// Shown escaped in failure messages instead of as a dump of the struct's bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.raw); }

class ReplyBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ReplyBodyTest, FindsOrRefusesTheBody) {
  const BodyCase& c = GetParam();
  if (!c.expected_body.empty()) {
    EXPECT_EQ(reply_body(c.raw), c.expected_body);
  } else {
    // The chain must hold exactly one message, so the refusal is raised directly and not wrapped
    // in another error.
    EXPECT_THAT(failure_chain([&] { reply_body(c.raw); }),
                ::testing::ElementsAre("launcher API reply does not start with '{': " + c.quoted));
  }
}

// The first blank line ends the headers; a later one stays in the body, as in the second row. The
// status is not looked at, so a 500 still yields its body. An invalid byte FF becomes the
// replacement character EF BF BD. The brace must be the very first byte: a space, a newline, a
// byte order mark or a chunk size ahead of it is refused. Without a blank line the body counts as
// empty, even if a header contains braces.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyBodyTest,
    ::testing::Values(BodyCase{"HTTP/1.1 500 Oops\r\nX: y\r\n\r\n{\"status\":0}", "{\"status\":0}",
                               ""},
                      BodyCase{"HTTP/1.1 200 OK\r\n\r\n{a\r\n\r\nb", "{a\r\n\r\nb", ""},
                      BodyCase{"HTTP/1.1 200 OK\r\n\r\n{\xFF}", "{\xEF\xBF\xBD}", ""},
                      BodyCase{"HTTP/1.1 200 OK\r\nX: {}\r\n", "", ""}, BodyCase{"", "", ""},
                      BodyCase{"HTTP/1.1 200 OK\r\n\r\n", "", ""},
                      BodyCase{"HTTP/1.1 200 OK\r\n\r\n {}", "", " {}"},
                      BodyCase{"HTTP/1.1 200 OK\r\n\r\n\n{}\n", "", "\n{}\n"},
                      BodyCase{"HTTP/1.1 200 OK\r\n\r\n\xEF\xBB\xBF{}", "", "\xEF\xBB\xBF{}"},
                      BodyCase{"HTTP/1.1 200 OK\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n", "",
                               "7\r\n{\"a\":1}\r\n0\r\n\r\n"}));

class LauncherExchangeTest : public ::testing::Test {
 protected:
  // Declared before the launcher, which is built on it and must be destroyed first.
  asio::io_context context_;
  FakeLauncher launcher_{context_};
};

TEST_F(LauncherExchangeTest, SendsTheRequestAndReturnsTheBodyOfAnyStatus) {
  launcher_.reply(FakeLauncher::http("{\"status\":1,\"Ticket\":\"t\"}", 500));
  const std::string body = json_object({{"launcher_hash", "tok"}});
  EXPECT_EQ(exchange_on(context_, launcher_.endpoint(), "update_ticket", body),
            "{\"status\":1,\"Ticket\":\"t\"}");
  ASSERT_EQ(launcher_.requests().size(), 1u);
  EXPECT_EQ(launcher_.requests()[0], launcher_request(launcher_.endpoint(), "update_ticket", body));
}

TEST_F(LauncherExchangeTest, ServerThatKeepsTheConnectionOpenRunsIntoTheDeadline) {
  // The whole reply is delivered, yet the exchange treats the closing of the connection as its
  // end, so it waits until the 200 ms limit passes.
  launcher_.reply(FakeLauncher::http("{\"status\":1}"), /*close=*/false);
  EXPECT_THAT(
      failure_chain([&] { exchange_on(context_, launcher_.endpoint(), "game_data", "{}", 200ms); }),
      ::testing::ElementsAre("deadline has elapsed"));
}

TEST_F(LauncherExchangeTest, RepliesUpToTheCapAreReadAndLargerOnesRefused) {
  // The cap covers the raw reply, headers included. This head is 20 bytes, so 1048556 fillers
  // reach 1048576 exactly and the body is 1048557 bytes with its brace. One more filler makes
  // 1048577 and is refused.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n{";
  launcher_.reply(head + std::string(LAUNCHER_REPLY_CAP - head.size(), 'x'));
  EXPECT_EQ(exchange_on(context_, launcher_.endpoint(), "game_data", "{}").size(),
            LAUNCHER_REPLY_CAP - head.size() + 1);
  launcher_.reply(head + std::string(LAUNCHER_REPLY_CAP - head.size() + 1, 'x'));
  EXPECT_THAT(
      failure_chain([&] { exchange_on(context_, launcher_.endpoint(), "game_data", "{}"); }),
      ::testing::ElementsAre(HasSubstr("larger than 1048576 bytes")));
}

TEST(LauncherExchange, NothingListeningIsAConnectFailureWithTheSystemCause) {
  asio::io_context context;
  asio::ip::tcp::endpoint closed;
  {
    // Binding to port 0 finds a free port, and leaving the scope closes the acceptor, so the noted
    // endpoint has nothing listening when the exchange connects.
    asio::ip::tcp::acceptor probe_port(context, {asio::ip::make_address("127.0.0.1"), 0});
    closed = probe_port.local_endpoint();
  }
  const auto chain = failure_chain([&] { exchange_on(context, closed, "game_data", "{}"); });
  // The outer message says what was being attempted and the inner one carries the system's reason,
  // which is matched only in part because its wording belongs to the platform.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "connecting to the launcher API");
  EXPECT_THAT(chain[1], HasSubstr("refused"));
}

}  // namespace
}  // namespace hollimar::probe
