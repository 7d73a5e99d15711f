#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http/upgrade.hpp"
#include "base/log_limit.hpp"
#include "tests/support/base/http/served_router.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace hollimar::http {
namespace {

using namespace testing;
using testsupport::DEADLINE;
using testsupport::TestRuntime;
namespace asio = boost::asio;

Router sample_router() {
  Router router;
  router.route("POST", "/a/", [](const Request& r) {
    return Response::text(200, "a:" + r.path + ":" + r.query + ":" + r.body);
  });
  router.route("GET", "/g", [](const Request&) { return Response::json("{\"g\":1}"); });
  router.fallback([](const Request& r) { return Response::text(200, "fallback:" + r.method); });
  return router;
}

struct RouteCase {
  const char* method;
  const char* target;
  unsigned status;
  const char* body;
  const char* allow;  // expected Allow header, "" for none
};

class RoutingTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RoutingTest, ExactPathMethodAndFallback) {
  TestRuntime runtime;
  ServedRouter served(runtime, sample_router());
  const auto& c = GetParam();
  const Reply reply = exchange(served.endpoint(), c.method, c.target,
                               std::string_view(c.method) == "POST" ? "x" : "");
  EXPECT_EQ(reply.status, c.status);
  EXPECT_EQ(reply.body, c.body);
  EXPECT_EQ(reply.header("allow"), c.allow);
  // Never chunked: every answer carries its length.
  EXPECT_FALSE(reply.has("transfer-encoding"));
  EXPECT_TRUE(reply.has("content-length"));
}

INSTANTIATE_TEST_SUITE_P(Table, RoutingTest,
                         ::testing::Values(RouteCase{"POST", "/a/", 200, "a:/a/::x", ""},
                                           RouteCase{"POST", "/a/?x=1&y", 200, "a:/a/:x=1&y:x", ""},
                                           RouteCase{"POST", "/a", 200, "fallback:POST", ""},
                                           RouteCase{"POST", "/a//", 200, "fallback:POST", ""},
                                           RouteCase{"GET", "/a/", 405, "", "POST"},
                                           RouteCase{"PUT", "/a/?q", 405, "", "POST"},
                                           RouteCase{"GET", "/g", 200, "{\"g\":1}", ""},
                                           RouteCase{"POST", "/g", 405, "", "GET,HEAD"},
                                           RouteCase{"DELETE", "/nowhere", 200, "fallback:DELETE",
                                                     ""},
                                           RouteCase{"GET", "/", 200, "fallback:GET", ""}));

TEST(HttpServerTest, HeadGetsHeadersWithTheLengthButNoBody) {
  TestRuntime runtime;
  ServedRouter served(runtime, sample_router());
  RawClient client(served.endpoint());
  client.send(raw_request("HEAD", "/g"));
  const auto head = client.read_reply(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("content-length"), "7");
  EXPECT_EQ(head->header("content-type"), "application/json");
  // The connection stays usable: no stray body bytes precede the next answer.
  client.send(raw_request("GET", "/g"));
  const auto get = client.read_reply();
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "{\"g\":1}");
}

TEST(HttpServerTest, KeepsTheConnectionUntilConnectionClose) {
  TestRuntime runtime;
  ServedRouter served(runtime, sample_router());
  RawClient client(served.endpoint());
  client.send(raw_request("POST", "/a/", "1"));
  auto first = client.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "a:/a/::1");
  EXPECT_NE(text::to_lower_ascii(first->header("connection")), "close");

  client.send(raw_request("POST", "/a/", "2", "Connection: close\r\n"));
  auto second = client.read_reply();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "a:/a/::2");
  EXPECT_EQ(text::to_lower_ascii(second->header("connection")), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

TEST(HttpServerTest, Http10ClosesAfterTheAnswer) {
  TestRuntime runtime;
  ServedRouter served(runtime, sample_router());
  RawClient client(served.endpoint());
  client.send("POST /a/ HTTP/1.0\r\nContent-Length: 1\r\n\r\nz");
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->version, 10u);
  EXPECT_EQ(reply->body, "a:/a/::z");
  EXPECT_TRUE(client.closed_by_peer());
}

TEST(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestRuntime runtime;
  ServedRouter served(runtime, sample_router());
  RawClient client(served.endpoint());
  client.send(raw_request("POST", "/a/", "1") + raw_request("POST", "/a/", "2"));
  auto first = client.read_reply();
  auto second = client.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "a:/a/::1");
  EXPECT_EQ(second->body, "a:/a/::2");
}

struct RefusalCase {
  const char* name;
  std::string request;
  unsigned status;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, AnswersAndCloses) {
  TestRuntime runtime;
  Options options;
  options.body_limit = 100;
  options.header_limit = 1024;
  ServedRouter served(runtime, sample_router(), options);
  RawClient client(served.endpoint());
  client.send(GetParam().request);
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, GetParam().status);
  EXPECT_TRUE(client.closed_by_peer());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusalTest,
    ::testing::Values(
        RefusalCase{"BodyOverLimit", raw_request("POST", "/a/", std::string(101, 'b')), 413},
        RefusalCase{"ChunkedBodyOverLimit",
                    "POST /a/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "65\r\n" +
                        std::string(101, 'c') + "\r\n0\r\n\r\n",
                    413},
        RefusalCase{"HeaderOverLimit",
                    raw_request("GET", "/g", "", "X-Big: " + std::string(2000, 'h') + "\r\n"), 431},
        RefusalCase{"Garbage", "this is not http\r\n\r\n", 400},
        RefusalCase{"BadContentLength",
                    "POST /a/ HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", 400}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HttpServerTest, BodyAtTheLimitIsServed) {
  TestRuntime runtime;
  Options options;
  options.body_limit = 100;
  ServedRouter served(runtime, sample_router(), options);
  const Reply reply = exchange(served.endpoint(), "POST", "/a/", std::string(100, 'b'));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "a:/a/::" + std::string(100, 'b'));
}

TEST(HttpServerTest, AScreenAnswersBeforeTheBodyIsRead) {
  TestRuntime runtime;
  Options options;
  options.body_limit = 100;
  std::mutex mutex;
  std::vector<std::string> screened;
  options.screen = [&](const Request& head) -> std::optional<Response> {
    std::lock_guard lock(mutex);
    screened.push_back(head.method + " " + head.target + " [" + head.body + "]");
    if (head.path == "/a/") return std::nullopt;
    return Response::text(404, "screened");
  };
  Response bare;
  bare.status = 413;
  options.too_large = bare;
  ServedRouter served(runtime, sample_router(), options);

  // The body is never waited for: only its head has been sent.
  RawClient refused(served.endpoint());
  refused.send("POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n");
  auto reply = refused.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404u);
  EXPECT_EQ(reply->body, "screened");
  EXPECT_TRUE(refused.closed_by_peer());

  // Screened first, then the size; the configured answer replaces the server's own.
  const Reply too_large = exchange(served.endpoint(), "POST", "/a/", std::string(101, 'b'));
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_EQ(too_large.body, "");
  EXPECT_FALSE(too_large.has("content-type"));
  EXPECT_EQ(exchange(served.endpoint(), "POST", "/a/", "abc").body, "a:/a/::abc");
  std::lock_guard lock(mutex);
  EXPECT_EQ(screened, (std::vector<std::string>{"POST /b []", "POST /a/ []", "POST /a/ []"}));
}

TEST(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
  TestRuntime runtime;
  ServedRouter served(runtime, sample_router());
  RawClient client(served.endpoint());
  client.send("POST /a/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto interim = client.read_reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  client.send("abc");
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "a:/a/::abc");
}

TEST(HttpServerTest, HandlerFailureIsA500AndTheServerGoesOn) {
  TestRuntime runtime;
  Router router = sample_router();
  router.route("POST", "/boom",
               [](const Request&) -> Response { throw std::runtime_error("handler bug"); });
  ServedRouter served(runtime, std::move(router));
  EXPECT_EQ(exchange(served.endpoint(), "POST", "/boom").status, 500u);
  EXPECT_EQ(exchange(served.endpoint(), "POST", "/a/", "k").body, "a:/a/::k");
}

// A handler's failure is logged with its path, the client's text, cut; and as any client can
// repeat it, ten times a second with the rest counted. More are sent than the windows they meet
// could hold, so a limiter that let them all through would show.
TEST(HttpServerTest, AHandlersFailureIsLoggedWithThePathCutAndLimited) {
  testsupport::LogCapture logs;
  TestRuntime runtime;
  Router router = sample_router();
  router.fallback([](const Request&) -> Response { throw std::runtime_error("handler bug"); });
  ServedRouter served(runtime, std::move(router));
  const std::string path = "/boom/" + std::string(4000, 'p');
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  std::uint64_t windows = 0;
  // Each failure is logged before its answer, so every record was made by the last count.
  do {
    ASSERT_LT(std::chrono::steady_clock::now() - started, DEADLINE) << sent << " sent";
    EXPECT_EQ(exchange(served.endpoint(), "GET", path).status, 500u);
    ++sent;
    windows = testsupport::windows_since(started);
  } while (sent <= 10 * windows);
  log::Limiter::process().close_all();  // writes the count still held

  const auto failures = testsupport::limited_in_log(logs.text(), "request handler failed",
                                                    "request handler failed path=");
  EXPECT_EQ(failures.records + failures.left_out, sent);
  EXPECT_LE(failures.records, 10 * windows);
  EXPECT_GT(failures.left_out, 0u);
  const std::string cut = "path=\"" + path.substr(0, 256) + "\u2026 (3750 bytes left out)\"";
  for (const std::string& line : logs.find("request handler failed path=")) {
    EXPECT_NE(line.find(cut), std::string::npos) << line.substr(0, 300);
  }
}

// A failure inside a connection's task (here a screen that throws) ends that connection and
// reaches the log instead of vanishing; the server goes on.
TEST(HttpServerTest, AConnectionsFailureIsLoggedAndTheServerGoesOn) {
  testsupport::LogCapture logs;
  TestRuntime runtime;
  Options options;
  options.screen = [](const Request& head) -> std::optional<Response> {
    if (head.path == "/bad") throw std::runtime_error("screen bug");
    return std::nullopt;
  };
  ServedRouter served(runtime, sample_router(), options);
  RawClient client(served.endpoint());
  client.send(raw_request("GET", "/bad"));
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_TRUE(testsupport::eventually([&] {
    return logs.has({"WARN", "boost::beast: connection failed", "screen bug"});
  }));
  EXPECT_EQ(exchange(served.endpoint(), "GET", "/g").status, 200u);
}

TEST(HttpServerTest, SlowClientLosesItsConnection) {
  TestRuntime runtime;
  Options options;
  options.read_timeout = std::chrono::milliseconds(200);
  ServedRouter served(runtime, sample_router(), options);
  {
    RawClient head_only(served.endpoint());
    head_only.send("POST /a/ HTTP/1.1\r\nHost: x\r\n");  // the head never ends
    EXPECT_TRUE(head_only.closed_by_peer());
  }
  {
    RawClient half_body(served.endpoint());
    half_body.send("POST /a/ HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_FALSE(half_body.read_reply());
  }
  {
    RawClient silent(served.endpoint());  // connects and never sends
    EXPECT_TRUE(silent.closed_by_peer());
  }
}

// Sends `body` in pieces of `piece` bytes, `gap` apart; true when the server closed the
// connection before all of it was sent.
bool trickle(RawClient& client, std::string_view body, std::size_t piece,
             std::chrono::milliseconds gap) {
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (at > 0 && client.closed_by_peer(gap)) return true;
    boost::system::error_code ec;
    asio::write(client.socket(), asio::buffer(body.substr(at, piece)), ec);
    if (ec) return true;
  }
  return false;
}

struct TrickleCase {
  const char* name;
  std::size_t piece;
  std::chrono::milliseconds gap;
  bool closed;
  friend void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }
};

class BodyRateTest : public ::testing::TestWithParam<TrickleCase> {};

// A body that falls behind the minimum rate loses its connection long before the body's time
// limit; one sent at a normal pace, in pieces, is read whole and answered.
TEST_P(BodyRateTest, ABodyBehindTheRateLosesItsConnection) {
  TestRuntime runtime;
  Options options;
  options.body_min_rate = 1000;
  options.body_rate_grace = std::chrono::milliseconds(100);
  options.read_timeout = std::chrono::minutes(10);  // only the rate can close a body here
  ServedRouter served(runtime, sample_router(), options);
  const std::string body(4000, 'b');
  RawClient client(served.endpoint());
  client.send("POST /a/ HTTP/1.1\r\nHost: x\r\nContent-Length: 4000\r\n\r\n");
  ASSERT_EQ(trickle(client, body, GetParam().piece, GetParam().gap), GetParam().closed);
  if (!GetParam().closed) {
    const auto reply = client.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "a:/a/::" + body);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BodyRateTest,
    ::testing::Values(
        // 8000 bytes a second, past the grace.
        TrickleCase{"NormalPace", 400, std::chrono::milliseconds(50), false},
        // 400 bytes a second: behind within a fraction of a second, would end after 10 s.
        TrickleCase{"BelowTheRate", 20, std::chrono::milliseconds(50), true},
        // Half the body at once is two seconds ahead of the rate, then it stalls.
        TrickleCase{"StallsAfterAHead", 2000, std::chrono::seconds(6), true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A handler that waits until the test lets it answer.
struct Gate {
  std::promise<void> entered;
  std::atomic<bool> open{false};

  Handler handler() {
    return [this](Request) -> asio::awaitable<Response> {
      entered.set_value();
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!open) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
      co_return Response::text(200, "done");
    };
  }
};

// Past the cap, a client waits in the listen queue while every connection is busy with a
// request, and as soon as one is not (it waits for its next request head), that one is
// closed to make room.
TEST(HttpServerTest, PastTheCapAClientWaitsForAConnectionThatIsNotBusy) {
  TestRuntime runtime;
  Gate first_gate;
  Gate second_gate;
  Router router = sample_router();
  router.route("POST", "/slow", first_gate.handler());
  router.route("POST", "/slow2", second_gate.handler());
  Options options;
  options.max_connections = 2;
  ServedRouter served(runtime, std::move(router), options);
  RawClient first(served.endpoint());
  RawClient second(served.endpoint());
  first.send(raw_request("POST", "/slow", "x"));
  second.send(raw_request("POST", "/slow2", "x"));
  ASSERT_EQ(first_gate.entered.get_future().wait_for(DEADLINE), std::future_status::ready);
  ASSERT_EQ(second_gate.entered.get_future().wait_for(DEADLINE), std::future_status::ready);

  RawClient third(served.endpoint());  // connected by the system, not yet accepted
  third.send(raw_request("GET", "/g", {}, "Connection: close\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  boost::system::error_code ec;
  EXPECT_EQ(third.socket().available(ec), 0u) << "answered past the cap";

  first_gate.open = true;
  ASSERT_TRUE(first.read_reply());
  const auto answer = third.read_reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "{\"g\":1}");
  EXPECT_TRUE(first.closed_by_peer());  // kept alive, then closed for the third
  second_gate.open = true;
  EXPECT_TRUE(second.read_reply());
}

// Past the cap, the oldest connection still sending its request makes room, a body as much as a
// head, while an older one whose request is being handled keeps its place.
TEST(HttpServerTest, PastTheCapASlowBodyMakesRoomButNotARequestBeingHandled) {
  TestRuntime runtime;
  Gate gate;
  Router router = sample_router();
  router.route("POST", "/slow", gate.handler());
  std::promise<void> body_head_read;
  Options options;
  options.max_connections = 2;
  options.body_min_rate = 0;
  options.screen = [&](const Request& request) -> std::optional<Response> {
    if (request.path == "/a/") body_head_read.set_value();
    return std::nullopt;
  };
  ServedRouter served(runtime, std::move(router), options);
  RawClient handled(served.endpoint());
  handled.send(raw_request("POST", "/slow", "x"));
  ASSERT_EQ(gate.entered.get_future().wait_for(DEADLINE), std::future_status::ready);
  RawClient slow_body(served.endpoint());
  slow_body.send("POST /a/ HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_EQ(body_head_read.get_future().wait_for(DEADLINE), std::future_status::ready);

  EXPECT_EQ(exchange(served.endpoint(), "GET", "/g").body, "{\"g\":1}");
  EXPECT_TRUE(slow_body.closed_by_peer());
  gate.open = true;
  const auto answer = handled.read_reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "done");
}

struct CrowdCase {
  const char* name;
  const char* opening;  // what each connection of the crowd sends before it falls silent
  friend void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }
};

class CrowdPastTheCapTest : public ::testing::TestWithParam<CrowdCase> {};

// Connections that never finish their request, head or body, cannot keep a whole request out
// for the request's time limit: each new client past the cap closes the oldest of them, and the
// request is answered at once.
TEST_P(CrowdPastTheCapTest, AWholeRequestIsAnsweredAtOnce) {
  TestRuntime runtime;
  Options options;
  options.body_min_rate = 0;  // a stalled body is closed only by its time limit, or for room
  ServedRouter served(runtime, sample_router(), options);
  // Without room made, no place frees before that limit; the answer's wait gives up first.
  ASSERT_LT(DEADLINE, options.read_timeout);
  asio::io_context io;
  std::vector<tcp::socket> crowd;
  for (int i = 0; i < 300; ++i) {
    crowd.emplace_back(io).connect(served.endpoint());
    asio::write(crowd.back(), asio::buffer(std::string_view(GetParam().opening)));
  }
  const auto start = std::chrono::steady_clock::now();
  const Reply reply = exchange(served.endpoint(), "GET", "/g");
  EXPECT_EQ(reply.body, "{\"g\":1}");
  // The bound leaves a loaded machine its time and stays far below the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrowdPastTheCapTest,
    ::testing::Values(CrowdCase{"HalfHeads", "GET /g HTTP/1.1\r\nHo"},
                      CrowdCase{
                          "SlowBodies",
                          "POST /a/ HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\nabc"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HttpServerStopTest, IdleConnectionsCloseAndRunReturns) {
  TestRuntime runtime;
  ServedRouter served(runtime, sample_router());
  RawClient idle(served.endpoint());
  idle.send(raw_request("POST", "/a/", "1"));
  ASSERT_TRUE(idle.read_reply());
  RawClient half_head(served.endpoint());
  half_head.send("POST /a/ HTTP/1.1\r\n");
  served.server().stop();
  EXPECT_TRUE(served.finished_in_time());
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(half_head.closed_by_peer());
  // The listener is closed too.
  EXPECT_THROW(RawClient{served.endpoint()}, std::exception);
}

TEST(HttpServerStopTest, RequestInProgressFinishesWithConnectionClose) {
  TestRuntime runtime;
  Gate gate;
  Router router;
  router.route("POST", "/slow", gate.handler());
  Options options;
  options.shutdown_grace = std::chrono::minutes(5);
  ServedRouter served(runtime, std::move(router), options);
  RawClient client(served.endpoint());
  client.send(raw_request("POST", "/slow", "x"));
  ASSERT_EQ(gate.entered.get_future().wait_for(DEADLINE), std::future_status::ready);

  served.server().stop();
  EXPECT_FALSE(served.finished_now());  // still waiting for the request in progress
  gate.open = true;
  auto reply = client.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done");
  EXPECT_EQ(text::to_lower_ascii(reply->header("connection")), "close");
  EXPECT_TRUE(served.finished_in_time());
  EXPECT_TRUE(client.closed_by_peer());
}

TEST(HttpServerStopTest, DeadlineEndsRequestsThatDoNotFinish) {
  TestRuntime runtime;
  Gate gate;
  Router router;
  router.route("POST", "/slow", gate.handler());
  Options options;
  options.shutdown_grace = std::chrono::milliseconds(100);
  ServedRouter served(runtime, std::move(router), options);
  RawClient stuck(served.endpoint());
  stuck.send(raw_request("POST", "/slow", "x"));
  ASSERT_EQ(gate.entered.get_future().wait_for(DEADLINE), std::future_status::ready);
  RawClient half_body(served.endpoint());
  half_body.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");

  served.server().stop();
  // The half-sent body holds its connection only until the deadline; the stuck handler's
  // connection is closed then as well.
  EXPECT_TRUE(half_body.closed_by_peer());
  EXPECT_TRUE(stuck.closed_by_peer());
  // Even the handler that never ends does not hold the stop.
  EXPECT_TRUE(served.finished_in_time());
  gate.open = true;
}

// A handler that does not end even once the stop's deadline has closed its connection is
// aborted a moment later, and the run returns only after it has unwound: nothing of the server
// outlives its run. The abort is no failure of the handler's.
TEST(HttpServerStopTest, AHandlerThatOutlivesTheDeadlineIsAbortedAndJoined) {
  testsupport::LogCapture logs;
  TestRuntime runtime;
  std::promise<void> entered;
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  Router router;
  router.route("POST", "/stuck", [&entered, unwound](Request) -> asio::awaitable<Response> {
    struct Unwound {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Unwound() { *flag = true; }
    } const guard{unwound};
    entered.set_value();
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await never.async_wait(asio::use_awaitable);
    co_return Response::text(200, "late");
  });
  Options options;
  options.shutdown_grace = std::chrono::milliseconds(100);
  ServedRouter served(runtime, std::move(router), options);
  RawClient stuck(served.endpoint());
  stuck.send(raw_request("POST", "/stuck", "x"));
  ASSERT_EQ(entered.get_future().wait_for(DEADLINE), std::future_status::ready);

  served.server().stop();
  EXPECT_TRUE(stuck.closed_by_peer());
  ASSERT_TRUE(served.finished_in_time());
  EXPECT_TRUE(*unwound);
  EXPECT_FALSE(logs.has({"request handler failed"}));
  EXPECT_FALSE(logs.has({"connection failed"}));
}

TEST(HttpServerStopTest, StopBeforeRunServesNothing) {
  TestRuntime runtime;
  Server server(runtime.context().get_executor(), sample_router());
  server.stop();
  tcp::acceptor acceptor(runtime.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_NO_THROW(runtime.block_on(server.run(std::move(acceptor))));
}

// The stop requested, or its source gone (a handle dropped without a shutdown),
// stops a server run until stopped: it serves until then and has ended soon after.
TEST(HttpServerStopTest, ServeUntilStoppedEndsOnAChangeOrWhenTheSenderGoes) {
  TestRuntime runtime;
  for (const bool drop : {false, true}) {
    async::StopSource stop(runtime.context().get_executor());
    async::StopToken token = stop.token();
    tcp::acceptor acceptor(runtime.context(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto endpoint = acceptor.local_endpoint();
    Router router = sample_router();
    Options options;
    auto served = asio::co_spawn(runtime.context(),
                                 serve_until_stopped(std::move(acceptor), std::move(router),
                                                     std::move(options), std::move(token)),
                                 asio::use_future);
    EXPECT_EQ(exchange(endpoint, "GET", "/g").status, 200u) << drop;
    EXPECT_NE(served.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
    if (drop) {
      auto gone = std::move(stop);
    } else {
      stop.request_stop();
    }
    ASSERT_EQ(served.wait_for(DEADLINE), std::future_status::ready) << drop;
    EXPECT_NO_THROW(served.get());
  }
}

// A server that fails as it accepts (through the hook of tests: nothing from outside makes it
// fail) ends its run with the failure and lets go of everything at once: its connections are
// closed, its port refuses, and no deadline of a stop keeps its routes and their state; the
// abort of its own tasks is no failure to log.
TEST(HttpServerStopTest, AFailedServerReturnsTheFailureAndLetsGoOfEverythingAtOnce) {
  testsupport::LogCapture logs;
  TestRuntime runtime;
  async::StopSource stop(runtime.context().get_executor());
  async::StopToken token = stop.token();
  tcp::acceptor acceptor(runtime.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();
  auto routes_state = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = routes_state;
  Router router;
  router.fallback([held = std::move(routes_state)](const Request&) {
    return Response::text(200, std::to_string(*held));
  });
  std::atomic<bool> failing{false};
  Options options;
  options.shutdown_grace = std::chrono::minutes(10);
  options.at_accept = [&failing] {
    if (failing) throw std::runtime_error("the accept broke");
  };
  auto served = asio::co_spawn(runtime.context(),
                               serve_until_stopped(std::move(acceptor), std::move(router),
                                                   std::move(options), std::move(token)),
                               asio::use_future);
  RawClient idle(endpoint);
  idle.send(raw_request("GET", "/"));
  ASSERT_TRUE(idle.read_reply());

  failing = true;
  RawClient trigger(endpoint);
  ASSERT_EQ(served.wait_for(DEADLINE), std::future_status::ready);
  try {
    served.get();
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the accept broke");
  }
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(testsupport::eventually([&] { return watched.expired(); }));
  asio::io_context io;
  tcp::socket late(io);
  boost::system::error_code refused;
  late.connect(endpoint, refused);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(logs.has({"connection failed"}));
}

TEST(HttpUpgradeTest, RouteMayTakeTheConnectionOrRefuse) {
  TestRuntime runtime;
  Router router;
  router.upgrade_route(
      "GET", "/up",
      [](Request request, Upgrade& upgrade) -> asio::awaitable<std::optional<Response>> {
        if (request.query_value("code") != "ok") co_return Response::text(403, "invalid invite");
        auto stream = upgrade.take();
        const std::string hello = upgrade.is_websocket() ? "ws-hello" : "raw-hello";
        co_await asio::async_write(stream, asio::buffer(hello), asio::use_awaitable);
        co_return Response::text(200, "ignored after take");
      });
  ServedRouter served(runtime, std::move(router));

  const Reply refused = exchange(served.endpoint(), "GET", "/up?code=bad");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "invalid invite");
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(exchange(served.endpoint(), "POST", "/up?code=ok").status, 405u);

  RawClient client(served.endpoint());
  client.send(raw_request("GET", "/up?code=ok", "",
                          "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
                          "dGhlIHNhbXBsZSBub25jZQ==\r\n"));
  std::string got(8, '\0');
  asio::read(client.socket(), asio::buffer(got));
  EXPECT_EQ(got, "ws-hello");
  EXPECT_TRUE(client.closed_by_peer());  // the handler dropped the stream it took
}

TEST(HttpUpgradeTest, TakenConnectionsAreNotClosedByTheStop) {
  TestRuntime runtime;
  std::promise<void> taken;
  std::shared_ptr<boost::beast::tcp_stream> kept;
  Router router;
  router.upgrade_route("GET", "/up",
                       [&](Request, Upgrade& upgrade) -> asio::awaitable<std::optional<Response>> {
                         kept = std::make_shared<boost::beast::tcp_stream>(upgrade.take());
                         taken.set_value();
                         co_return std::nullopt;
                       });
  ServedRouter served(runtime, std::move(router));
  RawClient client(served.endpoint());
  client.send(raw_request("GET", "/up"));
  ASSERT_EQ(taken.get_future().wait_for(DEADLINE), std::future_status::ready);
  served.server().stop();
  EXPECT_TRUE(served.finished_in_time());
  // The taken stream still works after the server ended.
  asio::write(kept->socket(), asio::buffer(std::string_view("still here")));
  std::string got(10, '\0');
  asio::read(client.socket(), asio::buffer(got));
  EXPECT_EQ(got, "still here");
}

struct QueryCase {
  const char* query;
  const char* key;
  std::optional<std::string> value;
};

TEST(RequestTest, QueryValues) {
  const QueryCase cases[] = {
      {"code=ABC", "code", "ABC"},
      {"a=1&code=X%2FY+Z", "code", "X/Y Z"},
      {"code=first&code=second", "code", "first"},
      {"code", "code", ""},
      {"code=", "code", ""},
      {"codex=1", "code", std::nullopt},
      {"", "code", std::nullopt},
      {"c%6Fde=1", "code", "1"},
      {"code=%zz%4", "code", "%zz%4"},
  };
  for (const auto& c : cases) {
    Request r;
    r.query = c.query;
    EXPECT_EQ(r.query_value(c.key), c.value) << c.query;
  }
}

TEST(RequestTest, HeadersIgnoreCase) {
  Request r;
  r.headers = {{"Content-Type", "a"}, {"content-type", "b"}};
  EXPECT_EQ(r.header("CONTENT-TYPE"), "a");
  EXPECT_FALSE(r.header("Accept"));
}

TEST(RouterTest, MergeKeepsRoutesAndTakesTheOtherFallback) {
  Router first;
  first.route("GET", "/one", [](const Request&) { return Response::text(200, "1"); });
  Router second;
  second.route("POST", "/two", [](const Request&) { return Response::text(200, "2"); });
  second.fallback([](const Request&) { return Response::text(200, "second fallback"); });
  first.merge(std::move(second));
  ASSERT_TRUE(first.find("/one"));
  ASSERT_TRUE(first.find("/two"));
  EXPECT_EQ(first.find("/two")->method, "POST");
  EXPECT_FALSE(first.find("/two/"));

  TestRuntime runtime;
  ServedRouter served(runtime, std::move(first));
  EXPECT_EQ(exchange(served.endpoint(), "GET", "/x").body, "second fallback");

  Router third;
  third.route("GET", "/one", [](const Request&) { return Response::text(200, "dup"); });
  Router fourth;
  fourth.route("GET", "/one", [](const Request&) { return Response::text(200, "dup"); });
  EXPECT_THROW(third.merge(std::move(fourth)), std::logic_error);
}

TEST(RouterTest, MergeWithoutFallbackKeepsOurs) {
  Router first;
  first.fallback([](const Request&) { return Response::text(200, "ours"); });
  first.merge(Router{});
  TestRuntime runtime;
  ServedRouter served(runtime, std::move(first));
  EXPECT_EQ(exchange(served.endpoint(), "GET", "/x").body, "ours");
}

TEST(EndpointTextTest, Forms) {
  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 31417)),
            "127.0.0.1:31417");
  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("::1"), 80)), "[::1]:80");
}

}  // namespace
}  // namespace hollimar::http
