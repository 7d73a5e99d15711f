// `join` and `probe-invite` run by the built program: invites refused before any request, and a
// friend's stable that cannot be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/run_program.hpp"

namespace hollimar::testsupport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A port on this PC where nothing listens.
unsigned short dead_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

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
  const ProgramResult plain = run({"probe-invite", "--invite", "http://example.com/ABCDEFGH"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_THAT(plain.err, HasSubstr("Error: unsupported address http://example.com/ABCDEFGH: "
                                   "plain http only works for an invite on this PC"));
}

TEST_F(JoinCommandTest, AStableThatCannotBeReachedEndsTheRun) {
  const std::string invite = "127.0.0.1:" + std::to_string(dead_port()) + "/ABCDEFGH";
  const ProgramResult r = run({"probe-invite", "--invite", invite});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, StartsWith("Error: Your friend's stable can't be reached. Is their "
                                "Hollimar still open and sharing?\n\nCaused by:"));
  // The device key was made for the join; no database was opened.
  EXPECT_TRUE(fs::exists(data() / "device.key"));
  EXPECT_FALSE(fs::exists(data() / "hollimar.sqlite3"));
}

}  // namespace
}  // namespace hollimar::testsupport
