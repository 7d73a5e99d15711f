/*
 * Sends HTTP requests to a local endpoint that forwards launcher calls to a host, here a fake one
 * that records requests and echoes them as JSON. Paths outside /launcher/ are answered with an
 * empty 404 on the spot; the others go through an HTTP client to the base URL, and the host's
 * status and body come back. The echo shows what was forwarded, and the host's request count shows
 * whether anything was. Stopping goes through a stop source and shows in the serving task having
 * ended.
 */
#include "link/local_launcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/async/task.hpp"
#include "link/friend.hpp"
#include "link/tests/fake_host.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace hollimar::friends {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using http::testing::RawClient;
using http::testing::Reply;
using testing::FakeHost;
using testsupport::TestRuntime;

// The local endpoint of one join, forwarding to `base`.
class LocalEndpoint {
 public:
  LocalEndpoint(TestRuntime& runtime, asio::thread_pool& pool, std::string base) {
    async::StopSource tx(runtime.context().get_executor());
    // The token has to be taken before the source is moved into stop_.
    async::StopToken rx = tx.token();
    stop_.emplace(std::move(tx));
    // Port 0 lets the system choose a free port. The acceptor listens before the task is started,
    // so a request sent right after construction waits in the queue instead of being refused; its
    // endpoint is read before the acceptor is moved away.
    tcp::acceptor listener(runtime.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    endpoint_ = listener.local_endpoint();
    ProxyState state{http_client::Client(pool.get_executor(), join_http_options()),
                     std::make_shared<const std::string>(std::move(base))};
    http::Router router = launcher_router(std::move(state));
    std::function<void()> no_hook;
    task_.emplace(runtime.context().get_executor(),
                  serve_local_http(std::move(listener), std::move(router), std::move(rx),
                                   std::move(no_hook)));
  }
  // Only asks for the stop and doesn't wait for it. A test may have called stop() already, so
  // asking twice has to be fine.
  ~LocalEndpoint() { stop(); }

  const tcp::endpoint& endpoint() const { return endpoint_; }
  void stop() { stop_->request_stop(); }
  bool ended() const { return task_->ended(); }

  // One request on a fresh connection.
  Reply send(std::string_view method, std::string_view target, std::string_view body = {},
             std::string_view headers = {}) {
    return http::testing::exchange(endpoint_, method, target, body, headers);
  }

 private:
  tcp::endpoint endpoint_;
  std::optional<async::StopSource> stop_;
  std::optional<async::Task> task_;
};

class LocalLauncherTest : public ::testing::Test {
 protected:
  TestRuntime runtime_;
  asio::thread_pool pool_{2};
  FakeHost host_{runtime_};
  // Declared last and so destroyed first, while the runtime, the pool and the fake host it uses
  // still exist.
  LocalEndpoint local_{runtime_, pool_, host_.base_url()};
};

// Throws when the body isn't JSON, so it fits only answers that carry the host's echo.
nlohmann::json echo_of(const Reply& reply) { return nlohmann::json::parse(reply.body); }

TEST_F(LocalLauncherTest, AnswersEverythingOutsideTheLauncherPathLocally) {
  // The prefix needs its closing slash and exact case. Dot segments are refused plain or
  // percent-encoded, even where the path would stay under /launcher/, and absolute targets are
  // judged by their path.
  for (const std::string target :
       {"/launcher", "/LAUNCHER/game_data/", "/", "/hollimar/join", "/launcherx/",
        "/launcher/../hollimar/join", "/launcher/%2e%2E/hollimar/join", "/launcher/./game_data/",
        "/launcher/.%2e/x", "/launcher/a/..%2fhollimar/join", "/launcher/a/%2E",
        "http://127.0.0.1/launcher", "http://127.0.0.1"}) {
    const Reply reply = local_.send("POST", target, "{}");
    EXPECT_EQ(reply.status, 404u) << target;
    EXPECT_EQ(reply.body, "") << target;
    EXPECT_FALSE(reply.has("content-type")) << target;
  }
  EXPECT_TRUE(host_.requests().empty());
}

TEST_F(LocalLauncherTest, ForwardsMethodPathQueryBodyAndContentType) {
  // The query is forwarded as written, so %20 stays encoded, and an absolute target loses its
  // scheme and host. Names such as a..b and .x contain dots but are no dot segments, so they pass.
  // The host echoes (none) when no content type came, which shows that none is made up on the way.
  const struct {
    std::string method;
    std::string target;
    std::string headers;
    std::string body;
    std::string forwarded_target;
    std::string content_type;
  } cases[] = {
      {"POST", "/launcher/game_data/?a=1&b=%20",
       "Content-Type: application/x-www-form-urlencoded\r\n", "user=friend1",
       "/launcher/game_data/?a=1&b=%20", "application/x-www-form-urlencoded"},
      {"POST", "/launcher/update_ticket/", "", "abc", "/launcher/update_ticket/", "(none)"},
      {"GET", "/launcher/whatever", "", "", "/launcher/whatever", "(none)"},
      {"POST", "http://127.0.0.1:9/launcher/x?q=1", "Content-Type: text/plain\r\n", "1",
       "/launcher/x?q=1", "text/plain"},
      {"POST", "/launcher/a..b/.x/", "", "", "/launcher/a..b/.x/", "(none)"},
  };
  for (const auto& c : cases) {
    const Reply reply = local_.send(c.method, c.target, c.body, c.headers);
    ASSERT_EQ(reply.status, 200u) << c.target;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    const auto echo = echo_of(reply);
    EXPECT_EQ(echo["method"], c.method) << c.target;
    EXPECT_EQ(echo["target"], c.forwarded_target);
    EXPECT_EQ(echo["content_type"], c.content_type) << c.target;
    EXPECT_EQ(echo["body_size"], c.body.size()) << c.target;
  }
  // One request per case: nothing is sent twice.
  EXPECT_EQ(host_.requests().size(), std::size(cases));
}

TEST_F(LocalLauncherTest, PassesTheHostsStatusAndBodyOnAsJson) {
  // Error answers of the host are passed on like any other, not turned into the proxy's own
  // failure answer.
  for (const unsigned status : {404u, 500u}) {
    const Reply reply = local_.send("POST", "/launcher/x?status=" + std::to_string(status), "{}");
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(echo_of(reply)["target"], "/launcher/x?status=" + std::to_string(status));
  }
  // The host labels this answer as text, yet it arrives labelled as JSON with its body unchanged.
  host_.script("/launcher/plain/",
               [](const http::Request&) { return http::Response::text(200, "not json at all"); });
  const Reply reply = local_.send("POST", "/launcher/plain/", "{}");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, "not json at all");
}

TEST_F(LocalLauncherTest, ForwardsBodiesUpToOneMebibyte) {
  // The limit is inclusive: a body of exactly that size passes, and one byte more gives 413.
  const Reply fits = local_.send("POST", "/launcher/big", std::string(LAUNCHER_BODY_LIMIT, 'b'));
  EXPECT_EQ(fits.status, 200u);
  EXPECT_EQ(echo_of(fits)["body_size"], LAUNCHER_BODY_LIMIT);

  const Reply too_big =
      local_.send("POST", "/launcher/big", std::string(LAUNCHER_BODY_LIMIT + 1, 'b'));
  EXPECT_EQ(too_big.status, 413u);
  EXPECT_EQ(too_big.body, "");
  EXPECT_FALSE(too_big.has("content-type"));
  // Only the body that fits reached the host; the larger one was refused locally.
  EXPECT_EQ(host_.count("/launcher/big"), 1u);
}

TEST_F(LocalLauncherTest, HostDownGivesTheLaunchersFailureAnswer) {
  testsupport::LogCapture logs;
  LocalEndpoint dead(runtime_, pool_, testing::dead_invite().base_url());
  // The second round shows that the endpoint keeps serving after a failure.
  for (int i = 0; i < 2; ++i) {
    const Reply reply = dead.send("POST", "/launcher/game_data/", "{}");
    // An unreachable host still gives status 200; the failure is told by the fixed text body
    // alone.
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, PROXY_FAILURE_BODY);
    // Pins the length too, so an edit to the constant doesn't go unnoticed.
    EXPECT_EQ(reply.body.size(), 71u);
  }
  EXPECT_EQ(logs.count({"WARN", "hollimar_link::friend", "launcher proxy failed: "}), 2u);
}

TEST_F(LocalLauncherTest, StopAnswersTheCallInProgressAndRefusesNewConnections) {
  host_.script("/launcher/slow/", [](const http::Request&) {
    std::this_thread::sleep_for(800ms);
    return http::Response::json(R"({"status":1})");
  });
  // Runs on a thread of its own because send() blocks until the answer comes, and the stop has to
  // happen meanwhile.
  auto in_progress =
      std::async(std::launch::async, [this] { return local_.send("POST", "/launcher/slow/"); });
  // Stopping before the call has reached the host would test a different case, so the count is
  // asserted next.
  testsupport::eventually([this] { return host_.count("/launcher/slow/") != 0; }, 2s);
  ASSERT_EQ(host_.count("/launcher/slow/"), 1u);
  local_.stop();
  // Leaves time for the listener to close, yet ends well within the 800 ms the host takes to
  // answer.
  std::this_thread::sleep_for(100ms);
  EXPECT_THROW(RawClient{local_.endpoint()}, boost::system::system_error);

  const Reply reply = in_progress.get();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"status":1})");
  // The task ends only after the stop; the call in progress was allowed to finish first.
  EXPECT_TRUE(testsupport::eventually([this] { return local_.ended(); }, 3s));
}

TEST(PathAndQueryTest, Table) {
  // An absolute target with a query but no path gets a slash, while one with neither gives an
  // empty string. A target without a scheme comes back unchanged, the asterisk included.
  const std::pair<std::string, std::string> cases[] = {
      {"/launcher/x?q=1", "/launcher/x?q=1"},
      {"http://host:1/launcher/x?q=1", "/launcher/x?q=1"},
      {"http://host:1?q=1", "/?q=1"},
      {"http://host:1", ""},
      {"*", "*"},
  };
  for (const auto& [target, expected] : cases) EXPECT_EQ(path_and_query(target), expected);
}

}  // namespace
}  // namespace hollimar::friends
