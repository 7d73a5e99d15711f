// A whole stable while another process holds its database: riders who leave meanwhile are
// saved once it lets go, and the engine keeps answering while their saves wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/probe.hpp"
#include "proto/client_messages.hpp"
#include "proto/datagram.hpp"
#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/start.hpp"
#include "tests/support/client/probe_steps.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/server/db/exclusive_hold.hpp"
#include "tests/support/server/db/rider.hpp"
#include "tests/support/server/stable_fixture.hpp"

namespace hollimar::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Deadline = std::chrono::steady_clock::time_point;

class SavesStableTest : public testing::StableTest {
 protected:
  probe::ProbeConnection connection(const RunningServer& server) {
    return probe::open_connection(runtime_.context().get_executor(), server.udp_addr(),
                                  crypto::resolve_handshake_key(),
                                  [] { return std::chrono::steady_clock::now(); });
  }
  static Deadline in(std::chrono::milliseconds wait) {
    return std::chrono::steady_clock::now() + wait;
  }

  // True when a pong comes back before `wait` has passed.
  bool pong_within(probe::ProbeConnection& c, std::chrono::milliseconds wait) {
    return runtime_.block_on(
        [](probe::ProbeConnection& conn, Deadline until) -> asio::awaitable<bool> {
          co_await probe::send_message(
              conn, probe::make_header(0, messages::KIND_PING, conn.sid, probe::elapsed_ms(conn)),
              std::span<const std::uint8_t>{});
          try {
            for (;;) {
              const auto datagram = co_await probe::receive_datagram(conn, until);
              if (datagram.header.kind == messages::KIND_PONG) co_return true;
            }
          } catch (const std::exception&) {
            co_return false;  // timed out
          }
        }(c, in(wait)));
  }
};

// Ten riders leave while another connection holds the database and an eleventh rides on in
// the world: the engine waits out one busy time-out, then answers pings at once while the
// saves wait, and every place is stored once the database is free again.
TEST_F(SavesStableTest, PlacesChangedDuringALockAreSavedAfterItWhileTheEngineKeepsAnswering) {
  testsupport::LogCapture logs;
  ServerConfig config = testing::test_config(dir_);
  config.game.spawn_delay_ms = 0;
  // The staying rider's autosave falls inside the lock.
  config.game.autosave_secs = 5;
  RunningServer server = start_server(config);
  const db::Db db = server.db();

  constexpr int leaving = 10;
  constexpr int riders = leaving + 1;  // the last one stays
  std::vector<probe::ProbeConnection> clients;
  std::vector<std::uint32_t> accounts;
  for (int i = 0; i < riders; ++i) {
    const std::string user = "rider" + std::to_string(i);
    const auto made =
        db::testing::make_rider(db, {.user_name = user, .last_name = "No" + std::to_string(i)});
    accounts.push_back(made.account_id);
    clients.push_back(connection(server));
    const std::string ticket = db::issue_token(db, db::TokenKind::ticket, made.account_id, 86400);
    runtime_.block_on(
        probe::testing::enter_world(clients.back(), user, made.account_id, ticket, in(20s)));
  }
  probe::ProbeConnection watcher = connection(server);
  runtime_.block_on(probe::connect(watcher, 0, in(10s)));

  const auto move = [&](int i) {
    messages::EntityState moved;
    moved.motion = messages::MOTION_NO_POSE;
    moved.pose.position = {static_cast<float>(i), 1.0f, 2.0f};
    moved.pose.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    stream::Bytes body;
    messages::encode_entity_state(moved, body);
    runtime_.block_on(probe::testing::send_and_await_ack(
        clients[static_cast<std::size_t>(i)], messages::client_id::MOVEMENT, body, in(10s)));
  };
  {
    db::testing::ExclusiveHold hold(db::database_path(config.data_dir));
    move(leaving);
    for (int i = 0; i < leaving; ++i) {
      move(i);
      runtime_.block_on(probe::testing::send_sequenced(clients[static_cast<std::size_t>(i)],
                                                       messages::KIND_DISCONNECT, {}));
    }
    // The first save waits out the busy time-out once; the others join the retry at once.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return logs.count({"is kept to be saved later"}) == leaving; }, 30s));
    // Retry passes while the lock lasts, past the staying rider's autosave: none of them
    // holds the engine up. An engine held up would wait out the busy time-out (5 s); a second
    // leaves room for a loaded machine's scheduling, which once took a pong past 100 ms.
    for (int n = 0; n < 25; ++n) {
      EXPECT_TRUE(pong_within(watcher, 1s)) << "ping " << n;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(logs.count({"saving progress failed"}), 1u);
  }

  EXPECT_TRUE(testsupport::eventually([&] {
    for (int i = 0; i < riders; ++i) {
      const auto row = db::load_character(db, accounts[static_cast<std::size_t>(i)]);
      if (!row->pose || row->pose->pos[0] != static_cast<float>(i)) return false;
    }
    return true;
  }));
  stop_server(std::move(server));
}

}  // namespace
}  // namespace hollimar::server
