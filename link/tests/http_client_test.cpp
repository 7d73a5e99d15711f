#include "link/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "link/http_url.hpp"
#include "tests/support/base/http/served_router.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/os.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/tls.hpp"

namespace hollimar::http_client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace asio = boost::asio;
using http::testing::ServedRouter;
using testsupport::TestRuntime;

#ifdef _WIN32
// The test kit's TLS stand-in runs on OpenSSL, which the Windows build has not.
#define SKIP_WITHOUT_TLS_STAND_IN() GTEST_SKIP() << "no TLS stand-in on Windows (it needs OpenSSL)"
#else
// An empty statement, so that the semicolon after the macro stays valid. The Windows form returns
// from the function it stands in, so the macro belongs in the test body itself and not in a
// helper.
#define SKIP_WITHOUT_TLS_STAND_IN() (void)0
#endif

// What the test server saw of each request.
struct Seen {
  // Handlers can record a request while another thread reads, as in the stop test, which polls
  // count() from a thread of its own; so each access takes the lock.
  std::mutex mutex;
  std::vector<http::Request> requests;

  void add(const http::Request& r) {
    std::lock_guard lock(mutex);
    requests.push_back(r);
  }
  // Returns a copy, which stays valid after the lock is released and later requests move the
  // vector. At least one request must have been recorded, since back() on an empty vector is
  // undefined.
  http::Request last() {
    std::lock_guard lock(mutex);
    return requests.back();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

// The handlers keep a reference to seen, so it must outlive the router and the server that runs
// it. Each handler records first and answers after, so a client that holds an answer can rely on
// its request being in seen.
http::Router echo_router(Seen& seen) {
  http::Router router;
  router.route("GET", "/redirect", [&seen](const http::Request& r) {
    seen.add(r);
    http::Response out;
    out.status = 307;
    out.headers.emplace_back("Location", "/target");
    return out;
  });
  router.route("GET", "/target", [&seen](const http::Request& r) {
    seen.add(r);
    return http::Response::text(200, "arrived");
  });
  router.route("GET", "/big", [&seen](const http::Request& r) {
    seen.add(r);
    // The query must carry n, as it is read without a check: /big?n=1001 answers 1001 bytes of
    // 'b'.
    return http::Response::text(200, std::string(std::stoul(*r.query_value("n")), 'b'));
  });
  // The request is taken by value because this handler is a coroutine: its frame keeps its own
  // copy across the wait, where a reference could outlive what it refers to.
  router.route("GET", "/slow", [&seen](http::Request r) -> asio::awaitable<http::Response> {
    seen.add(r);
    // Longer than the 4 s that the time-out and stop tests allow, so a client that merely waited
    // for the answer would fail them.
    asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return http::Response::text(200, "late");
  });
  // Takes each path and method that the routes above do not match, and so serves as the echo for
  // /hello, /after, /secure and the like.
  router.fallback([&seen](const http::Request& r) {
    seen.add(r);
    if (r.path == "/moved" || r.path == "/loop") {
      // Any method: the status comes from the query.
      http::Response out;
      out.status =
          r.path == "/loop" ? 302u : static_cast<unsigned>(std::stoul(*r.query_value("status")));
      // Both locations are relative. "loop" taken against /loop is /loop again, a redirect without
      // end, while "after?x=1" taken against /moved?status=301 gives /after?x=1, which this same
      // fallback then echoes.
      out.headers.emplace_back("Location", r.path == "/loop" ? "loop" : "after?x=1");
      return out;
    }
    // The two spaces are written even when the body is empty, so a GET of /missing is echoed as
    // "GET /missing " with a space at its end.
    http::Response out = http::Response::text(r.path == "/missing" ? 404 : 200,
                                              r.method + " " + r.target + " " + r.body);
    out.headers.emplace_back("X-Echo", "yes");
    return out;
  });
  return router;
}

// Leaves the method at the Request's default, which the tests expect to arrive as GET; tests for
// other methods overwrite it.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Starts from the default options and applies one change, so a test states only the setting it is
// about and the rest follows the defaults.
template <typename F>
Options with(F change) {
  Options options;
  change(options);
  return options;
}

// A /slow handler can still be in its 5 s wait when the test that gave up on it ends, hence a
// shutdown grace well below that wait.
http::Options quick_stop() {
  http::Options options;
  options.shutdown_grace = 200ms;
  return options;
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : served_(runtime_, echo_router(seen_), quick_stop()) {}

  std::string base() const {
    return "http://127.0.0.1:" + std::to_string(served_.endpoint().port());
  }

  // The client works on pool_ while the server is given runtime_, so the two sides do not share an
  // executor.
  Client client(Options options = {}) { return Client(pool_.get_executor(), std::move(options)); }

  // Blocks the calling thread until the coroutine ends and lets its exception through, which
  // failure() relies on.
  Response send(const Client& c, Request request) {
    return runtime_.block_on(c.send(std::move(request)));
  }

  // The error's text when the request fails; a test failure when it succeeds.
  std::string failure(const Client& c, Request request) {
    try {
      // An unexpected answer is recorded as a non-fatal failure and yields an empty text, so the
      // caller's check of the text fails as well instead of passing by chance. Exceptions other
      // than error::Error are not caught and fail the test by themselves.
      const Response r = send(c, std::move(request));
      ADD_FAILURE() << "answered " << r.status;
      return {};
    } catch (const error::Error& e) {
      return e.what();
    }
  }

  // The order of these members matters: they are built from top to bottom and destroyed from
  // bottom to top. served_ uses runtime_ and its handlers refer to seen_, so it has to come after
  // both and go first.
  asio::thread_pool pool_{2};
  TestRuntime runtime_;
  Seen seen_;
  ServedRouter served_;
};

TEST_F(HttpClientTest, GetSendsOnlyTheUserAgentAndReturnsStatusHeadersAndBody) {
  const Response r = send(client(), get(base() + "/hello?a=1"));
  EXPECT_EQ(r.status, 200u);
  // The body ends in the echo's separator, with nothing after it: the server saw no request body.
  EXPECT_EQ(r.body, "GET /hello?a=1 ");
  // Sent as "X-Echo" and asked for in lower case: header names are looked up without regard to
  // letter case.
  EXPECT_EQ(r.header("x-echo"), "yes");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.body_error);
  const http::Request seen = seen_.last();
  EXPECT_EQ(seen.header("user-agent"), "Hollimar/0.1.4");
  EXPECT_FALSE(seen.header("content-type"));
  EXPECT_FALSE(seen.header("expect"));
  EXPECT_FALSE(seen.header("authorization"));
}

// One request and what the server should record of it. A body of nullopt and an empty one are
// different inputs, but both should arrive as "".
struct MethodCase {
  const char* method;
  std::optional<std::string> body;
  std::optional<std::string> content_type;
  std::string seen_body;
};

// The fixture is built anew for each row, so seen_ starts empty and last() can only be that row's
// request.
class HttpClientMethodTest : public HttpClientTest,
                             public ::testing::WithParamInterface<MethodCase> {};

TEST_P(HttpClientMethodTest, MethodBodyAndContentTypeArriveAsGiven) {
  const MethodCase& c = GetParam();
  Request request = get(base() + "/echo");
  request.method = c.method;
  request.body = c.body;
  // The header is added only when the row names one, so that a content type seen in the other rows
  // could only have come from the client itself.
  if (c.content_type) request.headers.emplace_back("Content-Type", *c.content_type);
  const Response r = send(client(), request);
  EXPECT_EQ(r.status, 200u);
  const http::Request seen = seen_.last();
  EXPECT_EQ(seen.method, c.method);
  EXPECT_EQ(seen.body, c.seen_body);
  // Never the library's "Expect: 100-continue" nor its default form type.
  EXPECT_FALSE(seen.header("expect"));
  if (c.content_type) {
    EXPECT_EQ(seen.header("content-type"), *c.content_type);
  } else {
    EXPECT_FALSE(seen.header("content-type"));
  }
}

const std::string LARGE(5000, 'x');  // above the size at which the library would ask first

// The rows without a content type include the ones where a library might add its own: a POST with
// 5000 bytes and a POST with an empty body. The GET rows show that a body is sent with that method
// too when one is given.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientMethodTest,
    ::testing::Values(MethodCase{"POST", "{\"a\":1}", "application/json", "{\"a\":1}"},
                      MethodCase{"POST", LARGE, std::nullopt, LARGE},
                      MethodCase{"POST", "", std::nullopt, ""},
                      MethodCase{"PUT", "data", "text/plain", "data"},
                      MethodCase{"DELETE", std::nullopt, std::nullopt, ""},
                      MethodCase{"GET", "with body", "application/json", "with body"},
                      MethodCase{"GET", "", std::nullopt, ""}));

// A 404 comes back by the normal return with its body, so callers have to look at the status
// themselves.
TEST_F(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
  const Response r = send(client(), get(base() + "/missing"));
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, "GET /missing ");
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedUnlessAllowed) {
  // With default options the 307 itself is the answer, and the count of 1 shows that /target was
  // never asked for.
  const Response plain = send(client(), get(base() + "/redirect"));
  EXPECT_EQ(plain.status, 307u);
  EXPECT_EQ(plain.header("location"), "/target");
  EXPECT_EQ(seen_.count(), 1u);

  const Response followed =
      send(client(with([](Options& o) { o.max_redirects = 3; })), get(base() + "/redirect"));
  EXPECT_EQ(followed.status, 200u);
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(followed.header("location"), std::nullopt);  // the final answer's headers only
  EXPECT_EQ(seen_.last().path, "/target");
}

// A redirect's status and the method sent, with the method and body that should reach the second
// address.
struct RedirectCase {
  unsigned status;
  const char* method;
  const char* seen_method;  // at the address redirected to
  const char* seen_body;
};

class HttpClientRedirectTest : public HttpClientTest,
                               public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(HttpClientRedirectTest, FollowedRedirectKeepsOrDropsTheMethodAndBodyAsBrowsersDo) {
  const RedirectCase& c = GetParam();
  Request request = get(base() + "/moved?status=" + std::to_string(c.status));
  request.method = c.method;
  request.body = "payload";
  const Response r = send(client(with([](Options& o) { o.max_redirects = 2; })), request);
  EXPECT_EQ(r.status, 200u);
  // The Response names the address that answered last, not the one asked for, so a caller can tell
  // where a redirect led.
  EXPECT_EQ(r.url, base() + "/after?x=1");  // a relative Location, taken against the address
  // One request for /moved and one for /after. This is an ASSERT because the checks below would
  // otherwise read the wrong request.
  ASSERT_EQ(seen_.count(), 2u);
  const http::Request seen = seen_.last();
  EXPECT_EQ(seen.path, "/after");
  EXPECT_EQ(seen.method, c.seen_method);
  EXPECT_EQ(seen.body, c.seen_body);
}

// After 301, 302 and 303 a POST becomes a GET and its "payload" is dropped; 307 and 308 repeat the
// method and the body unchanged.
INSTANTIATE_TEST_SUITE_P(Table, HttpClientRedirectTest,
                         ::testing::Values(RedirectCase{301, "POST", "GET", ""},
                                           RedirectCase{302, "POST", "GET", ""},
                                           RedirectCase{303, "POST", "GET", ""},
                                           RedirectCase{307, "POST", "POST", "payload"},
                                           RedirectCase{308, "PUT", "PUT", "payload"}));

// The redirect past the limit comes back as an answer without its body; a download fails.
TEST_F(HttpClientTest, RedirectsEndAtTheLimit) {
  const Client c = client(with([](Options& o) { o.max_redirects = 3; }));
  const Response r = send(c, get(base() + "/loop"));
  EXPECT_EQ(r.status, 302u);
  ASSERT_TRUE(r.body_error);
  // The first letter is left out so that the text matches whether or not it begins with a capital.
  EXPECT_THAT(*r.body_error, HasSubstr("edirect"));
  EXPECT_EQ(seen_.count(), 4u);  // the request and three redirects followed

  Sink sink = [](std::string_view) { return true; };
  Request loop = get(base() + "/loop");
  EXPECT_THROW(runtime_.block_on(c.download(std::move(loop), std::move(sink))), error::Error);
  // The 4 requests from before and 4 more: the download follows the same three redirects before it
  // throws.
  EXPECT_EQ(seen_.count(), 8u);
}

TEST_F(HttpClientTest, BodyAboveTheLimitIsNotRead) {
  const Client capped = client(with([](Options& o) { o.body_limit = 1000; }));
  // The limit is inclusive: 1000 bytes under a limit of 1000 are read whole, and one byte more is
  // refused.
  const Response at_limit = send(capped, get(base() + "/big?n=1000"));
  EXPECT_EQ(at_limit.body.size(), 1000u);
  EXPECT_FALSE(at_limit.body_error);

  const Response over = send(capped, get(base() + "/big?n=1001"));
  EXPECT_EQ(over.status, 200u);
  // A body that is too long is dropped altogether, not cut to the first 1000 bytes. The status
  // stays, and body_error tells this case from an answer that really was empty.
  EXPECT_EQ(over.body, "");
  ASSERT_TRUE(over.body_error);
  EXPECT_THAT(*over.body_error, HasSubstr("longer than 1000 bytes"));
}

TEST_F(HttpClientTest, DownloadStreamsTheBodyToItsSinkWithoutTheCap) {
  std::string collected;
  const Client capped = client(with([](Options& o) { o.body_limit = 10; }));
  // The sink's return value says whether to go on. It refers to a local string, which is fine here
  // because block_on returns only once the download has ended.
  Sink collect = [&](std::string_view piece) {
    collected += piece;
    return true;
  };
  Request big = get(base() + "/big?n=300000");
  const Response r = runtime_.block_on(capped.download(std::move(big), std::move(collect)));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(collected, std::string(300000, 'b'));

  // Progress hears of the pieces, never more than the announced length.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
  Progress note = [&](std::uint64_t received, std::uint64_t total) {
    told.emplace_back(received, total);
  };
  // The earlier request was moved into the first download, so it has to be built again before it
  // is used.
  big = get(base() + "/big?n=300000");
  collected.clear();
  Sink again = [&](std::string_view piece) {
    collected += piece;
    return true;
  };
  EXPECT_EQ(
      runtime_.block_on(capped.download(std::move(big), std::move(again), std::move(note))).status,
      200u);
  EXPECT_EQ(collected.size(), 300000u);
  ASSERT_FALSE(told.empty());
  // The received number is a running total, so it may repeat but must not fall, and the total is
  // already the full 300000 in the first call.
  for (std::size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].second, 300000u);
    EXPECT_LE(told[i].first, 300000u);
    if (i > 0) {
      EXPECT_GE(told[i].first, told[i - 1].first);
    }
  }
  EXPECT_GT(told.back().first, 0u);

  // A sink that returns false ends the download with an error rather than with a shortened
  // success.
  Sink refuse = [](std::string_view) { return false; };
  big = get(base() + "/big?n=300000");
  EXPECT_THROW(runtime_.block_on(capped.download(std::move(big), std::move(refuse))), error::Error);
}

TEST_F(HttpClientTest, DownloadHandsOnlyASuccessBodyToItsSinkAndNamesTheFinalAddress) {
  const Client c = client(with([](Options& o) { o.max_redirects = 3; }));
  std::vector<std::string> pieces;
  // Both downloads append to the same pieces, so the check after the 404 has to find them empty
  // for the later checks to speak of the redirected download alone.
  const Sink sink = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  };
  Request missing_get = get(base() + "/missing");
  const Response missing = runtime_.block_on(c.download(std::move(missing_get), sink));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.url, base() + "/missing");
  // The 404 did have a body, "GET /missing ", yet the sink got nothing at all, not even the empty
  // piece that marks a success.
  EXPECT_TRUE(pieces.empty());

  Request redirect_get = get(base() + "/redirect");
  const Response moved = runtime_.block_on(c.download(std::move(redirect_get), sink));
  EXPECT_EQ(moved.status, 200u);
  EXPECT_EQ(moved.url, base() + "/target");
  // The empty piece first: a success head is in.
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front(), "");
  // How the body is split into pieces is not fixed, so only the joined text is compared.
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "arrived");
}

// Answers written byte for byte by the stand-in, whole and cut short: a cut one is never taken
// as a whole body, neither collected nor streamed.
struct CutCase {
  const char* name;
  bool chunked;
  // How many bytes of the body are sent before the connection closes; nullopt sends the whole
  // answer.
  std::optional<std::size_t> send_only;
};

class HttpClientCutTest : public HttpClientTest {
 protected:
  // Reads the same answer twice, once collected and once streamed, because the two report a cut
  // differently: send() returns the status with an empty body and a body_error, while download()
  // throws, since its sink may already hold part of the body.
  void expect_read_as_sent(const CutCase& row) {
    SCOPED_TRACE(row.name);
    // 4 + 2996 makes 3000 bytes, which is three chunks of 1000. The distinct start lets the prefix
    // check below notice a piece that was lost at the front.
    const std::string body = "head" + std::string(2996, 'c');
    testsupport::HttpStub stub([&](const testsupport::StubRequest&) {
      testsupport::StubAnswer a = testsupport::StubAnswer::of(body);
      a.chunked = row.chunked;
      a.chunk_size = 1000;
      a.send_only = row.send_only;
      return a;
    });
    const bool whole = !row.send_only;

    const Response r = send(client(), get(stub.url("/file")));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, whole ? body : "");
    EXPECT_EQ(r.body_error.has_value(), !whole) << r.body_error.value_or("");

    std::string streamed;
    Sink sink = [&](std::string_view piece) {
      streamed += piece;
      return true;
    };
    Request request = get(stub.url("/file"));
    if (whole) {
      EXPECT_EQ(runtime_.block_on(client().download(std::move(request), std::move(sink))).status,
                200u);
      EXPECT_EQ(streamed, body);
    } else {
      EXPECT_THROW(runtime_.block_on(client().download(std::move(request), std::move(sink))),
                   BodyFailed);
      // How much reached the sink before the cut is left open. It may be nothing, but it must be
      // no more than was sent and an exact beginning of the body.
      EXPECT_LE(streamed.size(), *row.send_only);
      EXPECT_EQ(streamed, body.substr(0, streamed.size()));
    }
  }
};

TEST_F(HttpClientCutTest, AnAnswerShortOfItsAnnouncedLengthFails) {
  // In the third row 1200 of the 3000 announced bytes arrive, in the fourth none do. The first two
  // rows make sure that the same reading accepts whole answers.
  for (const CutCase& row : {CutCase{"whole, with its length", false, std::nullopt},
                             CutCase{"whole, in chunks", true, std::nullopt},
                             CutCase{"a longer length announced, then closed", false, 1200},
                             CutCase{"only the head, then closed", false, 0}}) {
    expect_read_as_sent(row);
  }
}

TEST_F(HttpClientCutTest, AChunkedAnswerClosedBeforeItsLastChunkFails) {
  if (testsupport::os::under_wine()) {
    GTEST_SKIP() << "wine's WinHTTP ends a chunked body at the connection's close as if it were "
                    "whole (Windows' own fails the read, and the client fails with it)";
  }
  // 1200 bytes end 200 bytes into the second chunk. With 3000 all the data arrives and only the
  // closing zero-length chunk is absent, which is the sole sign that a chunked body is complete.
  for (const CutCase& row : {CutCase{"closed inside a chunk", true, 1200},
                             CutCase{"every chunk but the last, then closed", true, 3000}}) {
    expect_read_as_sent(row);
  }
}

// An answer that has no body by its kind is whole without one, whatever length it names.
TEST_F(HttpClientTest, AnswersWithoutABodyAreWholeWhateverLengthTheyAnnounce) {
  struct Row {
    const char* method;
    unsigned status;
  };
  for (const Row row : {Row{"HEAD", 200}, Row{"GET", 204}, Row{"GET", 304}}) {
    SCOPED_TRACE(std::string(row.method) + " " + std::to_string(row.status));
    testsupport::HttpStub stub([&](const testsupport::StubRequest&) {
      testsupport::StubAnswer a = testsupport::StubAnswer::of("announced", row.status);
      // The head goes out but none of the 9 bytes of "announced" follow. For a GET answered with
      // 200 that would be a cut body; HEAD, 204 and 304 have none by definition.
      a.send_only = 0;
      return a;
    });
    Request request = get(stub.url("/none"));
    request.method = row.method;
    const Response r = send(client(), request);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, "");
    // The streamed part is evaluated only when the expectation fails, and then there is an error
    // to dereference.
    EXPECT_FALSE(r.body_error) << *r.body_error;
  }
}

TEST_F(HttpClientTest, HttpsOnlyRefusesPlainAddresses) {
  const Client c = client(with([](Options& o) { o.https_only = true; }));
  // /target would answer 200 if the option were ignored, and failure() would report that as a test
  // failure.
  EXPECT_THAT(failure(c, get(base() + "/target")), HasSubstr("http"));
}

TEST_F(HttpClientTest, NoAnswerFails) {
  const auto port = testsupport::dead_port();
  // Matches "Connect" as well as "connect".
  EXPECT_THAT(failure(client(), get("http://127.0.0.1:" + std::to_string(port) + "/")),
              HasSubstr("onnect"));
}

TEST_F(HttpClientTest, AddressesThatAreNoHttpUrlFailBeforeAnyRequest) {
  for (const char* url : {"not a url", "ftp://127.0.0.1/x", "file:///etc/passwd", ""}) {
    EXPECT_FALSE(failure(client(), get(url)).empty()) << url;
  }
  EXPECT_EQ(seen_.count(), 0u);
}

TEST_F(HttpClientTest, HeaderTextThatWouldForgeAnotherHeaderIsRefused) {
  Request forged = get(base() + "/x");
  // Written out as it stands, the line break would end X-A after "1" and make X-B a header of its
  // own. The request must fail before anything is sent, hence the count of 0.
  forged.headers = {{"X-A", "1\r\nX-B: 2"}};
  EXPECT_THAT(failure(client(), forged), HasSubstr("cannot be sent"));
  EXPECT_EQ(seen_.count(), 0u);
}

TEST_F(HttpClientTest, RequestTimeOutEndsAWaitForASlowAnswer) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(
      failure(client(with([](Options& o) { o.request_timeout = 300ms; })), get(base() + "/slow")),
      HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the handler answers after 5 s
}

TEST_F(HttpClientTest, LowSpeedLimitEndsAStalledTransfer) {
  const Client c = client(with([](Options& o) {
    // /slow sends nothing during its wait, so even a limit of 1 is missed for the full second. The
    // text of the error is not checked, only that there is one.
    o.low_speed_limit = 1;
    o.low_speed_time = 1s;
  }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(failure(c, get(base() + "/slow")).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // the handler answers after 5 s
}

TEST_F(HttpClientTest, StopEndsATransferInProgressAndEveryLaterOne) {
  async::StopSource stop(runtime_.context().get_executor());
  const Client c(pool_.get_executor(), Options{}, stop.token());
  // Waits until the server has recorded the request, so the stop falls into a transfer under way
  // and not before its start.
  std::thread stopper([&] {
    while (seen_.count() == 0) std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(failure(c, get(base() + "/slow")), HasSubstr("stopped"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The thread refers to stop and seen_, and a std::thread that is still joinable when destroyed
  // ends the program, so it is joined before the scope closes.
  stopper.join();
  // A copy shares the stop; nothing more is sent.
  const Client copy = c;
  EXPECT_THAT(failure(copy, get(base() + "/x")), HasSubstr("stopped"));
  // Still the /slow request alone: the copy refused /x without contacting the server.
  EXPECT_EQ(seen_.count(), 1u);
}

TEST_F(HttpClientTest, AClientStoppedByASourceOfItsOwnLeavesTheOthersRunning) {
  const Client unstopped = client();
  // Declared outside the block so that the client can outlive the stop source it is bound to.
  std::optional<Client> bound;
  {
    async::StopSource gone(runtime_.context().get_executor());
    bound.emplace(unstopped.stopped_by(gone.token()));
    EXPECT_EQ(send(*bound, get(base() + "/a")).status, 200u);
  }
  // Its source went away, which stops it as a request would; the client it came from and its
  // options are untouched.
  EXPECT_THAT(failure(*bound, get(base() + "/b")), HasSubstr("stopped"));
  EXPECT_EQ(bound->options().body_limit, unstopped.options().body_limit);
  EXPECT_EQ(send(unstopped, get(base() + "/c")).status, 200u);
  // /a and /c arrived; /b was refused before it was sent.
  EXPECT_EQ(seen_.count(), 2u);
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentIsNotAskedForThisPc) {
  // The proxy named here does not exist: a request sent to it would fail.
  testsupport::EnvGuard env{{"http_proxy", "http://192.0.2.1:9"},
                            {"HTTP_PROXY", "http://192.0.2.1:9"},
                            {"ALL_PROXY", "http://192.0.2.1:9"},
                            {"NO_PROXY", std::nullopt},
                            {"no_proxy", std::nullopt}};
  const Response r =
      send(client(with([](Options& o) { o.connect_timeout = 2000ms; })), get(base() + "/direct"));
  EXPECT_EQ(r.status, 200u);
  // The same server by name, since the rule has to hold for "localhost" as well as for the numeric
  // address.
  const std::string localhost =
      "http://localhost:" + std::to_string(served_.endpoint().port()) + "/direct";
  EXPECT_EQ(
      send(client(with([](Options& o) { o.connect_timeout = 2000ms; })), get(localhost)).status,
      200u);
}

TEST(HttpUrlTest, ParsesHttpAndHttpsAddresses) {
  struct Row {
    const char* address;
    bool secure;
    const char* host;
    unsigned port;
    const char* target;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8080/a?b=1", false, "127.0.0.1", 8080, "/a?b=1"},
      {"HTTPS://Example.com", true, "Example.com", 443, "/"},
      {"http://example.com", false, "example.com", 80, "/"},
      {"http://example.com?q", false, "example.com", 80, "/?q"},
      {"https://[::1]:9/x#frag", true, "::1", 9, "/x"},
      {"http://[::1]/", false, "::1", 80, "/"},
      {"http://h/a/../b/./c", false, "h", 80, "/a/../b/./c"},  // as written
      {"http://h:65535/", false, "h", 65535, "/"},
      {"http://h:/x", false, "h", 80, "/x"},  // an empty port is the scheme's
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const url::Parts parts = url::parse(row.address);
    EXPECT_EQ(parts.secure, row.secure);
    EXPECT_EQ(parts.host, row.host);
    EXPECT_EQ(parts.port, row.port);
    EXPECT_EQ(parts.target, row.target);
  }
}

// Ports must lie between 1 and 65535, so 0 and 65536 are both refused. Spaces and line breaks are
// refused because the target ends up in the request line, where they would separate its parts or
// end it. User names in the address are not accepted either.
TEST(HttpUrlTest, RefusesWhatIsNoHttpAddress) {
  for (const char* address :
       {"", "not a url", "ftp://h/x", "file:///etc/passwd", "http://", "http:///x", "http://h:0/",
        "http://h:65536/", "http://h:8x/", "http://[::1/", "http://[::1]x/", "http://user:pw@h/",
        "http://h/a b", "http://h/\r\nX: y", "httpx://h/", "//h/x"}) {
    EXPECT_THROW(url::parse(address), error::Error) << address;
  }
}

TEST(HttpUrlTest, ResolvesARedirectsLocation) {
  struct Row {
    const char* base;
    const char* location;
    const char* resolved;
  };
  // A relative path replaces what follows the base's last slash and drops its query: "x" against
  // /a/b?q gives /a/x. "?z" alone keeps the path and replaces the query. In the last row "://"
  // stands inside a query, which must not make the location count as absolute.
  const Row rows[] = {
      {"http://h:1/a/b?q", "https://o/x", "https://o/x"},
      {"https://h/a/b", "//o:2/x", "https://o:2/x"},
      {"http://h:1/a/b?q", "/x?y", "http://h:1/x?y"},
      {"http://h:1/a/b?q", "x", "http://h:1/a/x"},
      {"http://h:1/a/b?q", "x/y?z#f", "http://h:1/a/x/y?z"},
      {"http://h:1/a/b?q", "?z", "http://h:1/a/b?z"},
      {"http://h:1", "x", "http://h:1/x"},
      {"http://h:1?q", "x", "http://h:1/x"},
      {"http://h/a/b", "", "http://h/a/b"},
      {"http://h/a", "/p?u=http://o/", "http://h/p?u=http://o/"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(url::resolve(row.base, row.location), row.resolved)
        << row.base << " + " << row.location;
  }
}

TEST(HttpClientHostTest, LoopbackHosts) {
  for (const char* host :
       {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "127.255.255.255", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"", "localhost.example", "128.0.0.1", "127.0.0", "127.0.0.1.5",
                           "127.0.0.256", "127.0.0.x", "example.com", "::2", "10.0.0.1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

// https against a local TLS stand-in in front of the test server.
class HttpClientTlsTest : public HttpClientTest {
 protected:
  std::string https(unsigned short port, std::string_view host = "localhost") const {
    return "https://" + std::string(host) + ":" + std::to_string(port) + "/secure";
  }
};

TEST_F(HttpClientTlsTest, VerifiedAgainstTheExtraTrustAnchor) {
  SKIP_WITHOUT_TLS_STAND_IN();
#ifndef _WIN32
  // The certificate covers both the name and the numeric address, so the two requests below check
  // host matching for each kind.
  const auto cert = testsupport::make_test_certificate({"localhost"}, {"127.0.0.1"});
  testsupport::TlsStandIn tls(cert, served_.endpoint());
  const Client trusting = client(with([&](Options& o) { o.extra_trust_pem = cert.cert_pem; }));
  const Response r = send(trusting, get(https(tls.port())));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "GET /secure ");
  EXPECT_EQ(send(trusting, get(https(tls.port(), "127.0.0.1"))).status, 200u);
#endif
}

TEST_F(HttpClientTlsTest, UnknownIssuerIsRefused) {
  SKIP_WITHOUT_TLS_STAND_IN();
#ifndef _WIN32
  const auto cert = testsupport::make_test_certificate({"localhost"}, {"127.0.0.1"});
  testsupport::TlsStandIn tls(cert, served_.endpoint());
  EXPECT_FALSE(failure(client(), get(https(tls.port()))).empty());
  // The client gives up during the handshake, so none is completed and no request reaches the
  // router behind it.
  EXPECT_EQ(tls.handshakes(), 0);
  EXPECT_EQ(seen_.count(), 0u);
#endif
}

TEST_F(HttpClientTlsTest, CertificateForAnotherNameIsRefused) {
  SKIP_WITHOUT_TLS_STAND_IN();
#ifndef _WIN32
  // This certificate is trusted below, which leaves the wrong host name as the reason for the
  // refusal.
  const auto cert = testsupport::make_test_certificate({"other.example"});
  testsupport::TlsStandIn tls(cert, served_.endpoint());
  const Client trusting = client(with([&](Options& o) { o.extra_trust_pem = cert.cert_pem; }));
  EXPECT_FALSE(failure(trusting, get(https(tls.port()))).empty());
  EXPECT_EQ(seen_.count(), 0u);
#endif
}

}  // namespace
}  // namespace hollimar::http_client
