// The sharing routes of a whole stable: hello, join with its refusals in their order, the
// friend's account and token, and what a join logs and announces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/crypto.hpp"
#include "proto/datagram.hpp"
#include "proto/handshake.hpp"
#include "server/db/accounts.hpp"
#include "server/http/share.hpp"
#include "tests/support/base/http/served_router.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server/stable_fixture.hpp"
#include "tests/support/ws_client.hpp"

namespace hollimar::server {
namespace {

using http::testing::exchange;
using http::testing::Reply;

constexpr std::string_view CODE = "ABCDEFGHJK";
constexpr std::string_view KEY16 = "0123456789abcdef";
constexpr std::string_view INVITE_TEXT =
    "This invite code is not valid any more. Ask your friend for a new one.";

class ShareRoutesTest : public testing::StableTest {
 protected:
  ShareRoutesTest() : server_(start_server()) {}
  ~ShareRoutesTest() override { stop_server(std::move(server_)); }

  Reply request(std::string_view method, std::string_view path, std::string_view body = {},
                std::string_view headers = {}) {
    return exchange(server_.http_addr(), method, path, body, headers);
  }
  Reply post_join(std::string_view body, std::string_view content_type = "application/json") {
    return request("POST", "/hollimar/join", body,
                   "Content-Type: " + std::string(content_type) + "\r\n");
  }
  share::JoinResponse join(std::string_view code, std::string_view user, std::string_view key,
                           std::optional<std::string> version = "0.1.4") {
    share::JoinRequest body{std::string(code), std::string(user), std::string(key), version};
    std::string text = body.serialize();
    if (!version)
      text = R"({"code":")" + body.code + R"(","username":")" + body.username +
             R"(","device_key":")" + body.device_key + R"("})";
    const Reply reply = post_join(text);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    auto parsed = share::JoinResponse::deserialize(reply.body);
    EXPECT_TRUE(parsed) << reply.body;
    return parsed.value_or(share::JoinResponse{});
  }

  RunningServer server_;
};

TEST_F(ShareRoutesTest, HelloTellsWhetherTheStableIsShared) {
  const std::string not_shared =
      R"({"hollimar":1,"hollimar_version":"0.1.4","name":"Hollimar","sharing":false})";
  const Reply before = request("GET", "/hollimar/hello");
  EXPECT_EQ(before.status, 200u);
  EXPECT_EQ(before.header("content-type"), "application/json");
  EXPECT_EQ(before.body, not_shared);
  server_.set_invite_code(std::string(CODE));
  EXPECT_EQ(request("GET", "/hollimar/hello").body,
            R"({"hollimar":1,"hollimar_version":"0.1.4","name":"Hollimar","sharing":true})");
  server_.set_invite_code(std::nullopt);
  EXPECT_EQ(request("GET", "/hollimar/hello").body, not_shared);
}

TEST_F(ShareRoutesTest, JoinRefusalsComeInTheirOrder) {
  db::ensure_account(server_.db(), "Local");
  // Nothing stored yet: the invite text even with a good name and key.
  EXPECT_EQ(join(CODE, "anna", KEY16).error, INVITE_TEXT);
  server_.set_invite_code(std::string(CODE));

  struct Case {
    std::string_view code, user, key, error;
  };
  const std::string taken =
      "That rider name is already used on this stable. Pick another name in Settings.";
  for (const auto& c : {
           Case{"ZZZZZZZZZZ", "anna", "abc", INVITE_TEXT},  // the invite is checked first
           Case{"abcdefghjk", "anna", KEY16, INVITE_TEXT},  // letter case counts
           Case{"", "anna", KEY16, INVITE_TEXT},
           Case{CODE, "anna", "0123456789abcde", "Please update Hollimar."},
           Case{CODE, "anna", "", "Please update Hollimar."},
           Case{CODE, "local", KEY16, taken},  // a local player's account
           Case{CODE, "", KEY16, "user name must be 1 to 32 characters"},
           Case{CODE, "an na", KEY16,
                "user name may only contain letters, digits, '_', '-' and '.'"},
       }) {
    const share::JoinResponse refused = join(c.code, c.user, c.key);
    EXPECT_FALSE(refused.ok) << c.code << " " << c.user;
    EXPECT_EQ(refused.error, c.error) << c.code << " " << c.user;
    EXPECT_EQ(refused.username, "");
    EXPECT_EQ(refused.user_id, 0u);
    EXPECT_EQ(refused.launcher_hash, "");
  }
  // The refused answer's bytes, version last.
  EXPECT_EQ(post_join(R"({"code":"x","username":"anna","device_key":"k"})").body,
            R"({"ok":false,"error":")" + std::string(INVITE_TEXT) +
                R"(","username":"","user_id":0,"launcher_hash":"","hollimar_version":"0.1.4"})");
  // Sixteen bytes pass the key check; another device then cannot take the name.
  EXPECT_TRUE(join(CODE, "anna", KEY16).ok);
  EXPECT_EQ(join(CODE, "anna", "fedcba9876543210").error, taken);
}

// Anyone with the invite could make accounts without end: the 31st new one within a minute is
// refused and made not, while a friend who has an account still joins.
TEST_F(ShareRoutesTest, TheThirtyFirstNewAccountInAMinuteIsRefused) {
  server_.set_invite_code(std::string(CODE));
  for (int i = 1; i <= 30; ++i) {
    ASSERT_TRUE(join(CODE, "rider" + std::to_string(i), KEY16).ok) << i;
  }
  const share::JoinResponse refused = join(CODE, "rider31", KEY16);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Too many new riders joined just now. Try again in a minute.");
  EXPECT_EQ(refused.username, "");
  EXPECT_EQ(refused.user_id, 0u);
  EXPECT_EQ(refused.launcher_hash, "");
  EXPECT_FALSE(db::account_by_name(server_.db(), "rider31"));
  EXPECT_EQ(db::list_accounts(server_.db()).size(), 30u);

  const share::JoinResponse again = join(CODE, "rider1", KEY16);
  EXPECT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.username, "rider1");
}

TEST_F(ShareRoutesTest, AnAdmittedFriendGetsAnAccountATokenARecordAndAnEvent) {
  testsupport::LogCapture logs;
  auto events = server_.events().subscribe();
  server_.set_invite_code(std::string(CODE));

  const share::JoinResponse first = join(CODE, "Anna", KEY16);
  const share::JoinResponse again = join(CODE, "anna", KEY16, std::nullopt);
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.username, "Anna");
  EXPECT_EQ(again.username, "Anna");
  EXPECT_EQ(first.user_id, again.user_id);
  EXPECT_NE(first.launcher_hash, again.launcher_hash);
  for (const auto* token : {&first.launcher_hash, &again.launcher_hash}) {
    EXPECT_EQ(db::account_for_token(server_.db(), db::TokenKind::launcher, *token), first.user_id);
  }

  EXPECT_EQ(logs.count({"INFO", "hollimar_server::share: friend joined", "user=\"Anna\"",
                        "friend_version=\"0.1.4\""}),
            1u);
  EXPECT_EQ(logs.count({"friend joined", "friend_version=\"unknown\""}), 1u);
  for (int i = 0; i < 2; ++i) {
    const auto event = events.try_recv();
    ASSERT_TRUE(event);
    EXPECT_EQ(engine::to_json(*event), R"({"type":"friend_joined","username":"Anna"})");
  }
  EXPECT_FALSE(events.try_recv());

  // A friend's version text loses its control characters (C1 ones too) and is cut short in
  // the record, with the count of what was left out.
  logs.clear();
  ASSERT_TRUE(join(CODE, "anna", KEY16, "9.9\n\u009B" + std::string(100, 'v')).ok);
  EXPECT_EQ(logs.count(
                {"friend_version=\"9.9" + std::string(61, 'v') + "\u2026 (39 bytes left out)\"\n"}),
            1u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(CODE), std::string::npos) << line;
}

TEST_F(ShareRoutesTest, OnlyReadableJsonBodiesReachTheJoin) {
  server_.set_invite_code(std::string(CODE));
  const std::string body =
      share::JoinRequest{std::string(CODE), "anna", std::string(KEY16), "0.1.4"}.serialize();
  // The media type in any letter case, with parameters.
  EXPECT_TRUE(
      share::JoinResponse::deserialize(post_join(body, "Application/JSON; charset=utf-8").body)
          .value()
          .ok);
  for (const auto type : {"text/plain", "application/jsonx", "application/x-www-form-urlencoded"}) {
    EXPECT_EQ(post_join(body, type).status, 415u) << type;
  }
  EXPECT_EQ(request("POST", "/hollimar/join", body).status, 415u);  // no type at all

  for (const auto bad : {"", "{", "[]", R"({"code":"ABCDEFGHJK","username":"anna"})",
                         R"({"code":1,"username":"anna","device_key":"0123456789abcdef"})",
                         R"({"code":"A","code":"B","username":"a","device_key":"k"})"}) {
    const Reply reply = post_join(bad);
    EXPECT_EQ(reply.status, 400u) << bad;
    EXPECT_EQ(reply.body.find("\"ok\""), std::string::npos) << reply.body;
  }
  EXPECT_EQ(request("GET", "/hollimar/join").status, 405u);
}

class StableRelayTest : public testing::StableTest {
 protected:
  // A friend's relay to `server`, opened with the invite set to CODE.
  static std::unique_ptr<testsupport::WsClient> open_relay(RunningServer& server) {
    server.set_invite_code(std::string(CODE));
    auto client = testsupport::WsClient::open(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                       server.http_addr().port()),
        "/hollimar/relay?code=" + std::string(CODE));
    if (!client) return nullptr;
    return std::move(*client);
  }

  // Sends a sealed connect request with `token` through the relay.
  static void send_connect(testsupport::WsClient& client, std::uint32_t token) {
    const crypto::SessionKey handshake = crypto::resolve_handshake_key();
    const auto request = messages::encode_connect_request(
        token, "", messages::LOOPBACK_ADDRESS_BLOCK, messages::PROTOCOL_VERSION);
    messages::DatagramHeader header;
    header.flags = messages::FLAG_UNSEQUENCED;
    header.kind = messages::KIND_CONNECT_REQUEST;
    header.sid = messages::NO_SID;
    const auto sealed = crypto::encrypt(messages::encode_datagram(header, request), handshake, 9);
    EXPECT_TRUE(client.send_binary(
        std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size())));
  }

  // Sends a sealed connect request through the relay; the engine's connect reply, or none.
  static std::optional<messages::ConnectReply> connect(testsupport::WsClient& client) {
    const crypto::SessionKey handshake = crypto::resolve_handshake_key();
    send_connect(client, 7);

    const auto answer = client.next_binary();
    if (!answer) return std::nullopt;
    const auto opened = crypto::decrypt(
        std::span(reinterpret_cast<const std::uint8_t*>(answer->data()), answer->size()),
        handshake);
    if (!opened) return std::nullopt;
    const auto datagram = messages::decode_datagram(*opened);
    if (!datagram || datagram->header.kind != messages::KIND_CONNECT_REPLY) return std::nullopt;
    const auto reply = messages::decode_connect_reply(datagram->payload);
    if (!reply) return std::nullopt;
    return *reply;
  }
};

// A friend's connect request through the relay of a real stable gets the engine's reply, and
// the relay's end ends that session. A stable bound to every address is reached too: the
// relay then sends to the loopback address.
TEST_F(StableRelayTest, ASealedConnectRequestGetsItsReplyAlsoWithAWildcardBind) {
  for (const char* bind : {"127.0.0.1", "0.0.0.0"}) {
    testsupport::LogCapture logs;
    ServerConfig config = testing::test_config(dir_);
    config.bind = boost::asio::ip::make_address(bind);
    RunningServer server = start_server(config);
    auto client = open_relay(server);
    ASSERT_TRUE(client) << bind;

    const auto reply = connect(*client);
    ASSERT_TRUE(reply) << bind;
    EXPECT_NE(reply->sid, messages::NO_SID) << bind;
    EXPECT_EQ(reply->stable_name, "Hollimar");

    client->close();
    EXPECT_TRUE(testsupport::eventually([&] {
      return logs.has({"game closed; ending its session"});
    })) << bind;
    stop_server(std::move(server));
  }
}

// Relays that end with connect requests still on their way to the engine (forwarded, and
// waiting in the game socket when the engine hears of the end) leave no session behind: the
// leftovers would otherwise hold places for 30 s, and rounds of them filled the table. After
// each round a fresh relay's connect reply counts the live sessions before its own, which
// must come to none: only a relay's own end ends its session, and every relay has ended.
TEST_F(StableRelayTest, RelaysEndedWithConnectRequestsInFlightLeaveNoSession) {
  // Relays opened at any rate: the rounds come faster than friends start games.
  ServerConfig config = testing::test_config(dir_);
  config.share.relays.anonymous_opens = {1'000'000, 1'000'000};
  RunningServer server = start_server(config);
  constexpr int ROUNDS = 6;
  constexpr int RELAYS = 24;
  constexpr std::uint32_t REQUESTS = 12;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::unique_ptr<testsupport::WsClient>> relays;
    for (int i = 0; i < RELAYS; ++i) {
      relays.push_back(open_relay(server));
      ASSERT_TRUE(relays.back()) << round;
    }
    // Each relay ends right after its requests, while the others' still keep the engine busy.
    for (auto& relay : relays) {
      for (std::uint32_t token = 1; token <= REQUESTS; ++token) send_connect(*relay, token);
      relay->close();
    }

    std::optional<std::uint16_t> others;
    const bool none_left = testsupport::eventually([&] {
      auto probe = open_relay(server);
      if (!probe) return false;
      const auto reply = connect(*probe);
      probe->close();
      if (reply) others = reply->live_sessions;
      return reply && reply->live_sessions == 0;
    });
    EXPECT_TRUE(none_left) << "round " << round << ": " << others.value_or(0) << " sessions left";
  }
  stop_server(std::move(server));
}

// The stable's stop ends a relay that is still open, friend and invite alike: the friend's
// connection ends with the stop instead of outliving it, and nothing of the relay is left
// running.
TEST_F(StableRelayTest, TheStopEndsARelayStillOpen) {
  testsupport::LogCapture logs;
  RunningServer server = start_server();
  auto client = open_relay(server);
  ASSERT_TRUE(client);
  ASSERT_TRUE(connect(*client));

  stop_server(std::move(server));
  // What the engine sent at its stop may come first; then the connection ends.
  std::optional<testsupport::WsEvent> event;
  do {
    event = client->next();
    ASSERT_TRUE(event) << "the relay outlived the stop";
  } while (event->kind == testsupport::WsEvent::Kind::binary);
  EXPECT_TRUE(event->kind == testsupport::WsEvent::Kind::closed ||
              event->kind == testsupport::WsEvent::Kind::failed)
      << event->data;
  EXPECT_FALSE(logs.has({"relays still running at the stop"}));
  EXPECT_FALSE(logs.has({"relay failed"}));
}

}  // namespace
}  // namespace hollimar::server
