// `join` and `probe-invite` run by the built program: invites refused before any request, a
// friend's stable that cannot be reached, and a stable with a local invite joined through the
// local endpoints and the relay by the self-test and by the fake game client (on Windows the
// 32-bit stand-in, which reports its arguments but does not log in).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/pattern.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// For runs that need no stable. The client file is there so that `join` cannot fail over a missing
// game before it reaches the invite. The data folder is not created here, so any file found in it
// was made by the program.
class JoinCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { game_.write_client(); }
  fs::path data() const { return dir_.path() / "data"; }

  ProgramResult run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data().string()});
    return run_hollimar(args, clean_environment());
  }

  fixture::GameFolder game_;
  TempDir dir_;
};

TEST_F(JoinCommandTest, AMalformedInviteFailsBeforeAnyRequest) {
  // In the second invite the "@" would turn quiet.example.com into user info and make evil.example
  // the real host; it gets the same refusal as plain nonsense.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"probe-invite", "--invite", "not an invite"},
        std::vector<std::string>{"join", "--client", game_.root().string(), "--invite",
                                 "quiet.example.com@evil.example/ABCDEFGH"}}) {
    const ProgramResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, StartsWith("Error: That doesn't look like an invite code. It should look "
                                  "like name.trycloudflare.com/ABCD1234"));
    // Refused before the device key was needed.
    EXPECT_FALSE(fs::exists(data() / "device.key"));
  }
  // This one has the form of an address and a code, so it gets past the first message and fails on
  // its scheme: plain http is accepted only for this PC.
  const ProgramResult plain = run({"probe-invite", "--invite", "http://example.com/ABCDEFGH"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_THAT(plain.err, HasSubstr("Error: unsupported address http://example.com/ABCDEFGH: "
                                   "plain http only works for an invite on this PC"));
}

TEST_F(JoinCommandTest, AStableThatCannotBeReachedEndsTheRun) {
  const std::string invite = "127.0.0.1:" + std::to_string(dead_port()) + "/ABCDEFGH";
  const ProgramResult r = run({"probe-invite", "--invite", invite});
  EXPECT_EQ(r.exit_code, 1);
  // Only the start is compared; the cause that follows is left open.
  EXPECT_THAT(r.err, StartsWith("Error: Your friend's stable can't be reached. Is their "
                                "Hollimar still open and sharing?\n\nCaused by:"));
  // The device key was made for the join; no database was opened.
  EXPECT_TRUE(fs::exists(data() / "device.key"));
  EXPECT_FALSE(fs::exists(data() / "hollimar.sqlite3"));
}

// A stable with a local invite, in a data directory of its own.
class JoinEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    game_.write_client();
    game_.write_data("Word_EN.pxw", "");
    // Port 0 lets the system pick free ports, so the address is known only from what the stable
    // prints.
    host_.emplace(hollimar_bin(),
                  std::vector<std::string>{"--data-dir", (dir_.path() / "host").string(), "serve",
                                           "--udp-port", "0", "--http-port", "0", "--local-invite"},
                  clean_environment());
    // The output is copied once, right after this wait, so the invite line must have been printed
    // by the time this text appears.
    ASSERT_TRUE(host_->wait_for_output("press Ctrl+C to stop"));
    std::smatch m;
    // Kept in a named string because the match holds iterators into it.
    const std::string out = host_->out();
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex("Local invite code \\(this PC only\\):  (\\S+)")))
        << out;
    invite_ = m[1].str();
    ASSERT_TRUE(std::regex_search(invite_, m, std::regex("^(127\\.0\\.0\\.1:[0-9]+)/")));
    host_address_ = m[1].str();
  }
  // Runs even when an assertion in SetUp failed, hence the check for a stable that was never
  // started. Waiting after the interrupt lets the process end before its data folder is removed.
  void TearDown() override {
    if (host_) {
      host_->interrupt();
      host_->wait();
    }
  }

  // The friend's data folder is separate from the stable's: the two run at the same time, and what
  // the friend's side creates can be checked on its own.
  ProgramResult friend_run(std::vector<std::string> args,
                           RunOptions options = clean_environment()) {
    args.insert(args.begin(), {"--data-dir", (dir_.path() / "friend").string()});
    return run_hollimar(args, options);
  }

  fixture::GameFolder game_;
  TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the folder still exists.
  std::optional<RunningProgram> host_;
  std::string invite_;
  std::string host_address_;
};

TEST_F(JoinEndToEndTest, ProbeInviteGoesThroughTheLocalEndpointsAndTheRelay) {
  const ProgramResult r = friend_run({"probe-invite", "--invite", invite_});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The handshake time differs from run to run, so it is matched as a number; login result 3 is
  // the answer for an account that has no rider yet.
  EXPECT_THAT(r.out, ContainsPattern("joined '" + host_address_ +
                                     "' as selftest: handshake [0-9]+ ms, login result 3\n"));
  // The friend's side opens no database of its own.
  EXPECT_FALSE(fs::exists(dir_.path() / "friend" / "hollimar.sqlite3"));
}

TEST_F(JoinEndToEndTest, JoinStartsTheGameAgainstTheLocalEndpoints) {
#ifdef _WIN32
  if (const auto why = client_stand_in_cannot_start()) GTEST_SKIP() << *why;
  // Windows runs the game folder's own program, so the placeholder client is replaced by one that
  // can start.
  game_.write_client(fixture::Bytes(client_stand_in_executable()));
#endif
  const fs::path report = dir_.path() / "report";
  RunOptions options;
  // The runner variable puts the fake in place of the real way to start the game; the second
  // variable tells it where to write its report.
  options.env = {{"HOLLIMAR_CLIENT_RUNNER", fake_client_bin().string()},
                 {"FAKE_CLIENT_REPORT", report.string()}};
  const ProgramResult r = friend_run(
      {"join", "--client", game_.root().string(), "--invite", invite_, "--user", "friend1"},
      clean_environment(options));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("joined; starting the game"));

  // Complete by now, since friend_run returned only after the program had ended.
  const std::string fake = read_file(report);
#ifndef _WIN32
  // The fake logged in through both local endpoints: the account has no rider yet.
  EXPECT_THAT(fake, HasSubstr("probe=login 3"));
#endif
  EXPECT_THAT(fake, HasSubstr("arg=-NetworkServer=127.0.0.1\n"));
  EXPECT_THAT(fake, HasSubstr("arg=-NetworkUserName=friend1\n"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("udp_addr=127\\.0\\.0\\.1:([0-9]+)")));
  EXPECT_THAT(fake, HasSubstr("arg=-NetworkServerPort=" + m[1].str() + "\n"));
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(" http_addr=(127\\.0\\.0\\.1:[0-9]+)")));
  // The game must be given the friend's own local endpoint. With the stable's address here it
  // would bypass the relay, and on one PC the login could still work.
  EXPECT_NE(m[1].str(), host_address_);
  EXPECT_THAT(fake, HasSubstr("arg=-NetworkLauncherServer=" + m[1].str() + "\n"));
  // The stable is another process and may print this a little later, so the test waits instead of
  // reading its output once.
  EXPECT_TRUE(host_->wait_for_output("friend joined"));
}

// Both commands end by themselves soon after the refusal.
TEST_F(JoinEndToEndTest, AStaleCodeIsRefusedByTheStable) {
  // The address is right and only the code is wrong, so the stable is reached and the refusal is
  // its own answer.
  const std::string stale = host_address_ + "/ZZZZZZZZZZ";
  RunOptions options;
  // A command that keeps retrying after the refusal then shows up as timed_out instead of holding
  // up the test.
  options.deadline = FAILURE_DEADLINE;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"probe-invite", "--invite", stale},
        std::vector<std::string>{"join", "--client", game_.root().string(), "--invite", stale,
                                 "--user", "friend1"}}) {
    SCOPED_TRACE(args.front());
    const ProgramResult r = friend_run(args, clean_environment(options));
    // Fatal, because the exit code and error text of a run that was cut off say nothing about the
    // refusal.
    ASSERT_FALSE(r.timed_out) << "the program did not end: " << r.out;
    EXPECT_EQ(r.exit_code, 1);
    // The whole error output is compared, so both commands must print this one line and no cause
    // after it.
    EXPECT_EQ(r.err,
              "Error: This invite code is not valid any more. Ask your friend for a new one.\n");
  }
}

}  // namespace
}  // namespace hollimar::testsupport
