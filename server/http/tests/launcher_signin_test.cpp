/*
 * Drives the launcher's routes with signed-in, expired and malformed tokens, and checks the JSON
 * answer, the events sent on and the records in the log. A test signs in an account, posts its
 * token and, for the failure cases, moves the clock or damages the database in between. Refusals
 * by the launcher keep HTTP status 200 and carry their error in the body, so the checks compare
 * bodies rather than status codes. Tests that read the log create their LogCapture before signing
 * in.
 */
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/log_limit.hpp"
#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/http/launcher_format.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server/db/rider.hpp"
#include "tests/support/server/http/launcher_fixture.hpp"

namespace hollimar::http {
namespace {

using namespace testing;

// The token is pasted in without escaping, so callers can also use this to put raw spaces and tabs
// inside the quoted value.
std::string hash_body(std::string_view token) {
  return "{\n\t\"launcher_hash\": \"" + std::string(token) + "\"\n}";
}

// One answer covers every token that does not lead to an account: absent, unknown, of the wrong
// kind or too old. Tests compare the whole body, so a change of a single character shows.
constexpr const char* EXPIRED =
    R"({"status":0,"Error":"Your Hollimar session has expired. Please start the game from the Hollimar launcher again."})";

// The refusal tests loop over this list and derive their expected counts from its size, so a route
// added here is held to the same rules.
const char* const ROUTES[] = {"/launcher/game_data/", "/launcher/update_ticket/",
                              "/launcher/reserve_character_name/",
                              "/launcher/create_character_horse/"};

class SignInTest : public LauncherFixture {};

// The body is compared as text, which fixes the order of the keys and the form of the ids: both
// are strings, and an account without a character gets "0".
TEST_F(SignInTest, GameDataWithoutCharacter) {
  testsupport::LogCapture logs;
  const auto [account, token] = signed_in("anna");
  const Reply reply = post("/launcher/game_data/", hash_body(token));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"status":1,"LauncherHash":")" + token +
                            R"(","GameServerAddress":"10.1.2.3","UserName":"anna","UserId":")" +
                            std::to_string(account.id) + R"(","CharacterId":"0"})");

  const auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(engine::to_json(*event),
            R"({"type":"setup_contacted","username":"anna","has_character":false})");
  // A second read finding nothing proves that one request sends exactly one event.
  EXPECT_FALSE(next_event());

  const auto records = logs.find("game_data");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("user=anna has_character=false"), std::string::npos) << records[0];
}

TEST_F(SignInTest, GameDataNamesTheRiderAndEchoesTheTrimmedToken) {
  const auto [account, token] = signed_in("Bert");
  const auto id =
      db::testing::make_rider(
          db_,
          {.user_name = "Bert", .first_name = "Bert", .last_name = "Stone", .horse_type_id = 0})
          .character_id;

  // The blanks around the token are raw characters inside the JSON string. The lookup has to
  // ignore them, and the answer has to carry the trimmed token, not the text as sent.
  const Reply reply = post("/launcher/game_data/", hash_body("  " + token + "\t "));
  const auto answer = nlohmann::ordered_json::parse(reply.body);
  EXPECT_EQ(answer["LauncherHash"], token);
  EXPECT_EQ(answer["UserName"], "Bert");
  EXPECT_EQ(answer["CharacterId"], std::to_string(id));
  const auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(engine::to_json(*event),
            R"({"type":"setup_contacted","username":"Bert","has_character":true})");
}

TEST_F(SignInTest, UpdateTicketIssuesAFreshTicketEachTime) {
  testsupport::LogCapture logs;
  const auto [account, token] = signed_in("anna");
  const Reply first = post("/launcher/update_ticket/", hash_body(token));
  const Reply second = post("/launcher/update_ticket/", hash_body(token));
  const auto a = nlohmann::ordered_json::parse(first.body);
  const auto b = nlohmann::ordered_json::parse(second.body);
  // ordered_json keeps the keys as they stand in the body. Plain nlohmann::json would sort them
  // and hide a change of order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : a.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "LauncherHash", "Ticket"}));
  EXPECT_EQ(a["status"], 1);
  const std::string ticket_a = a["Ticket"], ticket_b = b["Ticket"];
  EXPECT_NE(ticket_a, ticket_b);
  EXPECT_EQ(ticket_a.size(), 48u);
  for (const auto& ticket : {ticket_a, ticket_b}) {
    // Both tickets are looked up after the second was issued, so a new ticket does not cancel an
    // earlier one. The kind is part of the lookup: the same text is refused as a launcher token.
    EXPECT_EQ(db::account_for_token(db_, db::TokenKind::ticket, ticket), account.id);
    EXPECT_FALSE(db::account_for_token(db_, db::TokenKind::launcher, ticket));
  }
  // Valid for a day.
  clock_->set_unix_seconds(START + 86400);
  // The last second counts as valid: a ticket issued at START still works at START + 86400 and is
  // refused one second later.
  EXPECT_TRUE(db::account_for_token(db_, db::TokenKind::ticket, ticket_a));
  clock_->set_unix_seconds(START + 86401);
  EXPECT_FALSE(db::account_for_token(db_, db::TokenKind::ticket, ticket_a));
  EXPECT_EQ(logs.find("ticket issued user=anna").size(), 2u);
}

TEST_F(SignInTest, TicketStoreFailureIsReportedInBand) {
  testsupport::LogCapture logs;
  const auto [account, token] = signed_in("anna");
  // The trigger rejects only rows of kind 'ticket', so the launcher token still authenticates and
  // the request gets as far as storing its ticket before it fails.
  db_.locked([](sqlite::Connection& c) {
    c.execute_script(
        "CREATE TRIGGER no_tickets BEFORE INSERT ON tokens WHEN NEW.kind = 'ticket' "
        "BEGIN SELECT RAISE(FAIL, 'tickets are switched off'); END");
  });
  const Reply reply = post("/launcher/update_ticket/", hash_body(token));
  EXPECT_EQ(reply.body,
            R"({"status":0,"Error":"The Hollimar server could not create a login ticket."})");
  // The client gets a general message, while the database's own text goes only to the log.
  const auto warnings = logs.find("ticket issue failed: ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("tickets are switched off"), std::string::npos);
}

// Every route refuses the same way before it does anything of its own.
struct AuthCase {
  const char* name;
  // A function rather than a finished string, because the token and ticket exist only once the
  // test has signed in. The lambdas below capture nothing, which lets them convert to this plain
  // function pointer.
  std::string (*body)(const std::string& token, const std::string& ticket);
};

// Two cases carry text that is valid in itself: TicketInstead sends a live ticket where a launcher
// token belongs, and KeyInCapitals sends the right token under a key that differs only in case.
// The others are absent, empty or unknown tokens.
const AuthCase AUTH_CASES[] = {
    {"EmptyBody", [](const std::string&, const std::string&) { return std::string(); }},
    {"NotJson", [](const std::string& t, const std::string&) { return "launcher_hash=" + t; }},
    {"NoToken", [](const std::string&, const std::string&) { return std::string(R"({"a":"b"})"); }},
    {"EmptyToken", [](const std::string&, const std::string&) { return hash_body(""); }},
    {"UnknownToken",
     [](const std::string&, const std::string&) { return hash_body(std::string(48, 'a')); }},
    {"TicketInstead",
     [](const std::string&, const std::string& ticket) { return hash_body(ticket); }},
    {"KeyInCapitals", [](const std::string& t,
                         const std::string&) { return R"({"Launcher_Hash": ")" + t + R"("})"; }},
    {"TokenWithInnerChange",
     [](const std::string& t, const std::string&) { return hash_body(t.substr(0, 47) + "X"); }},
};

TEST_F(SignInTest, EveryRouteRefusesABadTokenTheSameWay) {
  testsupport::LogCapture logs;
  const auto [account, token] = signed_in("anna");
  const std::string ticket = db::issue_token(db_, db::TokenKind::ticket, account.id, 86400);
  for (const auto* route : ROUTES) {
    for (const auto& c : AUTH_CASES) {
      const Reply reply = post(route, c.body(token, ticket));
      EXPECT_EQ(reply.status, 200u);
      EXPECT_EQ(reply.body, EXPIRED) << route << " " << c.name;
    }
  }
  // A refused request must not announce a contact, so the queue is still empty after all the
  // routes and cases.
  EXPECT_FALSE(next_event());
  // Refused requests are logged as requests, ten a second and the rest counted, and nothing
  // else is written about them.
  log::Limiter::process().close_all();
  // The counts the limiter still holds had to be written out before the log is read. With 4 routes
  // and 8 cases, the records written and those left out must add up to 32.
  const auto requests = testsupport::limited_in_log(logs.text(), "launcher API request",
                                                    "launcher API request fields=");
  EXPECT_GE(requests.records, 10u);
  EXPECT_EQ(requests.records + requests.left_out, std::size(ROUTES) * std::size(AUTH_CASES));
  // These are the messages the routes write for work of their own, so finding one would mean a
  // route went past the token check.
  for (const char* message :
       {"game_data ", "ticket issued", "reserve_character_name ", "character created"}) {
    EXPECT_TRUE(logs.find(message).empty()) << message;
  }
}

// Anyone who reaches the launcher can send requests without a token, each with fields whose
// record reaches its cap of under a kilobyte: 20,000 of them write the record ten times a
// second and count the rest, each request written or counted once, and each is answered as
// before.
TEST_F(SignInTest, RequestsWithoutATokenAreLoggedTenTimesASecondAndCounted) {
  testsupport::LogCapture logs;
  // Each field has a 24-character key and a 40-character value, 72 bytes once quoted and
  // bracketed. Sixty-four such pairs would need over 4,700 bytes, so here the byte cap ends the
  // record, not the limit on pairs.
  std::string body = "{";
  for (int i = 0; i < 100; ++i) {
    body += fmt::format(R"({}"key_{:03}_{}": "{}")", i == 0 ? "" : ", ", i, std::string(16, 'k'),
                        std::string(40, 'v'));
  }
  body += "}";
  constexpr std::uint64_t SENT = 20'000;
  const LauncherState launcher = state();
  std::uint64_t expired = 0;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < SENT; ++i) {
    // Calls the handler directly instead of posting, so the 20,000 rounds exercise the parsing,
    // the refusal and the limiter without the cost of HTTP.
    expired += json_reply(game_data(launcher, body)).body == EXPIRED ? 1 : 0;
  }
  // Measured after the last request, so the span covers every window in which a record could have
  // been written. A run touching three windows, for example, may write at most 30 records.
  const auto windows = testsupport::windows_since(started);
  log::Limiter::process().close_all();  // writes the count still held
  EXPECT_EQ(expired, SENT);

  const auto requests = testsupport::limited_in_log(logs.text(), "launcher API request",
                                                    "launcher API request fields=");
  EXPECT_EQ(requests.records + requests.left_out, SENT);  // each written or counted once
  EXPECT_GE(requests.records, 10u);
  EXPECT_LE(requests.records, 10 * windows);
  for (const std::string& line : logs.find("launcher API request fields=")) {
    // The extra 256 bytes leave room for what the line holds besides the fields.
    EXPECT_LT(line.size(), LOGGED_FIELDS_BYTES + 256);
  }
}

TEST_F(SignInTest, ExpiredTokenIsRefusedAfterItsLastSecond) {
  const auto [account, token] = signed_in("anna");
  // A launcher token lasts 21,600 seconds, six hours, with the last second included. The accepted
  // request here also shows that using a token does not extend it, since it is refused one second
  // later.
  clock_->set_unix_seconds(START + 21600);
  EXPECT_NE(post("/launcher/game_data/", hash_body(token)).body, EXPIRED);
  clock_->set_unix_seconds(START + 21601);
  for (const auto* route : ROUTES) EXPECT_EQ(post(route, hash_body(token)).body, EXPIRED) << route;
}

TEST_F(SignInTest, DeletedAccountIsNotFound) {
  const auto [account, token] = signed_in("anna");
  db_.locked([&](sqlite::Connection& c) {
    c.execute_script("PRAGMA foreign_keys = OFF");
    c.execute("DELETE FROM accounts WHERE id = ?1", account.id);
    c.execute_script("PRAGMA foreign_keys = ON");
  });
  for (const auto* route : ROUTES) {
    EXPECT_EQ(post(route, hash_body(token)).body, R"({"status":0,"Error":"Account not found."})")
        << route;
  }
}

TEST_F(SignInTest, TheTokenNeverReachesTheLog) {
  testsupport::LogCapture logs;
  const auto [account, token] = signed_in("anna");
  // The body holds a real line feed inside language_code, and a value for z with escaped quotes
  // and backslashes, to try both the parser and the log's escaping.
  post("/launcher/game_data/", R"({"launcher_hash": ")" + token +
                                   "\", \"language_code\": \"en\nFAKE  INFO x\", " +
                                   R"("z": "\"q\\"})");
  post("/launcher/update_ticket/", hash_body(token));
  const auto requests = logs.find("launcher API request");
  ASSERT_EQ(requests.size(), 2u);
  // The value of z is a single backslash: the parser ends it at the next quote without undoing
  // escapes, and the record then doubles the backslash. The token's own field is left out, as in
  // the second request, where nothing else remains.
  EXPECT_NE(requests[0].find(R"(fields=[("language_code", "en\nFAKE  INFO x"), ("z", "\\")])"),
            std::string::npos)
      << requests[0];
  EXPECT_NE(requests[1].find("fields=[]"), std::string::npos) << requests[1];
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    // One record per line: the client's line feed stayed escaped.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST_F(SignInTest, NoListenerStillAnswers) {
  // Dropping the receiver leaves the contact event with nowhere to go, and the answer must not
  // depend on its delivery.
  received_.reset();  // nobody subscribed
  const auto [account, token] = signed_in("anna");
  EXPECT_EQ(nlohmann::json::parse(post("/launcher/game_data/", hash_body(token)).body)["status"],
            1);
}

TEST_F(SignInTest, BrokenCharacterTableCountsAsNoCharacter) {
  testsupport::LogCapture logs;
  const auto [account, token] = signed_in("anna");
  // Renaming the table makes the character lookup fail while the token and account lookups still
  // work. The sign-in comes first so that it runs on an intact database.
  db_.locked(
      [](sqlite::Connection& c) { c.execute_script("ALTER TABLE characters RENAME TO gone"); });
  EXPECT_EQ(
      nlohmann::json::parse(post("/launcher/game_data/", hash_body(token)).body)["CharacterId"],
      "0");
  // The client cannot tell this failure from having no character, so the warning is the one sign
  // of it. The usual game_data record is still written, with has_character=false.
  EXPECT_EQ(
      logs.find("WARN hollimar_server::http: character lookup failed: no such table: characters")
          .size(),
      1u);
  EXPECT_EQ(logs.find("game_data user=anna has_character=false").size(), 1u);
}

// A database failure while authenticating keeps the client's answer and logs the failure.
struct AuthFailureCase {
  const char* name;
  const char* breakage;  // SQL run after the sign-in
  const char* reply;
  const char* record;
};

// Each failure gives the client the answer of the matching ordinary refusal: a broken token lookup
// reads as an expired session, a broken account lookup as a deleted account. Only the record tells
// them apart.
const AuthFailureCase AUTH_FAILURE_CASES[] = {
    {"TokenLookup", "ALTER TABLE tokens RENAME TO gone", EXPIRED,
     "WARN hollimar_server::http: launcher token lookup failed: no such table: tokens"},
    {"AccountLookup", "ALTER TABLE accounts RENAME TO gone",
     R"({"status":0,"Error":"Account not found."})",
     "WARN hollimar_server::http: account lookup failed: no such table: accounts"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the raw bytes of the struct.
void PrintTo(const AuthFailureCase& c, std::ostream* os) { *os << c.name; }

// The fixture already brings in ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class AuthFailureTest : public LauncherFixture,
                        public ::testing::WithParamInterface<AuthFailureCase> {};

TEST_P(AuthFailureTest, EveryRouteAnswersInBandAndLogsTheCause) {
  testsupport::LogCapture logs;
  const auto [account, token] = signed_in("anna");
  // Has to follow the sign-in, which needs the tables that this statement renames.
  db_.locked([](sqlite::Connection& c) { c.execute_script(GetParam().breakage); });
  for (const char* route : ROUTES) {
    EXPECT_EQ(post(route, hash_body(token)).body, GetParam().reply) << route;
  }
  // One record for each route: four requests, four warnings.
  EXPECT_EQ(logs.find(GetParam().record).size(), std::size(ROUTES));
  EXPECT_FALSE(next_event());
}

INSTANTIATE_TEST_SUITE_P(Lookups, AuthFailureTest, ::testing::ValuesIn(AUTH_FAILURE_CASES),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(SignInTest, HttpFrame) {
  const auto [account, token] = signed_in("anna");
  serve();
  const auto& endpoint = served_->endpoint();
  // Wrong method: 405 naming POST, no launcher answer.
  const Reply get = exchange(endpoint, "GET", "/launcher/game_data/");
  EXPECT_EQ(get.status, 405u);
  EXPECT_EQ(get.header("allow"), "POST");
  EXPECT_EQ(get.body, "");
  // Another path, whatever the method: the launcher's own error answer.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/launcher/game_data"},
                                                        {"GET", "/"},
                                                        {"PUT", "/launcher/"},
                                                        {"POST", "/hollimar/hello"}}) {
    // The path is judged before the method, so GET on an unknown path gets this answer and not a
    // 405. Leaving off the final slash is enough to make a path unknown.
    const Reply other = exchange(endpoint, method, path, "{}");
    EXPECT_EQ(other.status, 200u);
    EXPECT_EQ(other.body, R"({"status":0,"Error":"Unknown endpoint."})") << method << path;
  }
  // The query string does not take part in routing.
  const Reply queried =
      exchange(endpoint, "POST", "/launcher/game_data/?from=client&x=1", hash_body(token));
  EXPECT_EQ(nlohmann::json::parse(queried.body)["status"], 1);
  // Connection: close is honoured.
  RawClient client(endpoint);
  // The text/plain header shows that the body is read as fields whatever content type is declared.
  // The reply is read in full before the test looks for the close.
  client.send(raw_request("POST", "/launcher/update_ticket/", hash_body(token),
                          "Connection: close\r\nContent-Type: text/plain\r\n"));
  ASSERT_TRUE(client.read_reply());
  EXPECT_TRUE(client.closed_by_peer());
}

}  // namespace
}  // namespace hollimar::http
