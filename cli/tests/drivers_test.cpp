// The database drivers and the console texts of `accounts`, `reset-character`, `launchline`
// and `probe`, run against a real database in a temporary data directory.
#include "cli/drivers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/db/handle.hpp"
#include "tests/support/client/probe_fakes.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/pattern.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/server/db/rider.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

using testsupport::failure_chain;
using testsupport::MatchesPattern;

// Each test gets its own fixture object, hence its own temporary directory and database, so
// account ids start from 1. Tests run a driver on data(), read the console text it left in
// printed_, and check stored state through a new handle from database().
class DriversTest : public ::testing::Test {
 protected:
  // Opens the database anew on each call, so what a test reads back is what the driver stored and
  // not the state of a shared handle.
  db::Db database() { return db::open(db::database_path(data())); }
  // A subdirectory that the fixture never creates; whatever opens the database first has to make
  // it.
  fs::path data() const { return dir_.path() / "data"; }

  // An account with a rider at the given level.
  void rider(const std::string& user, const std::string& first, const std::string& last,
             std::uint32_t level) {
    db::testing::make_rider(database(), {.user_name = user,
                                         .first_name = first,
                                         .last_name = last,
                                         .horse_name = "Star",
                                         .horse_type_id = 1,
                                         .level = level});
  }

  // The text arrives as a view, so it is copied into a string that outlives the call. Texts pile
  // up across runs: a test that runs a driver twice clears printed_ in between.
  Print capture() {
    return [this](std::string_view text) { printed_.emplace_back(text); };
  }

  testsupport::TempDir dir_;
  std::vector<std::string> printed_;
};

TEST_F(DriversTest, AccountsOneLinePerAccountByIdPaddedAsTheConsoleShowsThem) {
  rider("rider", "Anna", "Berg", 3);
  {
    // The block ends this handle's scope before run_accounts opens the same database.
    const db::Db db = database();
    // Fills ids 2 to 11 after the rider's 1, so selftest gets 12: an id of two digits shows the
    // right alignment, and text sorting would put it before 2.
    for (int i = 2; i <= 11; ++i) db::ensure_account(db, "filler" + std::to_string(i));
    db::ensure_account(db, "selftest");
    db::ensure_account(db, "a_name_longer_than_twenty");
  }
  run_accounts(data(), capture());
  ASSERT_THAT(printed_, SizeIs(13));
  EXPECT_EQ(printed_[0], "   1  rider                Anna Berg (level 3)\n");
  // The id is right-aligned to four places, then come two spaces, the name padded to twenty and
  // one more space. "selftest" has 8 letters, so 12 spaces of padding and the separator make 13
  // before the bracket.
  EXPECT_EQ(printed_[11], "  12  selftest             (no character)\n");
  // A long name is printed whole and pushes the rest to the right.
  EXPECT_EQ(printed_[12], "  13  a_name_longer_than_twenty (no character)\n");
}

TEST_F(DriversTest, AccountsOnAnEmptyDatabasePrintsNothing) {
  run_accounts(data(), capture());
  EXPECT_THAT(printed_, SizeIs(0));
  // Listing is enough to create the database; a data directory that does not exist yet is not an
  // error.
  EXPECT_TRUE(fs::exists(db::database_path(data())));
}

// Four is a minimum width, so the six digits of 123456 are not cut. The accented names come after
// the last padded column, so their byte length cannot upset the alignment.
TEST_F(DriversTest, AccountLineKeepsIdsWiderThanFour) {
  db::CharacterRow c;
  c.first_name = "Émile";
  c.last_name = "Ñuñez";
  c.level = 120;
  EXPECT_EQ(account_line({123456, "x"}, c),
            "123456  x                    Émile Ñuñez (level 120)\n");
}

TEST_F(DriversTest, ResetCharacterNamesTheUserAsTyped) {
  rider("rider", "Anna", "Berg", 3);
  // The account is found whatever the case, while the message repeats the spelling given on the
  // command line.
  run_reset_character(data(), ResetCharacter{"RIDER"}, capture());
  EXPECT_THAT(printed_, ElementsAre("character of RIDER deleted; the game will open the character "
                                    "creator next time\n"));
  EXPECT_FALSE(db::load_character(database(), 1).has_value());

  printed_.clear();
  // Only the character went in the first run. The account is still found, which is why this ends
  // in a plain message and not in the "no such account" error.
  run_reset_character(data(), ResetCharacter{"Rider"}, capture());
  EXPECT_THAT(printed_, ElementsAre("Rider has no character\n"));
}

TEST_F(DriversTest, ResetCharacterOfAnUnknownAccount) {
  // Creates the database with no accounts in it, so the failure below is about the name and not
  // about a missing file.
  database();
  EXPECT_THAT(
      failure_chain([&] { run_reset_character(data(), ResetCharacter{"nobody"}, capture()); }),
      ElementsAre("no such account"));
  EXPECT_THAT(printed_, SizeIs(0));
}

// A row that is present is handed back; an empty optional throws with exactly the text the caller
// passed.
TEST_F(DriversTest, RequireAccount) {
  EXPECT_EQ(require_account(db::AccountRow{4, "x"}, "gone").id, 4u);
  EXPECT_THAT(failure_chain([] { require_account(std::nullopt, "gone"); }), ElementsAre("gone"));
}

// The bind address is a wildcard no client could connect to. It differs from the advertised one so
// that the test can tell which of the two reaches the printed line.
Launchline launchline(std::string user) {
  Launchline l;
  l.user = std::move(user);
  l.server.bind = boost::asio::ip::make_address("0.0.0.0");
  l.server.advertise = boost::asio::ip::make_address_v4("192.168.1.5");
  l.server.udp_port = 4000;
  l.server.http_port = 4001;
  return l;
}

TEST_F(DriversTest, LaunchlineCreatesTheAccountAndPrintsAWorkingToken) {
  run_launchline(data(), launchline("Rider"), capture());
  ASSERT_THAT(printed_, SizeIs(1));
  EXPECT_THAT(printed_[0],
              MatchesPattern("PXStudioRuntimeMMO\\.exe -NetworkServer=192\\.168\\.1\\.5 "
                             "-NetworkServerPort=4000 -NetworkUserName=Rider -NetworkUserId=1 "
                             "-NetworkLauncherServer=192\\.168\\.1\\.5:4001 "
                             "-NetworkLauncherHash=[0-9a-f]{48}\n"));
  // The token is the last thing on the line: 48 hex digits and the line break make 49 characters,
  // so it starts 49 from the end.
  const std::string token = printed_[0].substr(printed_[0].size() - 49, 48);
  EXPECT_EQ(db::account_for_token(database(), db::TokenKind::launcher, token), 1u);

  // The stored name goes on the line, whatever case was typed.
  printed_.clear();
  // Id 1 again shows that the other spelling found the existing account and did not create a
  // second one.
  run_launchline(data(), launchline("RIDER"), capture());
  ASSERT_THAT(printed_, SizeIs(1));
  EXPECT_THAT(printed_[0], HasSubstr(" -NetworkUserName=Rider -NetworkUserId=1 "));
}

TEST_F(DriversTest, LaunchlineRefusesABadUserNameBeforePrinting) {
  EXPECT_THAT(failure_chain([&] { run_launchline(data(), launchline("two words"), capture()); }),
              ElementsAre("user name may only contain letters, digits, '_', '-' and '.'"));
  EXPECT_THAT(printed_, SizeIs(0));
}

TEST_F(DriversTest, LaunchlineReportsABadSettingsFile) {
  Launchline l = launchline("rider");
  l.server.game_config = dir_.path() / "missing.json";
  // The chain runs from the outermost message inwards: first what was being read, then the cause,
  // which is only counted.
  const auto chain = failure_chain([&] { run_launchline(data(), l, capture()); });
  ASSERT_THAT(chain, SizeIs(2));
  EXPECT_EQ(chain[0], "reading " + l.server.game_config->string());
  // Nothing was opened or created.
  EXPECT_FALSE(fs::exists(db::database_path(data())));
}

// `probe` against a fake stable that answers the login with `code`: what it printed and the
// error it ended with, if any.
struct ProbeRun {
  std::vector<std::string> printed;
  std::vector<std::string> error;
  std::vector<std::string> launcher_requests;
};

// Plays both servers the probe talks to, the launcher over HTTP and the game peer, on one
// io_context in this thread. Replies and the peer's script are set up first; nothing moves until
// run_to_end drives the context. A failure is returned in the result, not thrown, so callers can
// check it together with what was printed before it.
ProbeRun probe_against_fake(const fs::path& data, const std::string& user, std::uint32_t code) {
  // Keeps the outcome independent of a handshake key set in the environment of the test run, and
  // has to stay alive until the probe has ended.
  const testsupport::EnvGuard env{{"HOLLIMAR_HANDSHAKE_KEY", std::nullopt}};
  boost::asio::io_context io;
  probe::fakes::FakeLauncher launcher(io);
  probe::fakes::FakePeer peer(io);
  // The replies are queued in the order the probe asks: the sign-in first, then the ticket.
  launcher.reply(probe::fakes::FakeLauncher::http(
      R"({"status":1,"UserName":"selftest","UserId":"1","LauncherHash":"h"})"));
  launcher.reply(probe::fakes::FakeLauncher::http(R"({"status":1,"Ticket":"t"})"));
  // The script follows the probe's order of messages, each receive waiting for its turn. It holds
  // peer and code by reference, which works because the context is run before this function
  // returns.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await peer.receive();  // the connect request
        co_await peer.send_connect_reply(5);
        co_await peer.receive();  // the login
        const auto reply = probe::fakes::u32_body(code);
        co_await peer.send_reliable(15, reply);
      },
      boost::asio::detached);

  Probe command;
  command.user = user;
  command.server.advertise = boost::asio::ip::address_v4::loopback();
  // The ports come from the fakes' own endpoints, so no fixed port number has to be free.
  command.server.http_port = launcher.endpoint().port();
  command.server.udp_port = peer.endpoint().port();
  ProbeRun run;
  try {
    Print print = [&](std::string_view text) { run.printed.emplace_back(text); };
    probe::fakes::run_to_end(io, run_probe_command(data, command, std::move(print)));
  } catch (...) {
    // The chain must be taken inside the handler, while the exception is still current. Lines
    // printed before the throw stay in run.printed.
    run.error = error::chain(std::current_exception());
  }
  run.launcher_requests = launcher.requests();
  return run;
}

// Code 3 counts as success for the probe: the login went through and only a character is missing,
// so there is a second line and no error.
TEST_F(DriversTest, ProbeSignsInWithAFreshTokenOfTheAccountAndNamesItAsTyped) {
  const ProbeRun run = probe_against_fake(data(), "SelfTest", 3);
  EXPECT_THAT(run.error, SizeIs(0));
  ASSERT_THAT(run.printed, SizeIs(2));
  EXPECT_THAT(run.printed[0], MatchesPattern("handshake: [0-9]+ ms, login result: 3\n"));
  EXPECT_EQ(run.printed[1], "server reachable; account 'SelfTest' has no character yet\n");
  // The account was made for the run, and the token it signed in with is that account's.
  ASSERT_THAT(run.launcher_requests, SizeIs(2));
  const std::string& first = run.launcher_requests[0];
  const auto at = first.find("\"launcher_hash\": \"");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 18 characters long, so the token starts 18 past the match and runs for
  // 48.
  const std::string token = first.substr(at + 18, 48);
  // Looked up in lower case although the probe was given "SelfTest": both spellings mean the same
  // account.
  const auto account = db::account_by_name(database(), "selftest");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(db::account_for_token(database(), db::TokenKind::launcher, token), account->id);
}

// The handshake line is printed before the login code is judged, so the user still learns that the
// server answered.
TEST_F(DriversTest, ProbeWithARefusedLoginPrintsTheHandshakeLineThenFails) {
  const ProbeRun run = probe_against_fake(data(), "selftest", 2);
  ASSERT_THAT(run.printed, SizeIs(1));
  EXPECT_THAT(run.printed[0], MatchesPattern("handshake: [0-9]+ ms, login result: 2\n"));
  EXPECT_THAT(run.error, ElementsAre("login failed with code 2"));
}

// A spawn gives the line with the rider's name, code 3 without one gives the "no character yet"
// line, and code 2 gives no line at all, since the command reports that case as an error. The 12
// appears in none of them.
TEST(ProbeOutcome, LineByReport) {
  probe::ProbeReport spawned{12, 0, probe::ProbeSpawn{"Anna", "Berg", 7, 311}};
  EXPECT_EQ(probe_outcome_line(spawned, "selftest"), "spawned Anna Berg (entity 7, 311 bytes)\n");
  probe::ProbeReport no_rider{12, 3, std::nullopt};
  EXPECT_EQ(probe_outcome_line(no_rider, "SelfTest"),
            "server reachable; account 'SelfTest' has no character yet\n");
  probe::ProbeReport refused{12, 2, std::nullopt};
  EXPECT_EQ(probe_outcome_line(refused, "selftest"), std::nullopt);
}

}  // namespace
}  // namespace hollimar::cli
