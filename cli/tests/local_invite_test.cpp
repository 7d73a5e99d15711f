/*
 * Opens local invites on a running server and checks the printed text, the returned code and what
 * the server then accepts.
 */
#include "cli/local_invite.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "server/http/share.hpp"
#include "tests/support/server/stable_fixture.hpp"

namespace hollimar::cli {
namespace {

class LocalInviteTest : public server::testing::StableTest {};

TEST_F(LocalInviteTest, StoresTheSecretBeforePrintingTheInviteOfTheBoundPort) {
  server::RunningServer server = start_server();
  std::vector<std::string> printed;
  const link::InviteCode invite = open_local_invite(server, [&](std::string_view text) {
    // Printed only once the routes accept it.
    EXPECT_TRUE(server.invite()->sharing());
    printed.emplace_back(text);
  });
  // The port is asked of the server, since the invite must name the one really bound.
  const std::string host = "127.0.0.1:" + std::to_string(server.http_addr().port());
  EXPECT_EQ(invite.host, host);
  EXPECT_EQ(invite.scheme, "http");
  // Ten capitals or digits, without I, O, 0 and 1.
  EXPECT_TRUE(std::regex_match(invite.code, std::regex("[A-HJ-NP-Z2-9]{10}"))) << invite.code;
  EXPECT_TRUE(share::invite_matches(*server.invite(), invite.code));
  // Comparing the whole list also proves that the text was printed exactly once.
  EXPECT_EQ(printed, std::vector<std::string>{"\n  Local invite code (this PC only):  " + host +
                                              "/" + invite.code + "\n\n"});

  // Each call draws a new secret, which replaces the one before.
  const link::InviteCode second = open_local_invite(server, [](std::string_view) {});
  EXPECT_NE(second.code, invite.code);
  // Only one secret is valid at a time, so a code handed out earlier stops working.
  EXPECT_FALSE(share::invite_matches(*server.invite(), invite.code));
  stop_server(std::move(server));
}

}  // namespace
}  // namespace hollimar::cli
