// Sharing a stable through the quick tunnel, with the fake tool
// (tests/fakes/fake_cloudflared.cpp) in the data directory and a friend's self-test joining
// through its forwarder; and a download that a refusing proxy stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/connect_proxy.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/os.hpp"
#include "tests/support/pattern.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class ShareTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path fake_log() const { return dir_.path() / "fake.log"; }
  fs::path empty_path() const { return dir_.path() / "empty-path"; }

  void install_fake() {
    fs::create_directories(data() / "bin");
    fs::copy_file(fake_cloudflared_bin(), data() / "bin" / "cloudflared");
  }

  RunOptions options(std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) {
    fs::create_directories(empty_path());
    RunOptions o;
    o.env = {{"PATH", empty_path().string()}, {"FAKE_CLOUDFLARED_LOG", fake_log().string()},
             {"https_proxy", std::nullopt},   {"HTTPS_PROXY", std::nullopt},
             {"all_proxy", std::nullopt},     {"ALL_PROXY", std::nullopt},
             {"no_proxy", std::nullopt},      {"NO_PROXY", std::nullopt}};
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    return clean_environment(o);
  }

  std::vector<std::string> serve_args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--data-dir", data().string(), "serve", "--share", "--udp-port",
                                  "0",          "--http-port",   "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  TempDir dir_;
};

TEST_F(ShareTest, ServePrintsTheInviteLogsItMaskedAndStopsTheToolAtCtrlC) {
  install_fake();
  RunningProgram serve(hollimar_bin(), serve_args(), options());
  ASSERT_TRUE(serve.wait_for_output("press Ctrl+C to stop")) << serve.out() << serve.err();
  std::smatch m;
  const std::string out = serve.out();
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex(
          "\n  Invite code for friends:  loop-([0-9]+)\\.trycloudflare\\.com/([A-Z2-9]{10})\n\n")))
      << out;
  const std::string port = m[1].str();
  const std::string code = m[2].str();

  // A friend joins through the tool's forwarder, as through the tunnel.
  const ProgramResult friend_run =
      run_hollimar({"--data-dir", (dir_.path() / "friend").string(), "probe-invite", "--invite",
                    "http://127.0.0.1:" + port + "/" + code},
                   options());
  EXPECT_EQ(friend_run.exit_code, 0) << friend_run.err;
  EXPECT_THAT(friend_run.out, HasSubstr("joined '127.0.0.1:" + port + "' as selftest: handshake "));

  serve.interrupt();
  const ProgramResult r = serve.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(read_fake_cloudflared_log(fake_log()).signals, ElementsAre("TERM"));
  const std::string log = read_file(data() / "logs" / "server.log");
  EXPECT_THAT(log, HasSubstr("INFO hollimar: friends can join with invite code: loop-" + port +
                             ".trycloudflare.com/" + code.substr(0, 2)));
  EXPECT_THAT(log, Not(HasSubstr(code)));
  EXPECT_THAT(log, HasSubstr("INFO hollimar_link::cloudflared: tunnel online"));
}

// A tool whose output holds bytes that are not UTF-8, an address with terminal controls and a
// C1 control: the stable still shares at the tool's real address, and no control byte reaches
// the console or the log.
TEST_F(ShareTest, HostileToolOutputNeverReachesTheConsoleOrTheLog) {
  install_fake();
  RunningProgram serve(hollimar_bin(), serve_args(),
                       options({{"FAKE_CLOUDFLARED_MODE", "hostile"}, {"SPDLOG_LEVEL", "debug"}}));
  ASSERT_TRUE(serve.wait_for_output("press Ctrl+C to stop")) << serve.out() << serve.err();
  serve.interrupt();
  const ProgramResult r = serve.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string port = std::to_string(read_fake_cloudflared_log(fake_log()).forwarder);
  EXPECT_THAT(r.out, HasSubstr("Invite code for friends:  loop-" + port + ".trycloudflare.com/"));
  const std::string log = read_file(data() / "logs" / "server.log");
  EXPECT_THAT(log, HasSubstr("DEBUG cloudflared: 2026-01-01T00:00:00Z INF csi 31m red"));
  EXPECT_THAT(log, HasSubstr("tunnel online url=\"https://loop-" + port + ".trycloudflare.com\""));
  for (const std::string& text : {r.out, r.err, log}) {
    EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos);
    EXPECT_THAT(text, Not(HasSubstr("\xc2\x9b")));
  }
}

// Ctrl+C while the tool has not yet given an address ends the program at once, the system's
// way, and the tool with it: also in a program that inherited SIGINT ignored (as a background
// job of a script does), and when the signal reaches the program alone.
TEST_F(ShareTest, CtrlCDuringTheTunnelsStartEndsTheProgramAndTheToolAtOnce) {
  install_fake();
  std::vector<std::string> args{"-c", "trap '' INT; exec \"$0\" \"$@\"", hollimar_bin().string()};
  for (std::string& arg : serve_args()) args.push_back(std::move(arg));
  RunningProgram serve("/bin/sh", args, options({{"FAKE_CLOUDFLARED_MODE", "silent"}}));
  // The fake names its forwarder once it runs; it never prints an address. A loaded machine
  // may take a while to get a sanitized stable that far: this wait only guards against a hang.
  ASSERT_TRUE(eventually(
      [&] {
        return fs::exists(fake_log()) && read_fake_cloudflared_log(fake_log()).forwarder != 0;
      },
      60s))
      << serve.out();
  const int tool = read_fake_cloudflared_log(fake_log()).pid;

  serve.interrupt();
  // Far below the 45 s the start waits for an address, with room for a loaded machine to
  // schedule the ending of a sanitized program (1 s was too little at twice as many runnable
  // threads as CPUs).
  const ProgramResult r = serve.wait(10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.exit_code, 128 + SIGINT);
  EXPECT_TRUE(eventually([&] { return os::process_ended(tool); }, 10s));
}

TEST_F(ShareTest, TheDownloadGoesToGitHubThroughTheProxyAndAFailureLeavesNoTool) {
  const ConnectProxy proxy;
  const auto before = std::chrono::steady_clock::now();
  RunOptions o = options({{"https_proxy", proxy.url()}});
  const ProgramResult r = run_hollimar(serve_args({"--install-cloudflared"}), o);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 35s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: could not reach GitHub to download cloudflared\n\nCaused by:\n    CONNECT "
            "tunnel failed, response 403\n");
  EXPECT_THAT(proxy.targets(), ElementsAre("github.com:443"));
  EXPECT_FALSE(fs::exists(data() / "bin" / "cloudflared"));
  EXPECT_FALSE(fs::exists(data() / "bin" / "cloudflared.download"));
  EXPECT_THAT(r.out, HasSubstr("INFO hollimar_link::cloudflared: downloading cloudflared "
                               "url=\"https://github.com/cloudflare/cloudflared/releases/latest/"
                               "download/cloudflared-linux-amd64\""));
}

TEST_F(ShareTest, PlaySharesWhileTheGameRunsAndStopsTheToolAfterIt) {
  install_fake();
  fixture::GameFolder game;
  game.write_client();
  game.write_data("Word_EN.pxw", "");
  const ProgramResult r =
      run_hollimar({"--data-dir", data().string(), "play", "--client", game.root().string(),
                    "--share", "--udp-port", "0", "--http-port", "0"},
                   options({{"HOLLIMAR_CLIENT_RUNNER", fake_client_bin().string()},
                            {"FAKE_CLIENT_REPORT", (dir_.path() / "report").string()}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(
      r.out,
      ContainsPattern(
          "\n  Invite code for friends:  loop-[0-9]+\\.trycloudflare\\.com/[A-Z2-9]{10}\n\n"));
  EXPECT_THAT(read_fake_cloudflared_log(fake_log()).signals, ElementsAre("TERM"));
  // The tool was stopped after the game had ended.
  const auto game_end = r.out.find("game exited");
  ASSERT_NE(game_end, std::string::npos);
  EXPECT_THAT(r.out.substr(0, game_end), HasSubstr("tunnel online"));
}

}  // namespace
}  // namespace hollimar::testsupport
