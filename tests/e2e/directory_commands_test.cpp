// The `directory` subcommands of the built program against a fake stable directory: their
// texts on the right streams, the token alone on standard output, the password's sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_directory.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// `extra` is pasted into the user object right after the status, so it must be empty or begin with
// a comma. With "waitlisted" and `,"waitlist_position":12` the answer ends in
// `"status":"waitlisted","waitlist_position":12}}`.
std::string session(const std::string& status, const std::string& extra = "") {
  return R"({"token":"TOKEN-42","user":{"id":1,"username":"anna","email":"anna@example.org",)"
         R"("status":")" +
         status + "\"" + extra + "}}";
}

// GoogleTest builds a new fixture for each test, so answers, recorded requests and the log are not
// shared between tests. Within one test they carry over from one run() to the next.
class DirectoryCommandsTest : public ::testing::Test {
 protected:
  // Puts --data-dir in front of the subcommand, so callers pass only what comes after it.
  // COMPUTERNAME is fixed because the program sends the machine's name when it registers; without
  // it the expected request body would depend on the PC running the test.
  ProgramResult run(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), {"--data-dir", (dir_.path() / "data").string()});
    options.env.emplace_back("COMPUTERNAME", "BARN");
    return run_hollimar(args, clean_environment(std::move(options)));
  }

  // The runs of one test share a data directory, so this returns the records of the commands run
  // so far, not just those of the last one.
  std::string log_file() const { return read_file(dir_.path() / "data" / "logs" / "server.log"); }

  TempDir dir_;
  FakeDirectory fake_{"/site"};
};

TEST_F(DirectoryCommandsTest, RegisterPrintsTheNoticesOnStandardErrorAndTheTokenAlone) {
  fake_.answer("POST", "/api/v1/auth/register",
               {200, session("waitlisted", R"(,"waitlist_position":12)")});
  // The address already ends in /api/v1 here, while other tests pass the bare base_url(). The
  // request must arrive at the same path either way, without the part being doubled.
  const auto r = run({"directory", "register", "--directory-url", fake_.base_url() + "/api/v1",
                      "--email", " anna@example.org ", "--username", "anna"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Standard output holds nothing but the token and a line end, so a script can capture it while
  // the notices still show on standard error.
  EXPECT_EQ(r.out, "TOKEN-42\n");
  EXPECT_EQ(r.err,
            "Joined the waitlist as anna (anna@example.org). The account is on the waitlist "
            "(number 12); the token works for the stable directory once an admin approves it.\n"
            "You'll get an email with a link to choose your password when you're in.\n"
            "Keep this token secret:\n");
  // An exact comparison, which also fixes the order of the keys. The spaces typed around the
  // address are gone, and the device name ends in the BARN set by run().
  EXPECT_EQ(fake_.requests_to("POST", "/api/v1/auth/register").at(0).body,
            R"({"email":"anna@example.org","username":"anna",)"
            R"("device_name":"Hollimar command line on BARN"})");
}

TEST_F(DirectoryCommandsTest, LoginReadsThePasswordFromStandardInput) {
  fake_.answer("POST", "/api/v1/auth/token", {200, session("approved")});
  // An empty `sent` can mark a refusal because an empty password is never accepted, so no valid
  // row needs that value.
  struct Row {
    std::string input;
    std::string sent;  // empty: refused
  };
  // Only the line end is removed: "\r\n" goes as a whole, but the space in "secret \n" belongs to
  // the password. Input without a line end counts, and of several lines only the first is used. A
  // lone line end and no input at all are both refused.
  const std::vector<Row> rows = {
      {"pa ss\r\n", "pa ss"},
      {"secret \n", "secret "},
      {"last", "last"},
      {"two\nlines\n", "two"},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    RunOptions options;
    options.stdin_text = row.input;
    const auto r = run({"directory", "login", "--directory-url", fake_.base_url(), "--email",
                        "anna@example.org", "--password-stdin"},
                       options);
    if (row.sent.empty()) {
      EXPECT_EQ(r.exit_code, 1) << row.input;
      EXPECT_THAT(r.err, HasSubstr("Error: no password given"));
      EXPECT_EQ(r.out, "");
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "TOKEN-42\n");
    EXPECT_EQ(r.err,
              "Signed in as anna (anna@example.org).\n"
              "Keep this token secret; pass it to `hollimar serve --directory-token`:\n");
    // The fake keeps the requests of the earlier rows as well, so the last one is the login of
    // this row.
    const auto sent = fake_.requests_to("POST", "/api/v1/auth/token").back().body;
    // The quotes on both sides make the match exact: for the row "two\nlines\n" the value has to
    // end right after `two`, and a stray "\r" from the first row would fail too.
    EXPECT_THAT(sent, HasSubstr("\"password\":\"" + row.sent + "\"")) << sent;
  }
  // Read after the loop, so one check covers the logins of all rows, the refused ones included.
  EXPECT_THAT(log_file(), Not(HasSubstr("pa ss")));
  EXPECT_THAT(log_file(), Not(HasSubstr("TOKEN-42")));
}

TEST_F(DirectoryCommandsTest, LoginRefusesAccountsThatCannotUseTheDirectory) {
  fake_.answer("POST", "/api/v1/auth/token", {200, session("banned")});
  RunOptions options;
  options.stdin_text = "pw\n";
  auto r = run({"directory", "login", "--directory-url", fake_.base_url(), "--email", "a@b",
                "--password-stdin"},
               options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: this account can't use the directory"));

  // Replaces the "banned" answer for the same request. This one carries no waitlist_position, so
  // the notice must leave out the number that the register test expects as "(number 12)".
  fake_.answer("POST", "/api/v1/auth/token", {200, session("waitlisted")});
  r = run({"directory", "login", "--directory-url", fake_.base_url(), "--email", "a@b",
           "--password-stdin"},
          options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("Signed in as anna (anna@example.org). The account is on the "
                               "waitlist; the token works"));

  // The password comes first, then the address is checked.
  r = run(
      {"directory", "login", "--directory-url", "ftp://x", "--email", "a@b", "--password-stdin"},
      options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: That doesn't look like a web address."));
  // No stdin_text is set, which is the only difference from the run before. The same bad address
  // now gives the password error, and that proves the order of the two checks.
  RunOptions empty;
  r = run(
      {"directory", "login", "--directory-url", "ftp://x", "--email", "a@b", "--password-stdin"},
      empty);
  EXPECT_THAT(r.err, HasSubstr("Error: no password given"));
}

TEST_F(DirectoryCommandsTest, ListPrintsItsRows) {
  // The second stable lacks most fields, to show their defaults, and its name carries control
  // characters: escape and bell as JSON escapes, and U+009B as the raw bytes C2 9B. That piece is
  // an ordinary literal because a raw one would not turn \x into bytes; the \x9B ends only because
  // `N` is no hex digit.
  fake_.answer(
      "GET", "/api/v1/servers",
      {200,
       R"({"data":[{"id":42,"name":"Oak Farm","owner":"anna","online":true,"players_online":3,)"
       R"("max_players":10,"requires_password":true,"players":["Ann Lee","Bo Day"]},)"
       "{\"id\":7,\"name\":\"Bad\\u001b]0;x\\u0007\xC2\x9BName\",\"language\":\"NL\"}],"
       R"("meta":{"current_page":1,"last_page":0,"total":2}})"});
  const auto r = run({"directory", "list", "--directory-url", fake_.base_url(), "--directory-token",
                      "T", "--search", "  ", "--language", " nl "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Ids are padded to six columns. The control characters are dropped from the second name while
  // the printable `]0;x` between them stays, so a listed name cannot steer the terminal. A missing
  // language shows as `--`, and a last_page of 0 is printed as 1.
  EXPECT_EQ(r.out,
            "    42  online     3 of 10  riders  --  Oak Farm  (by anna)  [password]\n"
            "        riding now: Ann Lee, Bo Day\n"
            "     7  offline    0 of 0   riders  NL  Bad]0;xName  (by )\n"
            "page 1 of 1 (2 stables)\n");
  const auto seen = fake_.requests_to("GET", "/api/v1/servers").at(0);
  // The blank --search sends no parameter at all, and " nl " is trimmed and put in capitals.
  EXPECT_EQ(seen.query, "language=NL&page=1");
  EXPECT_EQ(seen.header("Authorization"), "Bearer T");
}

TEST_F(DirectoryCommandsTest, MineAndItsErrors) {
  fake_.answer(
      "GET", "/api/v1/my/servers",
      {200, R"({"data":[{"id":9,"name":"Hill","online":false,"visibility":"unlisted"}]})"});
  // The token comes from the environment alone in this run; the later ones pass --directory-token
  // instead.
  RunOptions with_token;
  with_token.env.emplace_back("HOLLIMAR_DIRECTORY_TOKEN", "ENV-T");
  auto r = run({"directory", "mine", "--directory-url", fake_.base_url()}, with_token);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "     9  offline  unlisted  Hill\n");
  EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer ENV-T");

  fake_.answer("GET", "/api/v1/my/servers", {200, R"({"data":[]})"});
  r = run({"directory", "mine", "--directory-url", fake_.base_url(), "--directory-token", "T"});
  EXPECT_EQ(r.out,
            "You have no stables in the directory yet. Create one on the website or in the "
            "launcher.\n");

  // The body is valid JSON, so the sign-in message has to come from the status 401 and not from a
  // failure to read the answer.
  fake_.answer("GET", "/api/v1/my/servers", {401, "{}"});
  r = run({"directory", "mine", "--directory-url", fake_.base_url(), "--directory-token", "T"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Error: Please sign in to the stable directory again."));

  r = run({"directory", "mine", "--directory-url", "http://dir.example", "--directory-token", "T"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: Use https for the stable directory"));
}

// The answer breaks off after its first bytes: a broken transfer, not an answer the program
// cannot read.
TEST_F(DirectoryCommandsTest, AnAnswerCutShortIsTheDirectoryOutOfReachWithTheCause) {
  HttpStub stub([](const StubRequest&) {
    StubAnswer a = StubAnswer::of(R"({"data":[{"id":9,"name":"Hill","visibility":"unlisted"}]})");
    // The stub was given a complete list, but only `{"data":[{"id":9,"na` goes out, which breaks
    // off inside the key "name".
    a.send_only = 20;
    return a;
  });
  const auto r =
      run({"directory", "mine", "--directory-url", stub.url(""), "--directory-token", "T"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::string said =
      "Error: The stable directory can't be reached right now.\n\nCaused by:\n";
  // An ASSERT, because the substr below needs the text to be at least this long; a shorter one
  // would throw std::out_of_range.
  ASSERT_THAT(r.err, StartsWith(said + "    "));
  const std::string cause = r.err.substr(said.size() + 4);
  // The wording of the cause depends on the system, so it only has to be non-empty. Without a line
  // end, find gives npos and the whole rest is taken.
  EXPECT_NE(cause.substr(0, cause.find('\n')), "") << r.err;
  // One request means that the broken transfer was not tried again.
  EXPECT_EQ(stub.requests().size(), 1u);
}

// Each command fails with the directory's own text and ends by itself soon after.
TEST_F(DirectoryCommandsTest, ADirectoryThatCannotBeReachedEndsEachCommand) {
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(dead_port());
  // The first word is the subcommand and the rest are its options. The loop puts the address
  // between them, so the third row runs as `directory list --directory-url <nowhere>
  // --directory-token T`. A row must therefore not be empty.
  const std::vector<std::string> commands[] = {
      {"register", "--email", "a@b", "--username", "anna"},
      {"login", "--email", "a@b", "--password-stdin"},
      {"list", "--directory-token", "T"},
      {"mine", "--directory-token", "T"},
  };
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> args{"directory", command.front(), "--directory-url", nowhere};
    args.insert(args.end(), command.begin() + 1, command.end());
    RunOptions options;
    // Given to each command for simplicity, though only login has --password-stdin. Without it,
    // login would stop at the missing password and never try the address.
    options.stdin_text = "secret\n";
    options.deadline = FAILURE_DEADLINE;
    const auto r = run(args, options);
    // Checked first, since the exit code and the text say little about a run that was ended by its
    // deadline.
    ASSERT_FALSE(r.timed_out) << "the program did not end: " << r.err;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("Error: The stable directory can't be reached right now.\n\n"
                                  "Caused by:\n"));
  }
}

// Adds nothing to the fixture; it gives the `serve` tests a suite name of their own while they
// keep run(), log_file() and the fake.
class ServeListingTest : public DirectoryCommandsTest {};

TEST_F(ServeListingTest, TheDirectoryIsAskedBeforeAnythingStarts) {
  // An address where nothing listens.
  const auto r = run({"serve", "--udp-port", "0", "--http-port", "0", "--directory-url",
                      "http://127.0.0.1:1", "--directory-token", "T", "--directory-server", "7"});
  EXPECT_EQ(r.exit_code, 1);
  // With two causes they are numbered from 0, unlike the single cause of `directory mine` above,
  // which is only indented. The text after `1: ` is the system's and is left open.
  EXPECT_THAT(r.err, HasSubstr("Error: checking your stables in the directory\n\nCaused by:\n"
                               "    0: The stable directory can't be reached right now.\n"
                               "    1: "));
  // Both streams are joined, so the start message is caught whichever one it is written to.
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Hollimar server running")));
}

TEST_F(ServeListingTest, TheStableMustBeOneOfTheUsersAndNeedsAnInvite) {
  // The user owns stables 5 and 7. The run with 8 therefore fails on ownership, while the run with
  // 7 passes that check and reaches the next one, the missing invite.
  fake_.answer("GET", "/api/v1/my/servers",
               {200, R"({"data":[{"id":5,"name":"Five"},{"id":7,"name":"Oak"}]})"});
  RunOptions token;
  token.env.emplace_back("HOLLIMAR_DIRECTORY_TOKEN", "SECRET-TOKEN");
  auto r = run({"serve", "--udp-port", "0", "--http-port", "0", "--directory-url", fake_.base_url(),
                "--directory-server", "8"},
               token);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: stable 8 is not one of your stables in the directory (see "
                               "`hollimar directory mine`)"));
  r = run({"serve", "--udp-port", "0", "--http-port", "0", "--directory-url", fake_.base_url(),
           "--directory-server", "7"},
          token);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: --directory-server lists your invite code, so it needs "
                               "--share (or --local-invite for local testing)"));
  // One request per run: the second run also asks the directory before it complains about the
  // missing invite.
  EXPECT_EQ(fake_.requests_to("GET", "/api/v1/my/servers").size(), 2u);
  EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer SECRET-TOKEN");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("Hollimar server running")));
  EXPECT_THAT(log_file(), Not(HasSubstr("SECRET-TOKEN")));
}

}  // namespace
}  // namespace hollimar::testsupport
