/*
 * Checks how launch options become the client's argument list, which values are refused, and how a
 * finished list is redacted for display and joined into one string. The launch_args tests start
 * from one valid set of options and change only what they are about, so a different result can be
 * traced to those fields. launch_args gives back either the list or a BadArgument, and each test
 * asserts which of the two it holds before reading it. Redaction and joining take plain lists of
 * strings and need no options.
 */
#include "client/launch_line.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hollimar::client {
namespace {

using ::testing::ElementsAre;

// Language and display keep their defaults here, so a test that depends on either sets it itself.
LaunchOptions rider() {
  LaunchOptions o;
  o.user_name = "rider";
  o.launcher_hash = "0123456789abcdef0123456789abcdef";
  o.server_ip = boost::asio::ip::make_address_v4("127.0.0.1");
  o.user_id = 1;
  o.udp_port = 31416;
  o.launcher_port = 31417;
  return o;
}

TEST(LaunchArgs, WindowedWithLanguageInTheClientsOrder) {
  LaunchOptions o = rider();
  o.language = "EN";
  o.display = display::Windowed{1600, 900};
  const auto args = launch_args(o);
  ASSERT_TRUE(args.has_value());
  EXPECT_THAT(
      *args,
      ElementsAre("-NetworkServer=127.0.0.1", "-NetworkServerPort=31416", "-NetworkUserName=rider",
                  "-NetworkUserId=1", "-NetworkLauncherServer=127.0.0.1:31417",
                  "-NetworkLauncherHash=0123456789abcdef0123456789abcdef", "-GraphicsWindow=1",
                  "-GraphicsWidth=1600", "-GraphicsHeight=900", "-Language=EN"));
}

TEST(LaunchArgs, FullscreenLeavesOutTheWindowSwitchAndNoneLeavesOutAllGraphics) {
  LaunchOptions o = rider();
  o.server_ip = boost::asio::ip::make_address_v4("10.0.0.7");
  // 4000000000 is above 2147483647, so an id printed through a signed 32-bit type would come out
  // negative. The ports 0 and 65535 are the two ends of the 16-bit range, and neither is refused.
  o.user_id = 4000000000u;
  o.udp_port = 0;
  o.launcher_port = 65535;
  o.display = display::Fullscreen{1920, 1080};
  auto args = launch_args(o);
  ASSERT_TRUE(args.has_value());
  EXPECT_THAT(*args, ElementsAre("-NetworkServer=10.0.0.7", "-NetworkServerPort=0",
                                 "-NetworkUserName=rider", "-NetworkUserId=4000000000",
                                 "-NetworkLauncherServer=10.0.0.7:65535",
                                 "-NetworkLauncherHash=0123456789abcdef0123456789abcdef",
                                 "-GraphicsWidth=1920", "-GraphicsHeight=1080"));

  // The fullscreen list had eight arguments; without width and height six remain, which leaves the
  // hash last.
  o.display = display::None{};
  o.language = "";  // empty: no argument and no refusal
  args = launch_args(o);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->size(), 6u);
  EXPECT_EQ(args->back(), "-NetworkLauncherHash=0123456789abcdef0123456789abcdef");
}

TEST(LaunchArgs, RefusesWhiteSpaceAndEmptyValuesFirstFieldFirst) {
  struct Case {
    const char* what;
    std::string user;
    std::string hash;
    std::optional<std::string> language;
    std::string_view field;
  };
  // The no-break and ideographic spaces take more than one byte in UTF-8, so a check for ASCII
  // white space alone would let them through. The row with two empty values fixes the order of the
  // checks: the user name is reported, not the hash.
  const Case cases[] = {
      {"space in user", "ri der", "abc", std::nullopt, "user name"},
      {"tab in user", "ri\tder", "abc", std::nullopt, "user name"},
      {"no-break space in user", "ri\u00a0der", "abc", std::nullopt, "user name"},
      {"ideographic space in user", "\u3000rider", "abc", std::nullopt, "user name"},
      {"empty user", "", "abc", std::nullopt, "user name"},
      {"both refused: user first", "", "", std::nullopt, "user name"},
      {"empty hash", "rider", "", std::nullopt, "launcher hash"},
      {"line break in hash", "rider", "ab\ncd", std::nullopt, "launcher hash"},
      {"space in language", "rider", "abc", std::string("E N"), "language"},
  };
  for (const Case& c : cases) {
    LaunchOptions o = rider();
    o.user_name = c.user;
    o.launcher_hash = c.hash;
    o.language = c.language;
    const auto args = launch_args(o);
    ASSERT_FALSE(args.has_value()) << c.what;
    EXPECT_EQ(args.error().field, c.field) << c.what;
  }
}

TEST(LaunchArgs, PunctuationPassesUnchanged) {
  LaunchOptions o = rider();
  o.user_name = "a\"b'c";
  const auto args = launch_args(o);
  ASSERT_TRUE(args.has_value());
  // Index 2 follows the server and its port. Quotes are neither escaped nor refused.
  EXPECT_EQ((*args)[2], "-NetworkUserName=a\"b'c");
}

TEST(BadArgument, MessageAndDebugForm) {
  EXPECT_EQ(BadArgument{"user name"}.message(),
            "user name contains a space or is empty; the client splits its command line on "
            "spaces");
  EXPECT_EQ(BadArgument{"launcher hash"}.debug_text(), "BadArgument(\"launcher hash\")");
}

TEST(RedactedArgs, CutsHashesAndTicketsOnly) {
  const std::vector<std::string> args{
      "-NetworkServer=127.0.0.1",
      "-NetworkLauncherHash=0123456789abcdef0123456789abcdef",
      "-NETWORKLAUNCHERHASH=ABCDEFGH",
      "-networkticket=zz",
      "-NetworkTicket=",
      "-NetworkTicket=\u00e4\u00f6\u00fc\u00df\u00e9x",
      "-GraphicsWindow=1",
      "plain",
  };
  EXPECT_THAT(redacted_args(args),
              ElementsAre("-NetworkServer=127.0.0.1", "-NetworkLauncherHash=0123\u2026",
                          "-NETWORKLAUNCHERHASH=ABCD\u2026", "-networkticket=zz\u2026",
                          "-NetworkTicket=\u2026", "-NetworkTicket=\u00e4\u00f6\u00fc\u00df\u2026",
                          "-GraphicsWindow=1", "plain"));
}

TEST(JoinArgs, SingleSpaces) {
  EXPECT_EQ(join_args({"a", "b=c", "d"}), "a b=c d");
  EXPECT_EQ(join_args({}), "");
}

}  // namespace
}  // namespace hollimar::client
