/*
 * Checks the command-line parser, its help pages and its number reader from the outside: arguments
 * and environment go in, and the exit code, both output texts and the parsed record are examined.
 * Command lines are kept in tables run by two parameterised tests, one for those the parser ends
 * itself and one for those it accepts. Both go through `parse`, which clears the program's
 * variables first, so that results do not depend on the shell the tests start from. The help tests
 * take the same path through `help_of` and compare single option lines with the column padding
 * removed.
 */
#include "cli/command_line.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

#include "tests/support/env_guard.hpp"
#include "tests/support/printable.hpp"

namespace hollimar::cli {
namespace {

using testsupport::EnvGuard;
using Env = std::vector<std::pair<const char*, std::string>>;

// The variables cleared before each parse. One that the parser reads but this list lacks would let
// the environment of the person running the tests change the results.
constexpr const char* PROGRAM_ENV[] = {"HOLLIMAR_DATA", "HOLLIMAR_DIRECTORY_URL",
                                       "HOLLIMAR_DIRECTORY_TOKEN"};

struct Outcome {
  // Holds either `ParseExit`, when the parser ended the run itself, or `Cli`, when the command
  // line was accepted.
  ParseResult result;
  std::string out;
  std::string err;
};

// Parses with none of the program's variables set except those in `env`.
Outcome parse(const std::vector<std::string>& args, const Env& env = {}) {
  // The order matters: first all the program's variables are cleared, then those of the case are
  // set. The other way round would wipe the case's own values. The guard stays in scope until the
  // parse is done.
  EnvGuard guard;
  for (const char* name : PROGRAM_ENV) guard.set(name, std::nullopt);
  for (const auto& [name, value] : env) guard.set(name, value);
  std::ostringstream out, err;
  ParseResult result = parse_command_line(args, out, err);
  return {std::move(result), out.str(), err.str()};
}

// Maps an accepted command line to -1, a code that no case expects, so a line that should have
// been refused fails the comparison instead of passing for exit code 0.
int exit_code(const Outcome& o) {
  if (const auto* exit = std::get_if<ParseExit>(&o.result)) return exit->code;
  return -1;  // accepted
}

// ---- Command lines the parser ends itself: exit code and where the text goes.

struct EndCase {
  std::vector<std::string> args;
  Env env;
  // 0 for help and version, 2 for usage errors.
  int code;
  std::string out_has;  // empty: standard output stays empty
  std::string err_has;  // empty: standard error stays empty
};

// GoogleTest finds this function by argument lookup, so it has to stay in the namespace of
// `EndCase`. It puts the command line itself into the failure message.
void PrintTo(const EndCase& c, std::ostream* os) {
  if (c.args.empty()) *os << "(no arguments)";
  // An empty argument is shown as '' because it would vanish otherwise: the case with an empty
  // port prints " serve --udp-port ''".
  for (const auto& a : c.args) *os << ' ' << (a.empty() ? "''" : a);
  // Values from the environment follow the arguments, as in "(no arguments) with
  // HOLLIMAR_DATA=/tmp/x". That tells apart cases that differ in nothing else.
  for (const auto& [n, v] : c.env) *os << " with " << n << '=' << v;
}

// The fixture holds nothing; it is the name by which the test body and its tables of cases find
// each other.
class ParserEndsTest : public ::testing::TestWithParam<EndCase> {};

// Each case checks three things: the code, the stream that must carry the text and the stream that
// must stay silent. Help that was asked for belongs on standard output, usage errors on standard
// error.
TEST_P(ParserEndsTest, ExitCodeAndStreams) {
  const EndCase& c = GetParam();
  const Outcome o = parse(c.args, c.env);
  // Both texts are added to the message, since they tell why the parser took another way than
  // expected.
  EXPECT_EQ(exit_code(o), c.code) << "out: " << o.out << "\nerr: " << o.err;
  // An empty expectation needs its own branch: searching for an empty string succeeds in every
  // text, so the `find` below would pass whatever had been printed.
  if (c.out_has.empty()) {
    EXPECT_EQ(o.out, "");
  } else {
    // Only a part of the text has to match, so the rest of a help page can change without touching
    // the table.
    EXPECT_NE(o.out.find(c.out_has), std::string::npos) << o.out;
  }
  if (c.err_has.empty()) {
    EXPECT_EQ(o.err, "");
  } else {
    EXPECT_NE(o.err.find(c.err_has), std::string::npos) << o.err;
  }
}

const std::string TOKEN_ENV = "HOLLIMAR_DIRECTORY_TOKEN";

// Help can be asked for with an option or with the `help` word, at the top and below `directory`,
// and gives code 0 on standard output. Help on an unknown subcommand is a usage error instead. The
// two version rows spell out the version number, so they have to change together with the
// program's.
INSTANTIATE_TEST_SUITE_P(
    HelpAndVersion, ParserEndsTest,
    ::testing::Values(
        EndCase{{"-V"}, {}, 0, "hollimar 0.1.4\n", ""},
        EndCase{{"--version"}, {}, 0, "hollimar 0.1.4\n", ""},
        EndCase{{"--help"}, {}, 0, "Usage: hollimar [OPTIONS] SUBCOMMAND", ""},
        EndCase{{"-h"}, {}, 0, "Hollimar: play the 2016 client on your own server", ""},
        EndCase{{"serve", "--help"}, {}, 0, "Usage: hollimar serve [OPTIONS]", ""},
        EndCase{{"play", "--help"}, {}, 0, "Start a local server and launch", ""},
        EndCase{{"directory", "list", "-h"}, {}, 0, "Usage: hollimar directory list", ""},
        EndCase{{"help"}, {}, 0, "Usage: hollimar [OPTIONS] SUBCOMMAND", ""},
        EndCase{{"help", "serve"}, {}, 0, "Usage: hollimar serve [OPTIONS]", ""},
        EndCase{{"help", "directory", "mine"}, {}, 0, "Usage: hollimar directory mine", ""},
        EndCase{{"directory", "help", "login"}, {}, 0, "Usage: hollimar directory login", ""},
        EndCase{{"help", "nosuch"}, {}, 2, "", "unrecognized subcommand 'nosuch'"}));

// Running a command that needs a subcommand without any arguments shows its usage, but on standard
// error and with code 2, as nothing was done. As soon as an argument is there, the shorter message
// about the missing subcommand takes its place. At the top `--data-dir` counts as such an argument
// while HOLLIMAR_DATA does not; below `directory` both count.
INSTANTIATE_TEST_SUITE_P(
    HelpInPlaceOfAUsageError, ParserEndsTest,
    ::testing::Values(
        EndCase{{}, {}, 2, "", "Usage: hollimar [OPTIONS] SUBCOMMAND"},
        // A bare run is a bare run also when the environment names a data directory.
        EndCase{{}, {{"HOLLIMAR_DATA", "/tmp/x"}}, 2, "", "Usage: hollimar [OPTIONS] SUBCOMMAND"},
        EndCase{{"directory"}, {}, 2, "", "Usage: hollimar directory [OPTIONS] SUBCOMMAND"},
        // Under `directory` a value from the environment counts as an argument: the missing
        // subcommand is named.
        EndCase{{"directory"}, {{"HOLLIMAR_DATA", "/tmp/x"}}, 2, "", "A subcommand is required"},
        EndCase{{"directory", "--data-dir", "d"}, {}, 2, "", "A subcommand is required"},
        EndCase{{"--data-dir", "d"}, {}, 2, "", "A subcommand is required"}));

// Most rows ask only for the name of the offending option in the message, not for its wording. The
// number rows sit just outside the accepted range: 65536 is one more than 16 bits hold, 4294967296
// one more than 32 bits and 18446744073709551616 one more than 64 bits. A token from the
// environment counts as given, so `serve` with only HOLLIMAR_DIRECTORY_TOKEN set fails for want of
// `--directory-server`. The address rows expect IPv4 in four plain decimal parts, and IPv6 without
// brackets or a zone.
INSTANTIATE_TEST_SUITE_P(
    UsageErrors, ParserEndsTest,
    ::testing::Values(
        EndCase{{"nosuch"}, {}, 2, "", "unrecognized subcommand 'nosuch'"},
        EndCase{{"directory", "nosuch"}, {}, 2, "", "unrecognized subcommand 'nosuch'"},
        EndCase{{"--bogus"}, {}, 2, "", "--bogus"}, EndCase{{"serve", "-V"}, {}, 2, "", "-V"},
        EndCase{{"serve", "--share", "--local-invite"}, {}, 2, "", "excludes"},
        EndCase{{"serve", "--directory-token", "t"}, {}, 2, "", "requires --directory-server"},
        EndCase{{"serve", "--directory-server", "1"}, {}, 2, "", "requires --directory-token"},
        EndCase{
            {"serve"}, {{"HOLLIMAR_DIRECTORY_TOKEN", "t"}}, 2, "", "requires --directory-server"},
        EndCase{{"serve", "--install-cloudflared"}, {}, 2, "", "requires --share"},
        EndCase{{"play", "--client", "c", "--windowed", "1x1", "--fullscreen", "2x2"},
                {},
                2,
                "",
                "excludes"},
        EndCase{{"play"}, {}, 2, "", "--client is required"},
        EndCase{{"join", "--client", "c"}, {}, 2, "", "--invite is required"},
        EndCase{{"join", "--invite", "i", "--client", "c", "--share"}, {}, 2, "", "--share"},
        EndCase{{"probe-invite"}, {}, 2, "", "--invite is required"},
        EndCase{{"inspect"}, {}, 2, "", "--client is required"},
        EndCase{{"launchline"}, {}, 2, "", "--user is required"},
        EndCase{{"reset-character"}, {}, 2, "", "--user is required"},
        EndCase{{"accounts", "--user", "x"}, {}, 2, "", "--user"},
        EndCase{{"serve", "--udp-port", "65536"}, {}, 2, "", "--udp-port"},
        EndCase{{"serve", "--http-port", "-1"}, {}, 2, "", "--http-port"},
        EndCase{{"serve", "--udp-port", "0x10"}, {}, 2, "", "--udp-port"},
        EndCase{{"serve", "--udp-port", ""}, {}, 2, "", "--udp-port"},
        EndCase{{"serve", "--bind", "1.2.3"}, {}, 2, "", "--bind"},
        // Forms some systems' readers take besides the standard one.
        EndCase{{"serve", "--bind", "127.1"}, {}, 2, "", "--bind"},
        EndCase{{"serve", "--bind", "0x7f.0.0.1"}, {}, 2, "", "--bind"},
        EndCase{{"serve", "--advertise", "010.0.0.1"}, {}, 2, "", "--advertise"},
        EndCase{{"serve", "--bind", "[::1]"}, {}, 2, "", "--bind"},
        EndCase{{"serve", "--bind", "::ffff:1.2.3"}, {}, 2, "", "--bind"},
        EndCase{{"serve", "--bind", "fe80::1%lo"}, {}, 2, "", "--bind"},
        EndCase{{"serve", "--advertise", "::1"}, {}, 2, "", "--advertise"},
        EndCase{{"serve", "--directory-token", "t", "--directory-server", "18446744073709551616"},
                {},
                2,
                "",
                "--directory-server"},
        EndCase{{"serve", "--directory-token", "t", "--directory-server", "-3"},
                {},
                2,
                "",
                "--directory-server"},
        EndCase{{"serve", "--directory-token", "t", "--directory-server=+"},
                {},
                2,
                "",
                "--directory-server"},
        EndCase{{"serve", "--directory-token", "t", "--directory-server", "7a"},
                {},
                2,
                "",
                "--directory-server"},
        EndCase{{"serve", "--bind"}, {}, 2, "", "--bind"},
        EndCase{{"directory", "list"}, {}, 2, "", "--directory-token is required"},
        EndCase{{"directory", "mine"}, {}, 2, "", "--directory-token is required"},
        EndCase{{"directory", "register", "--email", "e"}, {}, 2, "", "--username is required"},
        EndCase{{"directory", "login"}, {}, 2, "", "--email is required"},
        EndCase{{"directory", "login", "--email", "e", "--password", "p"}, {}, 2, "", "--password"},
        EndCase{{"directory", "list", "--directory-token", "t", "--online=true"},
                {},
                2,
                "",
                "--online takes no value"},
        EndCase{{"directory", "login", "--email", "e", "--password-stdin=1"},
                {},
                2,
                "",
                "--password-stdin takes no value"},
        EndCase{
            {"directory", "list", "--directory-token", "t", "--online", "yes"}, {}, 2, "", "yes"},
        EndCase{{"directory", "list", "--directory-token", "t", "--page", "4294967296"},
                {},
                2,
                "",
                "--page"},
        EndCase{
            {"directory", "list", "--directory-token", "t", "--page", "-1"}, {}, 2, "", "--page"}));

// ---- Command lines the parser accepts, and what the record holds.

struct AcceptCase {
  // Shown in failure messages only. The suites pass no name generator, so GoogleTest numbers the
  // tests themselves by position.
  const char* name;
  std::vector<std::string> args;
  Env env;
  // Called only once the result is known to hold a `Cli`, so a check can go straight to the
  // fields.
  std::function<void(const Cli&)> check;
};

// Without this GoogleTest would print the raw bytes of the struct, as a `std::function` has no
// readable form.
void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class AcceptedTest : public ::testing::TestWithParam<AcceptCase> {};

// Runs the common checks for an accepted command line, then leaves the fields to the case's own
// function.
TEST_P(AcceptedTest, Record) {
  const AcceptCase& c = GetParam();
  const Outcome o = parse(c.args, c.env);
  // Has to be an ASSERT: with a refused command line the test must stop here, because the
  // `std::get` at the end would throw. The parser's error text goes into the message.
  ASSERT_TRUE(std::holds_alternative<Cli>(o.result)) << o.err;
  // Accepted command lines must print nothing. `run` writes both texts to the console before it
  // starts the subcommand, so a stray line would show up ahead of the real output.
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  c.check(std::get<Cli>(o.result));
}

// Reads the chosen subcommand as `T`. The reference points into `cli`, so it is valid only as long
// as that record is.
template <typename T>
const T& as(const Cli& cli) {
  const T* v = std::get_if<T>(&cli.command);
  // A function that returns a reference cannot use an ASSERT, and there is nothing to return here.
  // GoogleTest reports the exception as a failure of the running test.
  if (v == nullptr) throw std::runtime_error("another subcommand was read");
  return *v;
}

// The same one level down: `Directory` holds a variant of its own, so the outer choice is checked
// by `as` first and the inner one here. Each level has its own message.
template <typename T>
const T& as_directory(const Cli& cli) {
  const T* v = std::get_if<T>(&as<Directory>(cli).command);
  if (v == nullptr) throw std::runtime_error("another directory subcommand was read");
  return *v;
}

// Shared by `serve`, `play` and `probe`, which have to agree on these values: a probe run without
// options looks for the stable where a plain `serve` puts it.
void expect_default_server(const ServerArgs& s) {
  EXPECT_EQ(s.bind.to_string(), "127.0.0.1");
  EXPECT_EQ(s.advertise.to_string(), "127.0.0.1");
  EXPECT_EQ(s.udp_port, 31416);
  EXPECT_EQ(s.http_port, 31417);
  EXPECT_FALSE(s.game_config.has_value());
}

// Tests whether the options were given, not what they hold. A language given as an empty text
// would count as present and fail here.
void expect_no_display(const DisplayArgs& d) {
  EXPECT_FALSE(d.windowed || d.fullscreen || d.language || d.window_name);
}

// One or more rows for each subcommand except `directory`, which has its own suite. The rows with
// the least arguments fix the defaults; the others give values and check that each lands in its
// own field.
INSTANTIATE_TEST_SUITE_P(
    Subcommands, AcceptedTest,
    ::testing::Values(
        AcceptCase{"serve_defaults",
                   {"serve"},
                   {},
                   [](const Cli& cli) {
                     const auto& s = as<Serve>(cli);
                     expect_default_server(s.server);
                     EXPECT_FALSE(s.names_from.has_value());
                     EXPECT_FALSE(s.share.share);
                     EXPECT_FALSE(s.share.install_cloudflared);
                     EXPECT_FALSE(s.listing.local_invite);
                     // Compared with the constant, so the default address can change without
                     // touching this row.
                     EXPECT_EQ(s.listing.directory_url, DEFAULT_DIRECTORY_URL);
                     // Absent rather than empty: `run_serve` skips the directory when the token or
                     // the id has no value.
                     EXPECT_FALSE(s.listing.directory_token.has_value());
                     EXPECT_FALSE(s.listing.directory_server.has_value());
                     EXPECT_FALSE(cli.data_dir.has_value());
                   }},
        AcceptCase{"serve_values",
                   {"serve", "--bind", "::", "--advertise=192.168.1.20", "--udp-port", "0",
                    "--http-port", "+08080", "--game-config", "g.json", "--names-from", "game",
                    "--share", "--install-cloudflared"},
                   {},
                   [](const Cli& cli) {
                     const auto& s = as<Serve>(cli);
                     // `--bind` takes an IPv6 address, while `--advertise` refuses one, as the
                     // usage error for "::1" shows.
                     EXPECT_TRUE(s.server.bind.is_v6());
                     EXPECT_EQ(s.server.bind.to_string(), "::");
                     // Given as `--advertise=...` in one argument, where the other options of this
                     // row use two. Both forms must work.
                     EXPECT_EQ(s.server.advertise.to_string(), "192.168.1.20");
                     // Port 0 is a value of its own and must not be replaced by the default 31416.
                     EXPECT_EQ(s.server.udp_port, 0);
                     // Given as "+08080": the plus sign is allowed, and a leading zero does not
                     // switch to octal, so the result is 8080.
                     EXPECT_EQ(s.server.http_port, 8080);
                     EXPECT_EQ(s.server.game_config, std::filesystem::path("g.json"));
                     EXPECT_EQ(s.names_from, std::filesystem::path("game"));
                     EXPECT_TRUE(s.share.share);
                     EXPECT_TRUE(s.share.install_cloudflared);
                   }},
        AcceptCase{"serve_listing_from_command_line",
                   {"serve", "--local-invite", "--directory-token", "tok", "--directory-server",
                    "18446744073709551615", "--directory-url", "http://127.0.0.1:8000"},
                   {},
                   [](const Cli& cli) {
                     // `--local-invite` goes together with the listing options; only `--share`
                     // excludes it.
                     const auto& l = as<Serve>(cli).listing;
                     EXPECT_TRUE(l.local_invite);
                     EXPECT_EQ(l.directory_token, "tok");
                     // The largest 64-bit number still has to arrive whole. One more is refused,
                     // as a usage error row checks.
                     EXPECT_EQ(l.directory_server, std::numeric_limits<std::uint64_t>::max());
                     EXPECT_EQ(l.directory_url, "http://127.0.0.1:8000");
                   }},
        AcceptCase{"serve_token_from_environment",
                   {"serve", "--directory-server", "+7"},
                   {{"HOLLIMAR_DIRECTORY_TOKEN", "env-token"},
                    {"HOLLIMAR_DIRECTORY_URL", "http://env.test"}},
                   [](const Cli& cli) {
                     // `--directory-server` needs a token, and one from the environment meets that
                     // need just as well as the option.
                     const auto& l = as<Serve>(cli).listing;
                     EXPECT_EQ(l.directory_token, "env-token");
                     EXPECT_EQ(l.directory_server, 7u);
                     EXPECT_EQ(l.directory_url, "http://env.test");
                   }},
        AcceptCase{"serve_command_line_wins_over_environment",
                   {"serve", "--directory-server", "0", "--directory-token", "cli-token",
                    "--directory-url", "http://cli.test"},
                   {{"HOLLIMAR_DIRECTORY_TOKEN", "env-token"},
                    {"HOLLIMAR_DIRECTORY_URL", "http://env.test"}},
                   [](const Cli& cli) {
                     // Each variable is set to something else than its option, so a mix-up of the
                     // two sources shows in the values.
                     const auto& l = as<Serve>(cli).listing;
                     EXPECT_EQ(l.directory_token, "cli-token");
                     // An id of 0 counts as given: the field holds 0 and is not left empty.
                     EXPECT_EQ(l.directory_server, 0u);
                     EXPECT_EQ(l.directory_url, "http://cli.test");
                   }},
        AcceptCase{"play_client_only",
                   {"play", "--client", "X"},
                   {},
                   [](const Cli& cli) {
                     // `--client` is the only option `play` insists on; all else checked here is a
                     // default.
                     const auto& p = as<Play>(cli);
                     EXPECT_EQ(p.client, std::filesystem::path("X"));
                     EXPECT_EQ(p.user, "rider");
                     expect_no_display(p.display);
                     EXPECT_FALSE(p.share.share);
                     expect_default_server(p.server);
                   }},
        AcceptCase{"play_display_and_share",
                   {"play", "--client", "X", "--user", "anna", "--windowed", "1600x900",
                    "--language", "", "--window-name", "Second", "--share", "--udp-port", "4000"},
                   {},
                   [](const Cli& cli) {
                     // Display, sharing and server options are mixed in one command line to show
                     // that each group is filled on its own.
                     const auto& p = as<Play>(cli);
                     EXPECT_EQ(p.user, "anna");
                     // The size is kept as text. The parser does not split it into width and
                     // height here.
                     EXPECT_EQ(p.display.windowed, "1600x900");
                     // `--windowed` and `--fullscreen` exclude each other, so giving one must
                     // leave the other without a value.
                     EXPECT_FALSE(p.display.fullscreen.has_value());
                     EXPECT_EQ(p.display.language, "");  // an empty code passes the parser
                     EXPECT_EQ(p.display.window_name, "Second");
                     EXPECT_TRUE(p.share.share);
                     EXPECT_EQ(p.server.udp_port, 4000);
                   }},
        AcceptCase{"join_defaults",
                   {"join", "--invite", "I", "--client", "C"},
                   {},
                   [](const Cli& cli) {
                     // `join` needs both the invite and the client folder. It takes no server
                     // options, as it starts no stable of its own.
                     const auto& j = as<Join>(cli);
                     EXPECT_EQ(j.invite, "I");
                     EXPECT_EQ(j.client, std::filesystem::path("C"));
                     // The same default name as for `play`.
                     EXPECT_EQ(j.user, "rider");
                     expect_no_display(j.display);
                   }},
        AcceptCase{
            "join_fullscreen",
            {"join", "--invite", "I", "--client", "C", "--fullscreen", "1920x1080"},
            {},
            [](const Cli& cli) { EXPECT_EQ(as<Join>(cli).display.fullscreen, "1920x1080"); }},
        AcceptCase{"probe_invite_defaults",
                   {"probe-invite", "--invite", "I"},
                   {},
                   [](const Cli& cli) {
                     EXPECT_EQ(as<ProbeInvite>(cli).invite, "I");
                     // `probe` shares this default, which differs from the "rider" of `play` and
                     // `join`.
                     EXPECT_EQ(as<ProbeInvite>(cli).user, "selftest");
                   }},
        AcceptCase{"inspect",
                   {"inspect", "--client", "game dir"},
                   {},
                   [](const Cli& cli) {
                     // The space stays part of the path: arguments arrive already split and must
                     // not be split again.
                     EXPECT_EQ(as<Inspect>(cli).client, std::filesystem::path("game dir"));
                   }},
        AcceptCase{"launchline",
                   {"launchline", "--user", "u", "--http-port", "9"},
                   {},
                   [](const Cli& cli) {
                     // `--user` has no default here, unlike for `play` and `join`; leaving it out
                     // is a usage error.
                     EXPECT_EQ(as<Launchline>(cli).user, "u");
                     // `launchline` takes the server options too, so a port other than the default
                     // can be passed to it.
                     EXPECT_EQ(as<Launchline>(cli).server.http_port, 9);
                   }},
        AcceptCase{"probe_defaults",
                   {"probe"},
                   {},
                   [](const Cli& cli) {
                     // `probe` is complete without any option.
                     EXPECT_EQ(as<Probe>(cli).user, "selftest");
                     expect_default_server(as<Probe>(cli).server);
                   }},
        AcceptCase{"accounts",
                   {"accounts"},
                   {},
                   [](const Cli& cli) { EXPECT_NO_THROW(as<Accounts>(cli)); }},
        AcceptCase{"reset_character", {"reset-character", "--user", "u"}, {}, [](const Cli& cli) {
                     EXPECT_EQ(as<ResetCharacter>(cli).user, "u");
                   }}));

// Subcommands below `directory`. Their records keep the site address in a part called `site`,
// while the token is a field of `list` and `mine` alone in these rows.
INSTANTIATE_TEST_SUITE_P(
    DirectorySubcommands, AcceptedTest,
    ::testing::Values(AcceptCase{"list_defaults",
                                 {"directory", "list", "--directory-token", "T"},
                                 {},
                                 [](const Cli& cli) {
                                   const auto& l = as_directory<DirectoryList>(cli);
                                   EXPECT_EQ(l.site.directory_url, DEFAULT_DIRECTORY_URL);
                                   EXPECT_EQ(l.directory_token, "T");
                                   // No value means that the search was not asked for, which the
                                   // record keeps apart from an empty search text.
                                   EXPECT_FALSE(l.search.has_value());
                                   EXPECT_FALSE(l.language.has_value());
                                   EXPECT_FALSE(l.online);
                                   // Pages start at 1 when nothing is given.
                                   EXPECT_EQ(l.page, 1u);
                                 }},
                      AcceptCase{"list_values_token_from_environment",
                                 {"directory", "list", "--search", " hay ", "--language", "nl",
                                  "--online", "--page", "0"},
                                 {{"HOLLIMAR_DIRECTORY_TOKEN", "env-token"}},
                                 [](const Cli& cli) {
                                   // The token comes from the environment, which is enough for
                                   // `list`, although it calls for a token.
                                   const auto& l = as_directory<DirectoryList>(cli);
                                   EXPECT_EQ(l.directory_token, "env-token");
                                   // Blanks around the search text are kept; the parser does not
                                   // trim values.
                                   EXPECT_EQ(l.search, " hay ");
                                   EXPECT_EQ(l.language, "nl");
                                   EXPECT_TRUE(l.online);
                                   // The parser accepts page 0 and passes it on unchanged. It
                                   // refuses only what is no number or does not fit in 32 bits.
                                   EXPECT_EQ(l.page, 0u);
                                 }},
                      AcceptCase{"mine_token_from_environment",
                                 {"directory", "mine"},
                                 {{"HOLLIMAR_DIRECTORY_TOKEN", "env-token"},
                                  {"HOLLIMAR_DIRECTORY_URL", "http://env.test"}},
                                 [](const Cli& cli) {
                                   // Both values come from the environment, which has to reach
                                   // options two levels down as well.
                                   const auto& m = as_directory<DirectoryMine>(cli);
                                   EXPECT_EQ(m.directory_token, "env-token");
                                   EXPECT_EQ(m.site.directory_url, "http://env.test");
                                 }},
                      AcceptCase{"register",
                                 {"directory", "register", "--email", "E", "--username", "U"},
                                 {},
                                 [](const Cli& cli) {
                                   // No token is needed to register, and the site address falls
                                   // back to the default.
                                   const auto& r = as_directory<DirectoryRegister>(cli);
                                   EXPECT_EQ(r.email, "E");
                                   EXPECT_EQ(r.username, "U");
                                   EXPECT_EQ(r.site.directory_url, DEFAULT_DIRECTORY_URL);
                                 }},
                      AcceptCase{"login",
                                 {"directory", "login", "--email", "e", "--password-stdin"},
                                 {},
                                 [](const Cli& cli) {
                                   const auto& l = as_directory<DirectoryLogin>(cli);
                                   EXPECT_EQ(l.email, "e");
                                   // Only the wish to read the password from standard input is
                                   // recorded. The password itself cannot be given as an argument:
                                   // `--password` is a usage error.
                                   EXPECT_TRUE(l.password_stdin);
                                 }},
                      AcceptCase{"login_without_flag",
                                 {"directory", "login", "--email", "e"},
                                 {},
                                 [](const Cli& cli) {
                                   // The flag may be left out without making the command line
                                   // wrong.
                                   EXPECT_FALSE(as_directory<DirectoryLogin>(cli).password_stdin);
                                 }}));

// `--data-dir` belongs to the whole program, so it is accepted before the subcommand, after it and
// below `directory`, and lands in the same field. HOLLIMAR_DATA fills that field only when the
// option is absent, wherever the option stands. The last row checks that the path is kept as
// typed: paths compare part by part, so "./a/../b" shortened to "b" would not be equal.
INSTANTIATE_TEST_SUITE_P(
    DataDir, AcceptedTest,
    ::testing::Values(
        AcceptCase{"before_subcommand",
                   {"--data-dir", "D", "accounts"},
                   {},
                   [](const Cli& cli) { EXPECT_EQ(cli.data_dir, std::filesystem::path("D")); }},
        AcceptCase{"after_subcommand",
                   {"accounts", "--data-dir=D"},
                   {},
                   [](const Cli& cli) { EXPECT_EQ(cli.data_dir, std::filesystem::path("D")); }},
        AcceptCase{"after_directory_subcommand",
                   {"directory", "mine", "--directory-token", "t", "--data-dir", "D"},
                   {},
                   [](const Cli& cli) { EXPECT_EQ(cli.data_dir, std::filesystem::path("D")); }},
        AcceptCase{"environment_only",
                   {"accounts"},
                   {{"HOLLIMAR_DATA", "E"}},
                   [](const Cli& cli) { EXPECT_EQ(cli.data_dir, std::filesystem::path("E")); }},
        AcceptCase{"option_wins_before",
                   {"--data-dir", "D", "accounts"},
                   {{"HOLLIMAR_DATA", "E"}},
                   [](const Cli& cli) { EXPECT_EQ(cli.data_dir, std::filesystem::path("D")); }},
        AcceptCase{"option_wins_after",
                   {"accounts", "--data-dir", "D"},
                   {{"HOLLIMAR_DATA", "E"}},
                   [](const Cli& cli) { EXPECT_EQ(cli.data_dir, std::filesystem::path("D")); }},
        AcceptCase{
            "relative_path_unchanged",
            {"--data-dir", "./a/../b", "accounts"},
            {},
            [](const Cli& cli) { EXPECT_EQ(cli.data_dir, std::filesystem::path("./a/../b")); }}));

// ---- Help pages.

std::string help_of(const std::vector<std::string>& args, const Env& env = {}) {
  // Goes through `parse`, so a help page never shows values from the real environment, only those
  // of `env`.
  const Outcome o = parse(args, env);
  // An EXPECT, because GoogleTest's ASSERT macros cannot be used in a function that returns a
  // value. After a failure the caller goes on with whatever text there is.
  EXPECT_EQ(exit_code(o), 0) << o.err;
  return o.out;
}

// The help line of one option, from its long name to the end of the line.
std::string option_line(const std::string& help, const std::string& option) {
  // The line feed and the two blanks tie the match to the start of an option's line, so mentions
  // inside help texts are passed over. The blank at the end keeps a name from matching a longer
  // one that begins the same way.
  const auto at = help.find("\n  " + option + " ");
  // An empty result makes the caller's comparison fail with a readable difference, where `substr`
  // with this position would cut out something unrelated.
  if (at == std::string::npos) return {};
  // The search starts one further on, because `at` itself is the line feed before the option.
  const auto end = help.find('\n', at + 1);
  // Skips the line feed and two blanks. For "\n  --page X\n" found at 0, the end is 11 and the 8
  // characters from 3 on are "--page X". On a last line without a line feed the count gets huge,
  // and `substr` cuts it at the end of the text.
  return help.substr(at + 3, end - at - 3);
}

// Collapses runs of spaces so the check does not depend on the column layout.
std::string squeeze(const std::string& s) {
  // Built up character by character, so a blank can be judged by the one kept before it.
  std::string out;
  for (char c : s) {
    // Drops a blank only when a blank was kept just before: "a   b" becomes "a b". A run at the
    // very start shrinks to one blank and does not disappear, and other white space is left alone.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // Blanks at the end have been removed by now, so padding behind the last column does not count.
  return out;
}

// The list below is the expected order on the help page. An option added to `serve` elsewhere does
// not fail this test as long as these keep their order.
TEST(HelpTest, ServeListsOptionsInRegistrationOrder) {
  const std::string help = help_of({"serve", "--help"});
  std::size_t last = 0;
  for (const char* option : {"--bind", "--advertise", "--udp-port", "--http-port", "--game-config",
                             "--names-from", "--share", "--install-cloudflared", "--local-invite",
                             "--directory-url", "--directory-token", "--directory-server"}) {
    // Searches from the start of the page each time, so an option in the wrong place is still
    // found, and the failure speaks of order and not of a missing option.
    const auto at = help.find(std::string("\n  ") + option + " ");
    // Has to stop the test: "not found" is the largest possible position, so it would pass the
    // next check and make all later options fail.
    ASSERT_NE(at, std::string::npos) << option;
    EXPECT_GT(at, last) << option;
    last = at;
  }
}

// Compares whole option lines, squeezed, so that a missing or added part such as a default or a
// variable's name is noticed.
TEST(HelpTest, OptionLinesShowValueNamesHelpEnvironmentAndDefaults) {
  const std::string serve = help_of({"serve", "--help"});
  // Options without a help text still show the value's name and the default.
  EXPECT_EQ(squeeze(option_line(serve, "--udp-port")), "--udp-port <UDP_PORT> [default: 31416]");
  EXPECT_EQ(squeeze(option_line(serve, "--http-port")), "--http-port <HTTP_PORT> [default: 31417]");
  EXPECT_EQ(squeeze(option_line(serve, "--bind")),
            "--bind <BIND> Address to listen on. Use 0.0.0.0 to accept other computers (private "
            "multiplayer) [default: 127.0.0.1]");
  EXPECT_EQ(squeeze(option_line(serve, "--install-cloudflared")),
            "--install-cloudflared Download cloudflared from Cloudflare's GitHub releases if it "
            "is not installed");

  const std::string list = help_of({"directory", "list", "--help"});
  EXPECT_EQ(squeeze(option_line(list, "--page")), "--page <PAGE> [default: 1]");
  // The variable is named without its value; the test on the token below covers the case where it
  // is set.
  EXPECT_EQ(squeeze(option_line(list, "--directory-token")),
            "--directory-token <DIRECTORY_TOKEN> [env: HOLLIMAR_DIRECTORY_TOKEN]");
  // A required option without help text or default shows its value's name and nothing more.
  EXPECT_EQ(squeeze(option_line(help_of({"directory", "register", "--help"}), "--email")),
            "--email <EMAIL>");

  // --client is described under play only.
  EXPECT_EQ(squeeze(option_line(help_of({"join", "--help"}), "--client")), "--client <CLIENT>");
  // The same option has its own text per subcommand, so the text for `play` must not appear on the
  // page of `join`.
  EXPECT_EQ(squeeze(option_line(help_of({"play", "--help"}), "--client")),
            "--client <CLIENT> Game folder (the one containing PXStudioRuntimeMMO.exe)");
}

// Help pages get copied into messages and bug reports, so the token must not be on them. The
// address is no secret and is shown to tell which site is in use.
TEST(HelpTest, TokenValueNeverShownUrlValueShown) {
  const Env env{{"HOLLIMAR_DIRECTORY_TOKEN", "s3cret-t0ken"},
                {"HOLLIMAR_DIRECTORY_URL", "http://127.0.0.1:8000"}};
  // `serve`, `list` and `mine` each take both the token and the address, so each page is checked.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"serve", "--help"}, {"directory", "list", "--help"}, {"directory", "mine", "--help"}}) {
    const std::string help = help_of(args, env);
    // Searches the whole page and not just the option's line, so the value may not turn up
    // anywhere.
    EXPECT_EQ(help.find("s3cret-t0ken"), std::string::npos) << help;
    EXPECT_NE(help.find("[env: HOLLIMAR_DIRECTORY_TOKEN]"), std::string::npos) << help;
    // The value in use and the default stand side by side, so the default stays visible while the
    // variable overrides it.
    EXPECT_NE(help.find("[env: HOLLIMAR_DIRECTORY_URL=http://127.0.0.1:8000] [default: " +
                        std::string(DEFAULT_DIRECTORY_URL) + "]"),
              std::string::npos)
        << help;
  }
  // Unset, the variable is still named, with an empty value.
  EXPECT_NE(help_of({"directory", "mine", "--help"}).find("[env: HOLLIMAR_DIRECTORY_URL=]"),
            std::string::npos);
}

// Checks the describing texts that mention the site or show an example. The site's name is taken
// from its constant, so only the words around it are fixed here.
TEST(HelpTest, AboutTextsOfDirectoryAndItsSubcommands) {
  const std::string top = help_of({"--help"});
  EXPECT_NE(top.find("Your " + std::string(SITE_HOST) +
                     " account and the members' stable directory: join the waitlist, sign in, "
                     "browse, find your stables' ids"),
            std::string::npos);
  // The page of `directory` lists its subcommands with their texts, so one page is enough to check
  // both.
  const std::string directory = help_of({"help", "directory"});
  EXPECT_NE(directory.find("Join the " + std::string(SITE_HOST) + " waitlist with an email"),
            std::string::npos);
  EXPECT_NE(directory.find("Sign in and print a token for `serve --directory-token`"),
            std::string::npos);
  const std::string join = help_of({"join", "--help"});
  // The example code is checked in two pieces, its introduction and its end; the part between them
  // is free to change.
  EXPECT_NE(join.find("Invite code, e.g. "), std::string::npos);
  EXPECT_NE(join.find(".trycloudflare.com/WQ4NB7TZ3H"), std::string::npos);
}

// Names come from the type held in the command, so empty records are enough. For `directory` both
// words are given, as the user types them.
TEST(CommandNameTest, NamesAsTyped) {
  EXPECT_EQ(command_name(Serve{}), "serve");
  EXPECT_EQ(command_name(ResetCharacter{}), "reset-character");
  EXPECT_EQ(command_name(Directory{DirectoryMine{}}), "directory mine");
}

// ---- Strict numbers.

struct NumberCase {
  // One text is read at two widths, so that each row shows where the width alone decides.
  std::string text;
  // No value in either field means that the text must be refused, not read as 0.
  std::optional<std::uint64_t> u64;
  std::optional<std::uint16_t> u16;
};

using testsupport::visible;

// Some texts are empty or hold blanks or bytes outside ASCII, so they are passed through `visible`
// for the failure message.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << visible(c.text); }

class DecimalTest : public ::testing::TestWithParam<NumberCase> {};

// Both widths go through the same template, so the rules for signs and stray characters have to
// agree and only the upper limit differs.
TEST_P(DecimalTest, OnlyDigitsWithOptionalPlus) {
  const NumberCase& c = GetParam();
  EXPECT_EQ(parse_decimal<std::uint64_t>(c.text), c.u64) << c.text;
  EXPECT_EQ(parse_decimal<std::uint16_t>(c.text), c.u16) << c.text;
}

// A number is digits with at most one plus sign in front. 65536 fits 64 bits but not 16, so only
// the second value is missing; 18446744073709551616 fits neither. "-0" is refused although zero is
// in range, because the minus sign itself is not allowed. Blanks, a trailing letter, a hex prefix,
// an exponent and a digit separator each refuse the whole text; the digits before them are not
// used.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecimalTest,
    ::testing::Values(
        NumberCase{"0", 0, 0}, NumberCase{"+7", 7, 7}, NumberCase{"007", 7, 7},
        NumberCase{"65535", 65535, 65535}, NumberCase{"65536", 65536, std::nullopt},
        NumberCase{"18446744073709551615", 18446744073709551615ull, std::nullopt},
        NumberCase{"18446744073709551616", std::nullopt, std::nullopt},
        NumberCase{"", std::nullopt, std::nullopt}, NumberCase{"+", std::nullopt, std::nullopt},
        NumberCase{"-1", std::nullopt, std::nullopt}, NumberCase{"-0", std::nullopt, std::nullopt},
        NumberCase{"++1", std::nullopt, std::nullopt}, NumberCase{" 1", std::nullopt, std::nullopt},
        NumberCase{"1 ", std::nullopt, std::nullopt}, NumberCase{"7a", std::nullopt, std::nullopt},
        NumberCase{"0x10", std::nullopt, std::nullopt},
        NumberCase{"1e3", std::nullopt, std::nullopt},
        NumberCase{"1_000", std::nullopt, std::nullopt},
        NumberCase{"\xd9\xa3", std::nullopt, std::nullopt}));  // Arabic-Indic 3

}  // namespace
}  // namespace hollimar::cli
