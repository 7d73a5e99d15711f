/*
 * Checks how an invite, made of host, code and scheme, is built from a tunnel address, written out
 * as text and URLs, and read back from what a person typed. Most tests are tables that compare
 * whole InviteCode values, so each row pins all the parts at once. Refusals are compared by their
 * exact message, which also shows which check came first. The last test joins writing and reading,
 * and holds the cases where the text does not lead back to the same scheme.
 */
#include "link/invite_code.hpp"

#include <gtest/gtest.h>

#include "tests/support/failure.hpp"

namespace hollimar::link {
namespace {

// An address without a scheme is taken as https, slashes at the end are dropped, and the scheme is
// put in lower case while the host keeps its own. The scheme is not restricted here: "ftp" passes,
// though parse() refuses it.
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
  // Slashes at the end are ignored, but a path is refused rather than dropped: "a/b/" still has
  // "/b" after its host. The message quotes the address as it was given, with its slashes.
  for (const std::string address : {"", "https://", "https:///", "https://host/path", "a/b/"}) {
    EXPECT_EQ(testsupport::failure_chain([&] { InviteCode::from_tunnel_url(address, "C"); }),
              std::vector<std::string>{"unexpected tunnel address " + address})
        << address;
  }
}

// text() leaves out the scheme only for https, which is what a reader assumes without one, while
// short_text() leaves it out in each case. ws_url() gives wss for https and ws for any other
// scheme, even ftp.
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

TEST(InviteCodeTest, Parse) {
  const struct {
    std::string typed;
    InviteCode expected;
  } cases[] = {
      // White space around the text, trailing slashes and white space before the code.
      {"  quiet.trycloudflare.com/abcd1234//  ", {"quiet.trycloudflare.com", "ABCD1234", "https"}},
      {"quiet.example.com/ \tabcdef", {"quiet.example.com", "ABCDEF", "https"}},
      {"quiet.example.com/ABCDEFGHJKLMNPQRSTUV",
       {"quiet.example.com", "ABCDEFGHJKLMNPQRSTUV", "https"}},
      // Without a scheme, this PC with a port means plain http, in any letter case.
      {"LOCALHOST:1/abcdef", {"LOCALHOST:1", "ABCDEF", "http"}},
      {"127.0.0.1:31417/abcdef", {"127.0.0.1:31417", "ABCDEF", "http"}},
      {"127.0.0.1/abcdef", {"127.0.0.1", "ABCDEF", "https"}},
      {"localhost/abcdef", {"localhost", "ABCDEF", "https"}},
      {"127.0.0.2:31417/abcdef", {"127.0.0.2:31417", "ABCDEF", "https"}},
      {"[::1]:31417/abcdef", {"[::1]:31417", "ABCDEF", "https"}},
      // A scheme in any letter case.
      {"HTTP://127.0.0.1:31417/abcdef", {"127.0.0.1:31417", "ABCDEF", "http"}},
      {"Https://Quiet.Example.com/abcdef", {"Quiet.Example.com", "ABCDEF", "https"}},
      {"http://[::1]:31417/abcdef", {"[::1]:31417", "ABCDEF", "http"}},
      {"http://127.9.8.7/abcdef", {"127.9.8.7", "ABCDEF", "http"}},
      {"http://localhost:8080/abcdef", {"localhost:8080", "ABCDEF", "http"}},
      // Other host forms.
      {"quiet.example.com:65535/ABCDEF", {"quiet.example.com:65535", "ABCDEF", "https"}},
      {"10.0.0.5:8080/ABCDEF", {"10.0.0.5:8080", "ABCDEF", "https"}},
      {"https://[2001:db8::1]:443/ABCDEF", {"[2001:db8::1]:443", "ABCDEF", "https"}},
      {"https://[::ffff:10.0.0.1]/ABCDEF", {"[::ffff:10.0.0.1]", "ABCDEF", "https"}},
      {"my-stable/ABCDEF", {"my-stable", "ABCDEF", "https"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InviteCode::parse(c.typed), c.expected) << c.typed;
  }
}

// The form of the host and code is checked first, then the scheme, then whether plain http is
// allowed, so text with several faults gets the message of the earliest check. Six characters are
// the least a code may have: "ABCDEF" parses, "ABCDE" does not.
TEST(InviteCodeTest, ParseRefusals) {
  const std::string format(INVITE_FORMAT_MESSAGE);
  // Added when the scheme is http but the host is not this PC, to tell that refusal from one for
  // an unknown scheme.
  const std::string plain = ": plain http only works for an invite on this PC";
  const struct {
    std::string typed;
    std::string message;
  } cases[] = {
      {"", format},
      {"ABCDEFGH", format},
      {"https://ABCDEFGH", format},
      {"/ABCDEFGH", format},
      {"quiet.example.com/ABCDE", format},
      {"quiet.example.com/ABC DEF", format},
      {"quiet.example.com/ABCDE-F", format},
      {"quiet.example.com/ABCDEé", format},
      // The code is looked at before the scheme.
      {"ftp://quiet.example.com/ABCDE", format},
      {"ws://quiet.example.com/ABCDEF", "unsupported address ws://quiet.example.com/ABCDEF"},
      {"  FTP://quiet.example.com/ABCDEF//  ",
       "unsupported address FTP://quiet.example.com/ABCDEF"},
      // Hosts that would send the device key elsewhere or forge a header.
      {"a.trycloudflare.com@evil.example/CODE1234", format},
      {"quiet.example.com?x=/ABCDEF", format},
      {"quiet.example.com#x/ABCDEF", format},
      {"quiet.example.com\\evil.example/ABCDEF", format},
      {"quiet example.com/ABCDEF", format},
      {"quiet.example.com\r\nX-Evil: 1/ABCDEF", format},
      {"quiet.example.com/extra/ABCDEF", format},
      {"quiet.example.com%2fx/ABCDEF", format},
      {"a..b/ABCDEF", format},
      {".quiet.example.com/ABCDEF", format},
      {"quiet.example.com:/ABCDEF", format},
      {"quiet.example.com:0/ABCDEF", format},
      {"quiet.example.com:65536/ABCDEF", format},
      {"quiet.example.com:+80/ABCDEF", format},
      {"quiet.example.com:80:80/ABCDEF", format},
      {"[::1/ABCDEF", format},
      {"[::1]x/ABCDEF", format},
      {"[fe80::1%25eth0]:1/ABCDEF", format},
      {"[not:an:address]/ABCDEF", format},
      {"::1/ABCDEF", format},
      // Plain http between PCs.
      {"http://example.com/ABCDEF", "unsupported address http://example.com/ABCDEF" + plain},
      {"http://10.0.0.5:31417/ABCDEF", "unsupported address http://10.0.0.5:31417/ABCDEF" + plain},
      {"http://[2001:db8::1]/ABCDEF", "unsupported address http://[2001:db8::1]/ABCDEF" + plain},
      {"http://localhost.example.com/ABCDEF",
       "unsupported address http://localhost.example.com/ABCDEF" + plain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testsupport::failure_chain([&] { InviteCode::parse(c.typed); }),
              std::vector<std::string>{c.message})
        << c.typed;
  }
}

TEST(InviteCodeTest, TextFormsParseBack) {
  const InviteCode local{"127.0.0.1:31417", "ABCDEFGHJK", "http"};
  EXPECT_EQ(InviteCode::parse(local.text()), local);
  EXPECT_EQ(InviteCode::parse(local.short_text()), local);

  const InviteCode tunnel{"quiet.trycloudflare.com", "ABCDEFGHJK", "https"};
  EXPECT_EQ(InviteCode::parse(tunnel.text()), tunnel);
  EXPECT_EQ(InviteCode::parse(tunnel.short_text()), tunnel);

  // The short form of an http invite names no scheme: only this PC with a port reads as http.
  const InviteCode other_local{"[::1]:31417", "ABCDEFGHJK", "http"};
  EXPECT_EQ(InviteCode::parse(other_local.text()), other_local);
  EXPECT_EQ(InviteCode::parse(other_local.short_text()).scheme, "https");

  // An https invite on this PC with a port reads back as http from its text form.
  const InviteCode secure_local{"localhost:31417", "ABCDEFGHJK", "https"};
  // text() leaves https out and gives "localhost:31417/ABCDEFGHJK", the same text as the short
  // form of an http invite, so parse() cannot tell the two apart.
  EXPECT_EQ(InviteCode::parse(secure_local.text()).scheme, "http");
}

}  // namespace
}  // namespace hollimar::link
