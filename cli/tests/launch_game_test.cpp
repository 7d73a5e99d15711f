// The game launch with a shell script as the client's runner: what reaches the client and
// the log, the refusals that come before anything is copied or started, the game's end
// (exit code or signal), Ctrl+C or the failure of the side it plays on while it runs, and the
// folder report and resolution reader.
#include "cli/launch_game.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/error.hpp"
#include "platform/platform.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::EnvGuard;
using testsupport::LogCapture;
using testsupport::read_file;
using testsupport::write_script;

// A refused text gives an error string rather than an exception, so one table can hold good and
// bad input alike.
TEST(ParseResolutionTest, Values) {
  struct Case {
    std::string text;
    std::expected<Resolution, std::string> result;
  };
  // Each number must fit 32 unsigned bits: 4294967295 passes and 4294967296 is refused. White
  // space around a number is dropped, Unicode spaces included, but inside one it is an error, as
  // in "16 00". "1x2x3" has an x to split at, so it fails on a digit and not on the shape. A lone
  // sign counts as a bad digit, while nothing at all counts as an empty string.
  const std::vector<Case> cases = {
      {"1600x900", Resolution{1600, 900}},
      {"1600X900", Resolution{1600, 900}},
      {" 1600 x 900 ", Resolution{1600, 900}},
      {"\u00A01600\tx900\u3000", Resolution{1600, 900}},
      {"+1600x+900", Resolution{1600, 900}},
      {"0x0", Resolution{0, 0}},
      {"4294967295x1", Resolution{4294967295U, 1}},
      {"1600", std::unexpected("resolution must look like 1600x900")},
      {"", std::unexpected("resolution must look like 1600x900")},
      {"1600xabc", std::unexpected("invalid digit found in string")},
      {"x900", std::unexpected("cannot parse integer from empty string")},
      {"1600x ", std::unexpected("cannot parse integer from empty string")},
      {"5000000000x900", std::unexpected("number too large to fit in target type")},
      {"4294967296x900", std::unexpected("number too large to fit in target type")},
      {"1x2x3", std::unexpected("invalid digit found in string")},
      {"-1x900", std::unexpected("invalid digit found in string")},
      {"+x900", std::unexpected("invalid digit found in string")},
      {"16 00x900", std::unexpected("invalid digit found in string")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_resolution(c.text), c.result) << c.text;
}

TEST(ReportClientTest, RecordsOfTheFolder) {
  client::ClientInstall install;
  install.root = "/games/px";
  install.exe_sha256 = std::string(64, 'f');
  install.build = client::ClientBuild{client::BUILD_3903_TIMESTAMP};
  {
    // The inner block ends this capture before the second one starts. ElementsAre with a single
    // matcher also proves that build 3903 with no extra files logs one record and no warning.
    LogCapture log;
    report_client(install);
    EXPECT_THAT(log.lines(),
                ElementsAre(::testing::EndsWith(" INFO hollimar: client found root=/games/px "
                                                "build=Build3903 sha256=" +
                                                std::string(64, 'f') + "\n")));
  }
  // Any timestamp other than the known one will do; the number itself has to show up in the
  // record.
  install.build = client::ClientBuild{5};
  install.third_party_files = {"winmm.dll", "patch.dll"};
  LogCapture log;
  report_client(install);
  EXPECT_TRUE(log.has({"client found", "build=Unknown { timestamp: 5 }"}));
  EXPECT_TRUE(
      log.has({"WARN", "this is not build 3903; Hollimar targets the 2016 build 3903 client"}));
  EXPECT_TRUE(log.has({"third-party files next to the game are left untouched and not loaded",
                       "files=[\"winmm.dll\", \"patch.dll\"]"}));
}

// The line break that ends the text adds no empty last line, so "a\nb\n" gives two entries, while
// an empty argument in the middle still counts as one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test sets target_, display_ and the runner script, calls launch(), and then reads the
// report file and the captured log. Members are destroyed in reverse order, so side_ and pool_
// have to stay below io_, which side_ takes its executor from.
class LaunchGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the client is a shell script started through a runner, which only a "
                    "system that cannot start Windows programs uses";
#endif
    // These files go into the game folder before launch() inspects it. The tests expect
    // "-Language=EN" when no language is chosen.
    game_.write_client();
    game_.write_data("Word_EN.pxw", "");
    game_.write_data("Word_DE.pxw", "");
    target_.user_name = "rider";
    target_.launcher_hash = "0123456789abcdef0123456789abcdef";
    target_.server_ip = asio::ip::make_address_v4("127.0.0.1");
    target_.user_id = 7;
    target_.udp_port = 31416;
    target_.launcher_port = 31417;
  }

  // A runner that writes its arguments to `report`, then runs `tail`.
  void runner(const std::string& tail) {
    // The report is opened with ">", so each launch replaces the one before. It holds one argument
    // per line, starting with the path of the client's executable. The exit status of `tail`
    // becomes that of the script, which is how a test picks the game's end.
    const fs::path script = dir_.path() / "runner";
    write_script(script,
                 "for a in \"$@\"; do echo \"$a\"; done > '" + report().string() + "'\n" + tail);
    env_.set("HOLLIMAR_CLIENT_RUNNER", script.string());
  }

  fs::path report() const { return dir_.path() / "report"; }

  // A game that runs until the test creates `release`; `started` and `ended` appear as it
  // starts and ends.
  struct HeldGame {
    fs::path started;
    fs::path release;
    fs::path ended;
  };
  // The test and the shell process signal each other through files alone. The script looks for
  // `release` every 0.05 seconds. By the time `started` exists the report has been written, and
  // `ended` can only appear after `release`.
  HeldGame held_game() {
    HeldGame game{dir_.path() / "started", dir_.path() / "release", dir_.path() / "ended"};
    runner("touch '" + game.started.string() + "'; while [ ! -e '" + game.release.string() +
           "' ]; do sleep 0.05; done; touch '" + game.ended.string() + "'");
    return game;
  }
  fs::path data() const { return dir_.path() / "data"; }

  // Runs the launch on the test's runtime; its error, or "" when it succeeds.
  std::string launch() {
    // A finished run() leaves the context stopped. Without restart() a second launch in the same
    // test would run nothing, and result.get() would wait for ever.
    io_.restart();
    fs::path data_dir = data();
    // The folder is inspected anew for each launch, because the install is moved into the
    // coroutine. A failed inspection is not handled here, so the game folder must be a valid one.
    client::ClientInstall install = *client::inspect(game_.root());
    // The token is taken at each launch, so a stop that a test requested beforehand is already
    // visible to the coroutine when it starts.
    async::StopToken side_failed = side_.token();
    auto result =
        asio::co_spawn(io_,
                       launch_game(target_, std::move(data_dir), display_, std::move(install),
                                   pool_.get_executor(), std::move(side_failed)),
                       asio::use_future);
    // Blocks the calling thread until the launch is over. A test that has to act while the game
    // runs must therefore call launch() from another thread.
    io_.run();
    try {
      // get() rethrows what the coroutine threw. chain_text() takes no argument, so it has to be
      // called inside the handler, while that exception is still the current one.
      result.get();
    } catch (...) {
      return error::chain_text();
    }
    return "";
  }

  fixture::GameFolder game_;
  testsupport::TempDir dir_;
  // Both variables start out unset, so the settings of the machine that runs the tests play no
  // part; runner() sets the first one when a test needs it.
  EnvGuard env_{{"HOLLIMAR_CLIENT_RUNNER", std::nullopt}, {"WINDIR", std::nullopt}};
  LaunchTarget target_;
  DisplayArgs display_;
  // As in the program: the blocking pool is joined before the runtime it reports to goes.
  asio::io_context io_;
  // The held-game tests join this pool to know that the wait for the game is over, after which it
  // takes no more work; they launch only once for that reason.
  asio::thread_pool pool_{1};
  // Raised by a test as the failure of the side the game plays on.
  async::StopSource side_{io_.get_executor()};
  LogCapture log_;
};

TEST_F(LaunchGameTest, TheClientGetsItsArgumentsAndTheLogTheCutToken) {
  runner("exit 0");
  display_.windowed = "1600x900";
  display_.fullscreen = "bad";  // the window wins; this is not even read
  // Letters and digits are both allowed in a window name, so this one must pass unchanged.
  display_.window_name = "Second2";
  EXPECT_EQ(launch(), "");

  const auto args = lines_of(read_file(report()));
  // The executable's path and eleven options. This is an ASSERT because the lines below index into
  // the list and would read past the end of a short one.
  ASSERT_EQ(args.size(), 12U) << read_file(report());
  // The client runs from a copy under the data directory, in a folder named after the first 16
  // characters of the executable's SHA-256. The path it is started with is absolute.
  const fs::path copy = fs::absolute(data()) / "runtime" /
                        client::inspect(game_.root())->exe_sha256.substr(0, 16) /
                        "PXStudioRuntimeMMO.exe";
  EXPECT_EQ(args[0], copy.string());
  // The order matters here as well as the content. Both ports go with the one server address: the
  // UDP port as an option of its own, the launcher port joined to the address with a colon.
  EXPECT_THAT(
      std::vector<std::string>(args.begin() + 1, args.end()),
      ElementsAre("-NetworkServer=127.0.0.1", "-NetworkServerPort=31416", "-NetworkUserName=rider",
                  "-NetworkUserId=7", "-NetworkLauncherServer=127.0.0.1:31417",
                  "-NetworkLauncherHash=0123456789abcdef0123456789abcdef", "-GraphicsWindow=1",
                  "-GraphicsWidth=1600", "-GraphicsHeight=900", "-Language=EN",
                  "-ApplicationName=Second2"));

  EXPECT_TRUE(log_.has({"WARN",
                        "missing system component: DirectX 9.0c End-User Runtime "
                        "(d3dx9_36.dll)"}));
  const auto starting = log_.find("starting the game ");
  ASSERT_EQ(starting.size(), 1U);
  EXPECT_THAT(starting[0], HasSubstr("exe=" + (data() / "runtime").string()));
  EXPECT_THAT(starting[0], HasSubstr("args=[\"-NetworkServer=127.0.0.1\", "));
  // The log keeps four characters of the token and an ellipsis, while the client above received
  // all 32.
  EXPECT_THAT(starting[0], HasSubstr("\"-NetworkLauncherHash=0123\u2026\", "));
  EXPECT_THAT(starting[0], HasSubstr("\"-ApplicationName=Second2\"]"));
  EXPECT_THAT(starting[0], HasSubstr("runner=" + (dir_.path() / "runner").string()));
  // The text looked for is only the first half of the token, so a record that held 16 of its 32
  // characters would fail too. Every captured line is checked, not just the one about the start.
  for (const std::string& line : log_.lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("0123456789abcdef"))) << "the whole token logged";
  }
  EXPECT_TRUE(log_.has({"INFO hollimar: game exited (exit code: 0)"}));
}

TEST_F(LaunchGameTest, FullScreenAndLanguageChoices) {
  struct Case {
    std::optional<std::string> fullscreen;
    std::optional<std::string> language;
    std::vector<std::string> tail;  // the arguments after the launcher hash
  };
  // Full screen passes a width and a height but no -GraphicsWindow option, and without a
  // resolution there are no graphics options at all. PT is passed on although SetUp adds word
  // files only for EN and DE.
  const std::vector<Case> cases = {
      {"1920x1080", std::nullopt, {"-GraphicsWidth=1920", "-GraphicsHeight=1080", "-Language=EN"}},
      {std::nullopt, "", {}},  // an empty language passes none, not the default
      {std::nullopt, "PT", {"-Language=PT"}},
  };
  runner("exit 0");
  for (const Case& c : cases) {
    display_.fullscreen = c.fullscreen;
    display_.language = c.language;
    // Has to stop the test on failure: a launch that never reached the runner would leave the
    // previous case's report to be read as this one's.
    ASSERT_EQ(launch(), "");
    const auto args = lines_of(read_file(report()));
    // The path and the six network options come first, in every case. When no option follows, the
    // list has exactly 7 entries and the tail compares equal to an empty one.
    ASSERT_GE(args.size(), 7U);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 7, args.end()), c.tail);
  }
}

TEST_F(LaunchGameTest, TheGamesEndIsLogged) {
  struct Case {
    std::string tail;
    std::string record;
  };
  // In the second case the shell sends the signal to itself, so the process ends by SIGTERM,
  // number 15, and has no exit code to report.
  const std::vector<Case> cases = {
      {"exit 3", "game exited (exit code: 3)"},
      {"kill -TERM $$", "game exited (signal: 15)"},
  };
  for (const Case& c : cases) {
    runner(c.tail);
    EXPECT_EQ(launch(), "") << c.tail;  // the game's own end is no error
    EXPECT_TRUE(log_.has({c.record})) << c.tail;
  }
}

TEST_F(LaunchGameTest, RefusalsComeBeforeAnythingIsCopiedOrStarted) {
  struct Case {
    std::string name;
    std::string user;
    std::optional<std::string> window_name;
    std::optional<std::string> windowed;
    std::string error;
  };
  const std::string user_error =
      "user name contains a space or is empty; the client splits its command line on spaces";
  const std::string window_error = "--window-name may only contain letters and digits";
  // The expected errors are compared whole, so no outer context may be put in front of them. The
  // non-ASCII row shows that a letter outside A to Z does not count as one. The last row has good
  // names, which leaves the resolution as the only reason to refuse.
  const std::vector<Case> cases = {
      {"spaced user name", "a b", std::nullopt, std::nullopt, user_error},
      // The user name is looked at before the window name.
      {"spaced user name and bad window name", "a b", "a-b", std::nullopt, user_error},
      {"hyphen", "rider", "a-b", std::nullopt, window_error},
      {"space", "rider", "a b", std::nullopt, window_error},
      {"empty", "rider", "", std::nullopt, window_error},
      {"non-ASCII letter", "rider", "Zw\u00F6lf", std::nullopt, window_error},
      {"bad resolution", "rider", std::nullopt, "1600", "resolution must look like 1600x900"},
  };
  // The runner would work if it were reached, so a missing report means that the launch was
  // refused and not that the start failed.
  runner("exit 0");
  for (const Case& c : cases) {
    target_.user_name = c.user;
    display_.window_name = c.window_name;
    display_.windowed = c.windowed;
    EXPECT_EQ(launch(), c.error) << c.name;
    // The rows share one data directory and one log. That works because no row may leave anything
    // behind; if one did, the rows after it would fail as well.
    EXPECT_FALSE(fs::exists(data() / "runtime")) << c.name;
    EXPECT_FALSE(fs::exists(report())) << c.name;
    EXPECT_FALSE(log_.has({"starting the game"})) << c.name;
  }
}

TEST_F(LaunchGameTest, WithoutARunnerNothingStarts) {
  // The fixture leaves the runner variable unset and PATH now leads to an empty folder, so neither
  // way of finding a runner succeeds.
  const fs::path empty_bin = dir_.path() / "bin";
  fs::create_directories(empty_bin);
  env_.set("PATH", empty_bin.string());
  const std::string error = launch();
  EXPECT_THAT(error, ::testing::StartsWith("starting the game client: "));
  // The message has to name both ways out: installing a runner or pointing the variable at one.
  EXPECT_THAT(error, HasSubstr("install"));
  EXPECT_THAT(error, HasSubstr("HOLLIMAR_CLIENT_RUNNER"));
  EXPECT_FALSE(log_.has({"starting the game "}));
}

TEST_F(LaunchGameTest, CtrlCEndsTheWaitButNotTheGame) {
  // The bindings follow the order in which HeldGame declares its members; reordering those would
  // silently swap the paths here.
  const auto [started, release, ended] = held_game();

  // Keeps SIGINT caught for the whole test, so an interrupt that comes before the launch
  // listens cannot end the test program.
  asio::io_context guard_io;
  platform::InterruptWatch guard(guard_io.get_executor());

  // launch() blocks in io_.run(), so it gets a thread of its own while this one plays the user at
  // the keyboard.
  std::future<std::string> outcome = std::async(std::launch::async, [this] { return launch(); });
  // Waits at most 1000 times 10 ms, about ten seconds, for the script to come up.
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(started));
  // The launch listens for Ctrl+C just after the start; repeat until it has heard one.
  while (outcome.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    ::raise(SIGINT);
  }
  // Ctrl+C is a normal way to stop and gives no error.
  EXPECT_EQ(outcome.get(), "");
  EXPECT_TRUE(log_.has({"stopping on Ctrl+C"}));
  EXPECT_FALSE(fs::exists(ended)) << "the game was ended";
  EXPECT_FALSE(log_.has({"game exited"}));

  // The wait goes on until the game ends; nobody reads its result.
  std::ofstream(release).close();
  pool_.join();
  // This is the real proof that the game lived on: a script that had been killed could never
  // create `ended`, even after its release.
  EXPECT_TRUE(fs::exists(ended));
  EXPECT_FALSE(log_.has({"game exited"}));
}

// The side the game plays on failing ends the wait as Ctrl+C does: the game keeps running.
TEST_F(LaunchGameTest, TheSidesFailureEndsTheWaitButNotTheGame) {
  const auto [started, release, ended] = held_game();
  std::future<std::string> outcome = std::async(std::launch::async, [this] { return launch(); });
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(started); }));
  // The launch must still be waiting at this point; otherwise the stop below would prove nothing.
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  side_.request_stop();
  // The failure belongs to the side, which is why the launch itself still reports success.
  EXPECT_EQ(outcome.get(), "");
  EXPECT_FALSE(fs::exists(ended)) << "the game was ended";
  EXPECT_FALSE(log_.has({"stopping on Ctrl+C"}));
  EXPECT_FALSE(log_.has({"game exited"}));

  std::ofstream(release).close();
  pool_.join();
  // Checked after join(), when the released script has run to its end.
  EXPECT_TRUE(fs::exists(ended));
}

// The stop is requested before launch() takes its token, so the launch has to look at it before it
// starts the runner.
TEST_F(LaunchGameTest, ASideThatFailedBeforeTheStartGetsNoGame) {
  runner("exit 0");
  side_.request_stop();
  EXPECT_EQ(launch(), "");
  EXPECT_FALSE(fs::exists(report()));
}

}  // namespace
}  // namespace hollimar::cli
