/*
 * Pins the exact text that server events and requests turn into. Each JsonCase pairs an event with
 * its whole JSON string, and one parameterised test compares the two byte for byte, so a renamed
 * key, a changed field order or an added space fails. The debug_text checks are plain equalities
 * on requests and admin commands, with no state shared between cases.
 */
#include "server/net/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>

namespace hollimar::engine {
namespace {

namespace ip = boost::asio::ip;

struct JsonCase {
  ServerEvent event;
  std::string json;
};

class EventJsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(EventJsonTest, TypeFirstFieldsInOrderCompact) {
  EXPECT_EQ(to_json(GetParam().event), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, EventJsonTest,
    ::testing::Values(
        JsonCase{event::ClientConnected{"127.0.0.1:5000"},
                 R"({"type":"client_connected","address":"127.0.0.1:5000"})"},
        JsonCase{event::SetupContacted{"anna", false},
                 R"({"type":"setup_contacted","username":"anna","has_character":false})"},
        JsonCase{
            event::CharacterCreated{"anna", "Anna Berg", "Blitz"},
            R"({"type":"character_created","username":"anna","character":"Anna Berg","horse":"Blitz"})"},
        JsonCase{event::LoginRejected{"bad \"ticket\""},
                 R"({"type":"login_rejected","reason":"bad \"ticket\""})"},
        JsonCase{event::PlayerJoined{"b", "Bea Ö", "Sturm"},
                 R"({"type":"player_joined","username":"b","character":"Bea Ö","horse":"Sturm"})"},
        JsonCase{event::FriendJoined{"c"}, R"({"type":"friend_joined","username":"c"})"},
        JsonCase{event::PlayerLeft{"d\n"}, R"({"type":"player_left","username":"d\n"})"},
        JsonCase{event::ClientTimedOut{"[::1]:7"},
                 R"({"type":"client_timed_out","address":"[::1]:7"})"},
        // Not valid UTF-8: replaced, never thrown.
        JsonCase{event::PlayerLeft{"x\xff"},
                 "{\"type\":\"player_left\",\"username\":\"x\xef\xbf\xbd\"}"}));

TEST(DebugTextTest, RequestsAndCommandsInTheirDerivedForm) {
  EXPECT_EQ(
      debug_text(EndSessionRequest{PeerGone{PeerAddress(ip::make_address("127.0.0.1"), 40000)}}),
      "PeerGone(127.0.0.1:40000)");
  // A gave_way reason is appended after the port; the default above prints none.
  EXPECT_EQ(debug_text(EndSessionRequest{PeerGone{PeerAddress(ip::make_address("127.0.0.1"), 40000),
                                                  nullptr, PeerGone::Why::gave_way}}),
            "PeerGone(127.0.0.1:40000, gave way)");
  EXPECT_EQ(debug_text(EndSessionRequest{GameClosed{"an\"na\\\n\x01"}}),
            R"(GameClosed { username: "an\"na\\\n\u{1}" })");
  EXPECT_EQ(debug_text(AdminCommand{admin_command::Kick{"anna", "bye"}}),
            R"(Kick { username: "anna", message: "bye" })");
  EXPECT_EQ(debug_text(AdminCommand{admin_command::GiveMoney{"anna", -5}}),
            R"(GiveMoney { username: "anna", amount: -5 })");
  EXPECT_EQ(debug_text(AdminCommand{admin_command::Broadcast{"hi"}}),
            R"(Broadcast { message: "hi" })");
  EXPECT_EQ(debug_text(AdminCommand{admin_command::GiveStarCoins{"b", 7}}),
            R"(GiveStarCoins { username: "b", amount: 7 })");
}

}  // namespace
}  // namespace hollimar::engine
