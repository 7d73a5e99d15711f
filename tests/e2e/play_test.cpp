// `play` and `inspect` run by the built program on a synthetic game folder. Here the fake client
// (tests/fakes/fake_client.cpp) is the client's runner: it signs in through the stable's
// launcher interface, logs in over UDP and reports what it was given. On Windows the 32-bit
// stand-in (tests/fakes/fake_client_windows.c) is the game folder's program and reports its raw
// command line and working folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.hpp"
#include "tests/support/files.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/program_endings.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::testsupport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The fake's report: every "key=value" line, in order.
struct Report {
  std::string command_line;  // Windows: the raw line
  std::vector<std::string> args;
  std::string cwd;
  std::string fds;
  std::string own_group;
  std::string probe;

  // The value of the client argument "-Key=".
  std::string arg(const std::string& key) const {
    for (const std::string& a : args) {
      if (a.starts_with(key + "=")) return a.substr(key.size() + 1);
    }
    return {};
  }
};

Report read_report(const fs::path& path) {
  Report r;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "command_line") r.command_line = value;
    if (key == "arg") r.args.push_back(value);
    if (key == "cwd") r.cwd = value;
    if (key == "fds") r.fds = value;
    if (key == "own_group") r.own_group = value;
    if (key == "probe") r.probe = value;
  }
  return r;
}

class PlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    if (const auto why = client_stand_in_cannot_start()) GTEST_SKIP() << *why;
    game_.write_client(fixture::Bytes(client_stand_in_executable()));
#else
    game_.write_client();
#endif
    game_.write_data("Word_EN.pxw", "");
  }

  fs::path data() const { return dir_.path() / "data"; }
  fs::path report() const { return dir_.path() / "report"; }

  // The environment with the fake as the runner.
  RunOptions options(std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    RunOptions o;
    o.env = {{"HOLLIMAR_CLIENT_RUNNER", fake_client_bin().string()},
             {"FAKE_CLIENT_REPORT", report().string()},
             {"FAKE_CLIENT_EXIT", std::nullopt},
             {"FAKE_CLIENT_HOLD", std::nullopt}};
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    return clean_environment(o);
  }

  std::vector<std::string> play_args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--data-dir", data().string(),       "play",
                                  "--client",   game_.root().string(), "--udp-port",
                                  "0",          "--http-port",         "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  fixture::GameFolder game_;
  TempDir dir_;
};

TEST_F(PlayTest, TheClientLogsInAndThePlayEndsWithTheGame) {
  const ProgramResult r = run_hollimar(play_args(), options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("INFO hollimar: client found root=" + game_.root().string() +
                               " build=Build3903 sha256="));
  EXPECT_THAT(r.out, HasSubstr("INFO hollimar: game exited (exit code: 0)"));
  EXPECT_THAT(r.out, HasSubstr("world server stopping"));
  EXPECT_THAT(r.out, HasSubstr("WARN hollimar: HOLLIMAR_HANDSHAKE_KEY is not set"));

  const Report fake = read_report(report());
  ASSERT_FALSE(fake.args.empty());
  EXPECT_EQ(fake.arg("-NetworkUserName"), "rider");
  EXPECT_EQ(fake.arg("-Language"), "EN");
  // The bound ports, not the configured 0, reach the client.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("udp_addr=127\\.0\\.0\\.1:([0-9]+)")));
  const std::string udp_port = m[1].str();
  EXPECT_EQ(fake.arg("-NetworkServerPort"), udp_port);
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("http_addr=(127\\.0\\.0\\.1:[0-9]+)")));
  const std::string launcher = m[1].str();
  EXPECT_EQ(fake.arg("-NetworkLauncherServer"), launcher);

#ifdef _WIN32
  // Started from the runtime copy with the raw line: its absolute path in double quotes, then
  // the arguments joined by single spaces, none of them quoted; in the game folder.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("client found .* sha256=([0-9a-f]{64})")));
  const fs::path copy =
      fs::absolute(data()) / "runtime" / m[1].str().substr(0, 16) / "PXStudioRuntimeMMO.exe";
  EXPECT_EQ(fake.command_line,
            "\"" + file::utf8(copy) + "\" -NetworkServer=127.0.0.1 -NetworkServerPort=" + udp_port +
                " -NetworkUserName=rider -NetworkUserId=1"
                " -NetworkLauncherServer=" +
                launcher + " -NetworkLauncherHash=" + fake.arg("-NetworkLauncherHash") +
                " -Language=EN");
  EXPECT_TRUE(fs::equivalent(file::path_from_utf8(fake.cwd), game_.root())) << fake.cwd;
#else
  EXPECT_EQ(fake.probe, "login 3");  // the account has no rider yet
  EXPECT_THAT(fake.args[0], StartsWith((data() / "runtime").string() + "/"));
  EXPECT_THAT(fake.args[0], Not(HasSubstr("/./")));
  EXPECT_EQ(fs::path(fake.args[0]).filename(), "PXStudioRuntimeMMO.exe");
  EXPECT_EQ(fake.cwd, fs::canonical(game_.root()).string());
  EXPECT_EQ(fake.own_group, "yes");
  // Sound change: only the standard descriptors; no socket, listener or log file of the stable.
  EXPECT_EQ(fake.fds, "0,1,2");
#endif
}

TEST_F(PlayTest, TheGamesExitCodeIsLoggedNotReturned) {
  struct Case {
    std::string exit;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"3", "INFO hollimar: game exited (exit code: 3)"},
#ifdef _WIN32
      // A crash's code has its highest bit set: written in hexadecimal.
      {"0xC0000005", "INFO hollimar: game exited (exit code: 0xc0000005)"},
#endif
  };
  for (const Case& c : cases) {
    const ProgramResult r = run_hollimar(play_args(), options({{"FAKE_CLIENT_EXIT", c.exit}}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(c.record));
  }
}

TEST_F(PlayTest, ABusyUdpPortIsReplacedAndTheClientFindsTheFreeOne) {
  asio::io_context io;
  asio::ip::udp::socket busy(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(busy.local_endpoint().port());
  std::vector<std::string> args{"--data-dir", data().string(),       "play",
                                "--client",   game_.root().string(), "--udp-port",
                                port,         "--http-port",         "0"};
  const ProgramResult r = run_hollimar(args, options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("WARN hollimar_server: UDP port " + port + " busy"));
  const Report fake = read_report(report());
#ifndef _WIN32
  EXPECT_EQ(fake.probe, "login 3");
#endif
  EXPECT_NE(fake.arg("-NetworkServerPort"), port);
}

TEST_F(PlayTest, DisplayOptionsReachTheClientInOrderAndTheLogOnlyTheCutToken) {
  const ProgramResult r = run_hollimar(
      play_args({"--windowed", "1600x900", "--language", "DE", "--window-name", "Two"}), options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Report fake = read_report(report());
  ASSERT_EQ(fake.args.size(), 12U);
  EXPECT_THAT(std::vector<std::string>(fake.args.end() - 5, fake.args.end()),
              ElementsAre("-GraphicsWindow=1", "-GraphicsWidth=1600", "-GraphicsHeight=900",
                          "-Language=DE", "-ApplicationName=Two"));
  const std::string token = fake.arg("-NetworkLauncherHash");
  ASSERT_GE(token.size(), 32U);
  EXPECT_THAT(r.out, HasSubstr("\"-NetworkLauncherHash=" + token.substr(0, 4) + "\u2026\""));
  EXPECT_THAT(r.out, Not(HasSubstr(token)));
  EXPECT_THAT(read_file(data() / "logs" / "server.log"), Not(HasSubstr(token)));
}

TEST_F(PlayTest, ABadWindowNameStopsTheStableThenFails) {
  const ProgramResult r = run_hollimar(play_args({"--window-name", "a-b"}), options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: --window-name may only contain letters and digits\n");
  EXPECT_THAT(r.out, HasSubstr("world server stopping"));
  EXPECT_FALSE(fs::exists(report())) << "the client was started";
  EXPECT_FALSE(fs::exists(data() / "runtime"));
}

TEST_F(PlayTest, WithoutARunnerNothingStarts) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows starts the game client itself, with no runner";
#endif
  const fs::path empty_bin = dir_.path() / "bin";
  fs::create_directories(empty_bin);
  RunOptions o = options({{"HOLLIMAR_CLIENT_RUNNER", std::nullopt}, {"PATH", empty_bin.string()}});
  const ProgramResult r = run_hollimar(play_args(), o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: starting the game client\n\nCaused by:\n    "));
  EXPECT_THAT(r.err, HasSubstr("install"));
  EXPECT_THAT(r.err, HasSubstr("HOLLIMAR_CLIENT_RUNNER"));
  EXPECT_THAT(r.out, HasSubstr("world server stopping"));
  EXPECT_FALSE(fs::exists(report()));
}

TEST_F(PlayTest, AMissingFolderIsRefusedBeforeAnythingRuns) {
  const fs::path missing = dir_.path() / "no-game";
  const ProgramResult r = run_hollimar(
      {"--data-dir", data().string(), "play", "--client", missing.string()}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: " + missing.string() + " does not exist\n");
  EXPECT_THAT(r.out, Not(HasSubstr("Hollimar server running")));
}

TEST_F(PlayTest, ShareWithoutTheTunnelToolEndsBeforeTheGameStarts) {
  const fs::path empty = dir_.path() / "empty-path";
  fs::create_directories(empty);
  const ProgramResult r = run_hollimar(play_args({"--share"}), options({{"PATH", empty.string()}}));
  // The stable that had started was stopped in order.
  ASSERT_NO_FATAL_FAILURE(expect_ended_without_the_tunnel_tool(r));
  EXPECT_FALSE(fs::exists(report()));
}

TEST_F(PlayTest, CtrlCStopsTheStableButTheProgramOutlivesTheGame) {
#ifdef _WIN32
  // The Windows stand-in reports as soon as it runs, before the launch listens for Ctrl+C, so
  // no report tells the test when to press it; and once heard under wine, the program ended
  // within a second while the stand-in still held.
  GTEST_SKIP() << "no sign tells when the launch listens for Ctrl+C on Windows, and under wine "
                  "the program did not outlive the held stand-in (to be checked on Windows)";
#endif
  const fs::path release = dir_.path() / "release";
  RunningProgram play(hollimar_bin(), play_args(),
                      options({{"FAKE_CLIENT_HOLD", release.string()}}));
  // The fake has logged in and now holds.
  // Waiting for a text that never comes reads the output meanwhile, so the program never
  // blocks on a full pipe.
  const auto pause = [&](std::chrono::milliseconds time) {
    play.wait_for_output("\x01", false, time);
  };
  for (int i = 0; i < 3000 && !fs::exists(report()); ++i) {
    ASSERT_FALSE(play.has_exited()) << play.out() << play.err();
    pause(std::chrono::milliseconds(10));
  }
#ifndef _WIN32
  ASSERT_EQ(read_report(report()).probe, "login 3");
#endif

  play.interrupt();
  ASSERT_TRUE(play.wait_for_output("INFO hollimar: stopping on Ctrl+C")) << play.out();
  ASSERT_TRUE(play.wait_for_output("world server stopping")) << play.out();
  // Stopped, yet still waiting for the game.
  pause(std::chrono::milliseconds(1000));
  EXPECT_FALSE(play.has_exited()) << play.out() << play.err();

  std::ofstream(release).close();
  const ProgramResult r = play.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, Not(HasSubstr("game exited")));
}

// `serve` and `play` are both stables: on one data folder, either refuses to start while the
// other runs, naming it, and the game is not started.
TEST_F(PlayTest, ServeAndPlayOnOneFolderShutEachOtherOut) {
  const std::vector<std::string> serve_args{"--data-dir", data().string(), "serve", "--udp-port",
                                            "0",          "--http-port",   "0"};
  const auto refusal = [](std::uint64_t holder) {
    return "Error: another stable is running on this data folder (process " +
           std::to_string(holder) + ")\n";
  };
  {
    RunningProgram serve(hollimar_bin(), serve_args, clean_environment());
    ASSERT_TRUE(serve.wait_for_output("press Ctrl+C to stop")) << serve.err();
    const ProgramResult play = run_hollimar(play_args(), options());
    EXPECT_EQ(play.exit_code, 1);
    EXPECT_EQ(play.err, refusal(serve.pid()));
    EXPECT_FALSE(fs::exists(report())) << "the client was started";
    serve.interrupt();
    EXPECT_EQ(serve.wait().exit_code, 0);
  }

  const fs::path release = dir_.path() / "release";
  RunningProgram play(hollimar_bin(), play_args(),
                      options({{"FAKE_CLIENT_HOLD", release.string()}}));
  ASSERT_TRUE(play.wait_for_output("Hollimar server running")) << play.err();
  const ProgramResult serve = run_hollimar(serve_args, clean_environment());
  EXPECT_EQ(serve.exit_code, 1);
  EXPECT_EQ(serve.err, refusal(play.pid()));
  std::ofstream(release).close();
  EXPECT_EQ(play.wait().exit_code, 0);
}

TEST(InspectCommandTest, PrintsTheJsonAndTheMissingComponent) {
  fixture::GameFolder game;
  game.write_client();
  TempDir dir;
  // An empty Windows folder: the DirectX runtime is missing on every system, wine's included.
  fs::create_directories(dir.path() / "windows");
  RunOptions options;
  options.env = {{"WINDIR", (dir.path() / "windows").string()}};
  const ProgramResult r = run_hollimar(
      {"--data-dir", (dir.path() / "data").string(), "inspect", "--client", game.root().string()},
      clean_environment(options));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("INFO hollimar: client found"));
  // The JSON between the log record and the system check, read as JSON: Windows paths in it
  // are escaped.
  const auto start = r.out.find("\n{\n");
  const auto end = r.out.find("\n}\n");
  ASSERT_NE(start, std::string::npos) << r.out;
  ASSERT_NE(end, std::string::npos) << r.out;
  const auto json = nlohmann::json::parse(r.out.substr(start + 1, end + 2 - (start + 1)));
  EXPECT_EQ(file::path_from_utf8(json.at("root").get<std::string>()), game.root());
  EXPECT_EQ(file::path_from_utf8(json.at("exe").get<std::string>()),
            game.root() / "PXStudioRuntimeMMO.exe");
  EXPECT_EQ(json.at("repackaged"), false);
  EXPECT_EQ(r.out.substr(end + 3),
            "missing system component: DirectX 9.0c End-User Runtime (d3dx9_36.dll)\n");
}

TEST(InspectCommandTest, AFolderWithoutTheClientFails) {
  fixture::GameFolder game;
  TempDir dir;
  const ProgramResult r = run_hollimar(
      {"--data-dir", (dir.path() / "data").string(), "inspect", "--client", game.root().string()},
      clean_environment());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: no PXStudioRuntimeMMO.exe found in " + game.root().string() + "\n");
}

}  // namespace
}  // namespace hollimar::testsupport
