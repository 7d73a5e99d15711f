#include "link/invite_code.hpp"

#include <gtest/gtest.h>

#include "tests/support/failure.hpp"

namespace hollimar::link {
namespace {

TEST(InviteCodeTest, FromTunnelUrl) {
  const struct {
    std::string address;
    InviteCode expected;
  } cases[] = {
      {"https://quiet-river.example.com", {"quiet-river.example.com", "ABCDEFGHJK", "https"}},
      {"https://quiet-river.example.com///", {"quiet-river.example.com", "ABCDEFGHJK", "https"}},
      {"HTTPS://Quiet.example.com", {"Quiet.example.com", "ABCDEFGHJK", "https"}},
      {"http://127.0.0.1:31417", {"127.0.0.1:31417", "ABCDEFGHJK", "http"}},
      {"quiet.example.com", {"quiet.example.com", "ABCDEFGHJK", "https"}},
      {"ftp://files.example.com/", {"files.example.com", "ABCDEFGHJK", "ftp"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InviteCode::from_tunnel_url(c.address, "ABCDEFGHJK"), c.expected) << c.address;
  }
}

TEST(InviteCodeTest, FromTunnelUrlRefusesAMissingHostOrAPath) {
  for (const std::string address : {"", "https://", "https:///", "https://host/path", "a/b/"}) {
    EXPECT_EQ(testsupport::failure_chain([&] { InviteCode::from_tunnel_url(address, "C"); }),
              std::vector<std::string>{"unexpected tunnel address " + address})
        << address;
  }
}

TEST(InviteCodeTest, TextForms) {
  const InviteCode tunnel{"quiet.example.com", "ABCDEFGHJK", "https"};
  EXPECT_EQ(tunnel.text(), "quiet.example.com/ABCDEFGHJK");
  EXPECT_EQ(tunnel.short_text(), "quiet.example.com/ABCDEFGHJK");
  EXPECT_EQ(tunnel.base_url(), "https://quiet.example.com");
  EXPECT_EQ(tunnel.ws_url("/hollimar/relay"), "wss://quiet.example.com/hollimar/relay");

  const InviteCode local{"127.0.0.1:31417", "ABCDEFGHJK", "http"};
  EXPECT_EQ(local.text(), "http://127.0.0.1:31417/ABCDEFGHJK");
  EXPECT_EQ(local.short_text(), "127.0.0.1:31417/ABCDEFGHJK");
  EXPECT_EQ(local.base_url(), "http://127.0.0.1:31417");
  EXPECT_EQ(local.ws_url("/hollimar/relay"), "ws://127.0.0.1:31417/hollimar/relay");

  const InviteCode other{"files.example.com", "ABCDEFGHJK", "ftp"};
  EXPECT_EQ(other.text(), "ftp://files.example.com/ABCDEFGHJK");
  EXPECT_EQ(other.ws_url("/x"), "ws://files.example.com/x");
}

}  // namespace
}  // namespace hollimar::link
