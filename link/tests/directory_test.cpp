/*
 * Checks the stable directory's client in two ways. The table tests call the address, status and
 * query helpers directly. The fixture tests script an answer on a fake server, run one client call
 * to its end on the test thread, then compare the recorded request and either the decoded result
 * or the DirectoryError. The kinds of error are told apart by where a call stopped: a status
 * outside success is Api, a body that doesn't decode is Unexpected, and a failed connection or
 * read is Unreachable.
 */
#include "link/directory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.hpp"
#include "tests/support/fake_directory.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/runtime.hpp"

namespace hollimar::directory {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeDirectory;
using testsupport::Scripted;

// Registration and login are both answered with this text, so both decode into the same Session. A
// later test appends " x" to it to get an answer that starts well but is no longer one JSON
// document.
const std::string SESSION =
    R"({"token":"tok-1","user":{"id":4,"username":"anna","email":"a@b.c","status":"approved"}})";

// Outer blanks and trailing slashes go, a missing scheme becomes https even for a loopback
// address, and an API suffix is cut. The suffix "/api/v1" is removed once and then "/api" once:
// "/api/api/v1" shrinks to "/api" and then to nothing, while "/api/v1/api/v1" keeps its first
// "/api/v1" because what is left doesn't end in "/api". The suffix match is case-sensitive, the
// scheme match is not, and the typed case is kept.
TEST(DirectoryAddressTest, Normalises) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"  127.0.0.1:8000/  ", "https://127.0.0.1:8000"},
      {"https://dir.example/api/v1/", "https://dir.example"},
      {"https://dir.example/api", "https://dir.example"},
      {"https://dir.example/api/api/v1", "https://dir.example"},
      {"https://dir.example/api/v1/api/v1", "https://dir.example/api/v1"},
      {"https://dir.example/API/V1", "https://dir.example/API/V1"},
      {"HTTPS://dir.example/prefix//", "HTTPS://dir.example/prefix"},
      {"HTTP://127.0.0.1:8000", "HTTP://127.0.0.1:8000"},
      {"http://localhost:8000/api/v1", "http://localhost:8000"},
      {"http://127.9.8.7", "http://127.9.8.7"},
      {"http://[::1]:8000", "http://[::1]:8000"},
  };
  for (const auto& [typed, base] : rows) {
    const auto normal = normalize_base_url(typed);
    // Has to be an ASSERT, as the next check dereferences the result. The streamed error() is
    // evaluated only when the assertion fails, which is when there is an error to read.
    ASSERT_TRUE(normal) << typed << ": " << normal.error();
    EXPECT_EQ(*normal, base) << typed;
  }
}

TEST(DirectoryAddressTest, Refuses) {
  const std::string web = web_address_sentence();
  // Pins the full wording once; the rows below then compare with the same variable.
  EXPECT_EQ(web, "That doesn't look like a web address. It should look like https://hollimar.net");
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", std::string(EMPTY_ADDRESS)},
      {"   ", std::string(EMPTY_ADDRESS)},
      {"///", std::string(EMPTY_ADDRESS)},
      {"ftp://dir.example", web},
      {"https://dir example", web},
      {"https://dir.example/?x", web},
      {"https://dir.example/#x", web},
      {"http://dir.example", std::string(PLAIN_HTTP_REFUSED)},
      {"http://10.0.0.2:8000", std::string(PLAIN_HTTP_REFUSED)},
      {"http://127.0.0.1.example", std::string(PLAIN_HTTP_REFUSED)},
      {"http://localhost@evil.example", std::string(PLAIN_HTTP_REFUSED)},
  };
  for (const auto& [typed, sentence] : rows) {
    const auto normal = normalize_base_url(typed);
    ASSERT_FALSE(normal) << typed << " gave " << *normal;
    EXPECT_EQ(normal.error(), sentence) << typed;
  }
}

// Four statuses have a sentence of their own and the 5xx ones share one. The rest name their
// number, including those outside the 4xx range such as 150 and 300, so no status is left without
// a text.
TEST(DirectoryAddressTest, StatusMessages) {
  const std::vector<std::pair<std::uint16_t, std::string>> rows = {
      {401, "Please sign in to the stable directory again."},
      {403, "The stable directory didn't allow that."},
      {404, "That stable isn't in the directory any more."},
      {429, "That was a lot of tries at once. Wait a minute and try again."},
      {300, "The stable directory couldn't do that (error 300)."},
      {499, "The stable directory couldn't do that (error 499)."},
      {150, "The stable directory couldn't do that (error 150)."},
      {500, "The stable directory is having trouble right now. Please try again later."},
      {503, "The stable directory is having trouble right now. Please try again later."},
  };
  for (const auto& [status, text] : rows) EXPECT_EQ(status_message(status), text) << status;
}

// Pairs come in the fixed order q, online, language, page, and a blank text or a false flag leaves
// its pair out. The language is trimmed and upper-cased in ASCII only: " nl " becomes NL, but "é"
// stays the bytes C3 A9. Page 0 is sent as it is, so only an absent page is dropped. Spaces are
// written as "+", the form encoding, not as %20.
TEST(DirectoryAddressTest, ListQuery) {
  struct Row {
    ServerListQuery query;
    std::string encoded;
  };
  const std::vector<Row> rows = {
      {{"   ", true, " nl ", 2}, "online=1&language=NL&page=2"},
      {{"oak farm", true, " nl ", 2}, "q=oak+farm&online=1&language=NL&page=2"},
      {{std::nullopt, false, std::nullopt, 1}, "page=1"},
      {{"a&b=ü", false, "é", std::nullopt}, "q=a%26b%3D%C3%BC&language=%C3%A9"},
      {{std::nullopt, false, "  ", 0}, "page=0"},
  };
  for (const auto& row : rows) EXPECT_EQ(form_encode(query_pairs(row.query)), row.encoded);
}

// Members are destroyed in reverse order: the pool goes first and joins its threads, so no client
// work is still running when the runtime and the fake server go away.
class DirectoryClientTest : public ::testing::Test {
 protected:
  // An empty base stands for the fake directory; the tests for broken connections pass their own.
  // Without a token the client stays anonymous. The client is moved into with_token, which gives
  // back the one to use.
  DirectoryClient client(std::optional<std::string> token = std::nullopt, std::string base = "") {
    auto c = DirectoryClient::create(base.empty() ? fake_.base_url() : base, pool_.get_executor());
    if (token) return std::move(c).with_token(*token);
    return c;
  }

  // Blocks until the call is done. The tests pass the awaitable of a temporary client straight in,
  // and that client lives until the end of the full expression, thus past the whole call. Keeping
  // the awaitable in a variable and running it in a later statement would outlast the client.
  template <typename T>
  T run(boost::asio::awaitable<T> call) {
    return runtime_.block_on(std::move(call));
  }

  // The DirectoryError that the call ends with.
  template <typename T>
  DirectoryError failure(boost::asio::awaitable<T> call) {
    // Only a DirectoryError is caught. Another exception type passes through and fails the test
    // under its own message.
    try {
      (void)runtime_.block_on(std::move(call));
    } catch (const DirectoryError& e) {
      return e;
    }
    // FAIL() would return without a value, which doesn't compile in a function with a result. This
    // records the failure and goes on, so a placeholder error has to be returned below.
    ADD_FAILURE() << "the call did not fail with a DirectoryError";
    return DirectoryError::unexpected("none");
  }

  FakeDirectory fake_{"/dir"};
  testsupport::TestRuntime runtime_;
  boost::asio::thread_pool pool_{2};
};

// Registration trims the email and the user name; login sends email and password exactly as given,
// blanks included, since a blank can be part of a password.
TEST_F(DirectoryClientTest, RegisterAndLoginSendTheirBodies) {
  fake_.answer("POST", "/api/v1/auth/register", {200, SESSION});
  fake_.answer("POST", "/api/v1/auth/token", {200, SESSION});
  const Session s = run(client().register_account("  a@b.c\t", " anna ", "Hollimar on pc"));
  EXPECT_EQ(s.token, "tok-1");
  EXPECT_EQ(s.user.username, "anna");
  (void)run(client().login(" a@b.c ", " pw ", "dev"));

  const auto reg = fake_.requests_to("POST", "/api/v1/auth/register").at(0);
  // Compared as text, so the order of the keys is fixed along with their values.
  EXPECT_EQ(reg.body, R"({"email":"a@b.c","username":"anna","device_name":"Hollimar on pc"})");
  EXPECT_EQ(reg.header("Content-Type"), "application/json");
  EXPECT_EQ(reg.header("Accept"), "application/json");
  EXPECT_EQ(reg.header("User-Agent"), "Hollimar/0.1.4");
  // Neither call has a token yet, and then the header is left out altogether instead of being sent
  // empty.
  EXPECT_EQ(reg.header("Authorization"), std::nullopt);
  const auto login = fake_.requests_to("POST", "/api/v1/auth/token").at(0);
  EXPECT_EQ(login.body, R"({"email":" a@b.c ","password":" pw ","device_name":"dev"})");
}

// Runs the four member calls with the same token, so that one loop at the end can check the
// headers of everything recorded.
TEST_F(DirectoryClientTest, MemberCallsCarryTheToken) {
  fake_.answer("GET", "/api/v1/my/servers",
               {200, R"({"data":[{"id":7,"name":"Oak","visibility":"unlisted"}]})"});
  fake_.answer("GET", "/api/v1/servers",
               {200, R"({"data":[],"meta":{"current_page":2,"last_page":3,"total":40}})"});
  fake_.answer("POST", "/api/v1/my/servers/7/heartbeat", {200, R"({"online":true})"});
  fake_.answer("POST", "/api/v1/my/servers/7/offline", {204, ""});

  const auto mine = run(client("T1").my_servers());
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].visibility, Visibility::Unlisted);
  ServerListQuery query{"oak farm", true, " nl ", 2};
  const ServerPage page = run(client("T1").list_servers(std::move(query)));
  EXPECT_EQ(page.meta.total, 40u);
  // Player names go out untouched: " C " keeps its blanks in the body expected below, unlike the
  // language of the list query above.
  HeartbeatRequest beat{"127.0.0.1:5/CODE", 2, {"A B", " C "}, "0.1.4"};
  const HeartbeatAck ack = run(client("T1").heartbeat(7, std::move(beat)));
  EXPECT_TRUE(ack.online);
  run(client("T1").offline(7));

  for (const auto& r : fake_.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer T1") << r.path;
    EXPECT_EQ(r.header("Accept"), "application/json") << r.path;
  }
  EXPECT_EQ(fake_.requests_to("GET", "/api/v1/servers").at(0).query,
            "q=oak+farm&online=1&language=NL&page=2");
  EXPECT_EQ(fake_.requests_to("POST", "/api/v1/my/servers/7/heartbeat").at(0).body,
            R"({"invite_code":"127.0.0.1:5/CODE","players_online":2,"players":["A B"," C "],)"
            R"("hollimar_version":"0.1.4"})");
}

// The message comes from the body if it holds a usable one, trimmed and without control
// characters; otherwise the status picks the sentence. A blank message, a body that isn't JSON and
// an empty body all lead to that fallback.
TEST_F(DirectoryClientTest, ErrorStatusesBecomeApiErrors) {
  struct Row {
    unsigned status;
    std::string body;
    std::string message;
    std::optional<AccountStatus> account;
    // Counts fields, not messages: the 422 row has three messages under two fields and expects 2.
    std::size_t error_fields;
  };
  // Two rows are easily misread. A repeated "message" key makes the body unusable, so neither "a"
  // nor "b" is shown. In the 400 row the escape, the bell and the C1 character U+009B (bytes C2
  // 9B) are dropped, while the printable "[31m" after the escape stays.
  const std::vector<Row> rows = {
      {401, R"({"message":"   "})", "Please sign in to the stable directory again.", {}, 0},
      {401, R"({"message":"  Token expired. "})", "Token expired.", {}, 0},
      {403, R"({"status":"banned"})", "The stable directory didn't allow that.",
       AccountStatus::Banned, 0},
      {502,
       "<html>Bad gateway</html>",
       "The stable directory is having trouble right now. Please try again later.",
       {},
       0},
      {422,
       R"({"message":"Check the form.","errors":{"username":["taken"],"email":["bad","x"]}})",
       "Check the form.",
       {},
       2},
      {300, "", "The stable directory couldn't do that (error 300).", {}, 0},
      {404,
       R"({"message":"a","message":"b"})",
       "That stable isn't in the directory any more.",
       {},
       0},
      {400, "{\"message\":\"Bad\\u001b[31m red\\u0007\xC2\x9B\"}", "Bad[31m red", {}, 0},
  };
  for (const auto& row : rows) {
    fake_.answer("GET", "/api/v1/my/servers", {row.status, row.body});
    const DirectoryError e = failure(client("T").my_servers());
    EXPECT_EQ(e.kind(), DirectoryError::Kind::Api) << row.status;
    EXPECT_EQ(e.status(), row.status);
    EXPECT_EQ(e.message(), row.message);
    EXPECT_EQ(std::string(e.what()), row.message);
    EXPECT_EQ(e.account(), row.account);
    EXPECT_EQ(e.errors().size(), row.error_fields);
  }
  fake_.answer("GET", "/api/v1/my/servers",
               {422, R"({"errors":{"username":["taken"],"email":["bad"]},"status":"banned"})"});
  // This body has field errors and an account status but no message, so the fallback sentence
  // appears together with both details.
  const DirectoryError e = failure(client("T").my_servers());
  // The fields are sorted by name: email comes first although the body lists username first. That
  // keeps the debug text below stable.
  EXPECT_EQ(e.errors().begin()->first, "email");
  EXPECT_EQ(e.debug(),
            "Api { status: 422, message: \"The stable directory couldn't do that (error 422).\", "
            "errors: {\"email\": [\"bad\"], \"username\": [\"taken\"]}, account: Some(Banned) }");
}

// The same empty 204 is an error or a success depending on the call: login needs a Session from
// the body, offline needs nothing.
TEST_F(DirectoryClientTest, AnswersThatDoNotDecodeAreUnexpected) {
  fake_.answer("POST", "/api/v1/auth/token", {204, ""});
  fake_.answer("POST", "/api/v1/my/servers/3/offline", {204, ""});
  const DirectoryError e = failure(client().login("a", "b", "c"));
  EXPECT_EQ(e.kind(), DirectoryError::Kind::Unexpected);
  EXPECT_STREQ(e.what(), "The stable directory sent an answer Hollimar doesn't understand.");
  EXPECT_THAT(e.debug(), HasSubstr("Unexpected("));
  run(client("T").offline(3));  // 204 without a body is success here

  // The body must be one JSON document and nothing more; a valid session followed by " x" is
  // refused.
  fake_.answer("POST", "/api/v1/auth/token", {200, SESSION + " x"});
  EXPECT_EQ(failure(client().login("a", "b", "c")).kind(), DirectoryError::Kind::Unexpected);
}

// A 307 asks for the same method and body at the new place, so following it would hand the
// password to another server. The redirect is reported as an Api error with its own status
// instead.
TEST_F(DirectoryClientTest, RedirectsAreNotFollowed) {
  FakeDirectory elsewhere;
  Scripted moved{307, ""};
  moved.headers.emplace_back("Location", elsewhere.base_url() + "/api/v1/auth/token");
  fake_.answer("POST", "/api/v1/auth/token", moved);
  const DirectoryError e = failure(client().login("a@b", "secret", "dev"));
  EXPECT_EQ(e.kind(), DirectoryError::Kind::Api);
  EXPECT_EQ(e.status(), 307);
  EXPECT_EQ(e.message(), "The stable directory couldn't do that (error 307).");
  // The second server is a working one that records what it gets, so an empty list shows that
  // nothing was sent there.
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A body of 5 MiB is over what the client reads. Blanks alone are not JSON either, so had they
// been read to the end the kind would be Unexpected; Unreachable shows that the read itself was
// given up. With status 500 the outcome is already known, and its usual sentence is kept although
// the body can't be read.
TEST_F(DirectoryClientTest, OversizedAnswersCountAsAFailedRead) {
  fake_.answer("GET", "/api/v1/my/servers", {200, std::string(5 * 1024 * 1024, ' ')});
  const DirectoryError e = failure(client("T").my_servers());
  EXPECT_EQ(e.kind(), DirectoryError::Kind::Unreachable);
  fake_.answer("GET", "/api/v1/my/servers", {500, std::string(5 * 1024 * 1024, 'x')});
  EXPECT_EQ(failure(client("T").my_servers()).message(),
            "The stable directory is having trouble right now. Please try again later.");
}

TEST_F(DirectoryClientTest, ARefusedConnectionIsUnreachableWithItsCause) {
  const auto port = testsupport::dead_port();
  try {
    run(client("T", "http://127.0.0.1:" + std::to_string(port)).my_servers());
    FAIL() << "no error";
  } catch (const DirectoryError& e) {
    EXPECT_EQ(e.kind(), DirectoryError::Kind::Unreachable);
    // Has to be called inside the handler, where current_exception still refers to the caught
    // error. The chain lists the sentence for the user first and the cause after it; the cause's
    // wording depends on the system, so it only has to be non-empty.
    const auto chain = error::chain(std::current_exception());
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "The stable directory can't be reached right now.");
    EXPECT_FALSE(chain[1].empty());
  }
}

// What arrived is a whole document, but less than the answer announced: a broken transfer.
TEST_F(DirectoryClientTest, AnAnswerCutShortIsUnreachableWithItsCause) {
  // These are 11 bytes, and with the 100 blanks the answer announces 111. Blanks after a document
  // are valid JSON, so a client that parsed what it got would report an empty list and hide the
  // broken transfer.
  const std::string document = R"({"data":[]})";
  // The handler refers to the document, which must therefore be declared before the stub and
  // outlive it.
  testsupport::HttpStub stub([&](const testsupport::StubRequest&) {
    testsupport::StubAnswer a = testsupport::StubAnswer::of(document + std::string(100, ' '));
    a.send_only = document.size();
    return a;
  });
  try {
    run(client("T", stub.url("")).my_servers());
    FAIL() << "no error";
  } catch (const DirectoryError& e) {
    EXPECT_EQ(e.kind(), DirectoryError::Kind::Unreachable);
    const auto chain = error::chain(std::current_exception());
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], "The stable directory can't be reached right now.");
    EXPECT_FALSE(chain[1].empty());
  }
}

// The debug text holds the cause with its control characters escaped, a newline as \n, so it stays
// on one line. what() gives the fixed sentence without the cause.
TEST(DirectoryErrorTest, DebugForms) {
  EXPECT_EQ(DirectoryError::api(401, "m", {}, std::nullopt).debug(),
            "Api { status: 401, message: \"m\", errors: {}, account: None }");
  EXPECT_EQ(DirectoryError::unreachable("no route\n").debug(), "Unreachable(\"no route\\n\")");
  EXPECT_STREQ(DirectoryError::unreachable("x").what(),
               "The stable directory can't be reached right now.");
}

}  // namespace
}  // namespace hollimar::directory
