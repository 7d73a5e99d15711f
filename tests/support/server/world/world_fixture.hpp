// A world over a temporary database with a pinned clock, for the world's tests: accounts and
// riders are made in the database, messages go in through the dispatcher, and what the world
// sends is read from its outbox.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/broadcast.hpp"
#include "base/clock.hpp"
#include "proto/message_ids.hpp"
#include "proto/messages.hpp"
#include "proto/stream.hpp"
#include "server/db/handle.hpp"
#include "server/gamedata/catalog.hpp"
#include "server/net/events.hpp"
#include "server/world/world.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::world::testing {

namespace client_id = messages::client_id;
namespace server_id = messages::server_id;

// One outbox entry in plain terms.
struct Sent {
  int delivery = 0;  // 0 reliable, 1 unreliable, 2 end session
  std::uint8_t id = 0;
  SessionId to = 0;
  std::vector<std::uint8_t> payload;
  bool relayed = false;      // another rider's message passed on
  SessionId from = 0;        // the session whose rider sent what is relayed
  bool newest_only = false;  // a state of which only the newest counts
};

struct Rider {
  std::uint32_t account_id = 0;
  std::uint32_t character_id = 0;
  std::uint32_t horse_id = 0;
  std::string user_name;
  std::string ticket;
};

class WorldTest : public ::testing::Test {
 protected:
  WorldTest() { make_world({}); }

  // A new world over the same database; without a catalog the world's catalog is empty.
  void make_world(server::GameConfig config,
                  catalog::Catalog catalog = catalog::new_catalog(std::nullopt));

  // An account with a ticket, a rider and its first horse.
  Rider make_rider(std::string user_name, std::string first, std::string last,
                   std::string horse_name = "Blaze");
  // Adds a horse to a rider; returns its id.
  std::uint32_t add_horse(const Rider& rider, std::string name, int stall, bool at_island,
                          bool is_main = false, bool original = false);
  // Stores a horse's care day, flags and wellbeing, with every care value 1; a rider riding
  // that horse takes the stored row as her active horse.
  void set_horse_care(std::uint32_t horse_id, std::int64_t day, std::uint8_t flags,
                      std::uint8_t wellbeing);

  void send(SessionId sid, std::uint8_t id, const std::vector<std::uint8_t>& payload) {
    handle_message(*world, sid, id, payload, clock->now());
  }
  void login(SessionId sid, const Rider& r, std::optional<std::uint32_t> user_id = {}) {
    send(sid, client_id::LOGIN,
         messages::encode_login(r.user_name, user_id.value_or(r.account_id), r.ticket));
  }
  // Logs in and spawns; the outbox is cleared afterwards.
  void enter(SessionId sid, const Rider& r) {
    login(sid, r);
    advance(std::chrono::milliseconds(world->config.spawn_delay_ms));
    tick();
    take();
  }
  void advance(std::chrono::nanoseconds d) { clock->advance(d); }
  void tick() { world::tick(*world, clock->now()); }

  // Drains the outbox.
  std::vector<Sent> take();
  std::vector<engine::ServerEvent> events();

  EventSender make_events();

  testsupport::LogCapture logs;
  boost::asio::io_context io;
  std::optional<async::BroadcastReceiver<engine::ServerEvent>> event_receiver;
  testsupport::TempDir dir;
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::optional<db::Db> db;
  std::unique_ptr<World> world;
  std::shared_ptr<Roster> roster = std::make_shared<Roster>();

 private:
  int riders_made_ = 0;
};

// Reads a message body in tests.
struct Body {
  explicit Body(const std::vector<std::uint8_t>& bytes) : data(bytes), reader(data) {}
  std::uint8_t u8() { return stream::read_u8(reader).value(); }
  std::uint16_t u16() { return stream::read_u16(reader).value(); }
  std::uint32_t u32() { return stream::read_u32(reader).value(); }
  float f32() { return stream::read_f32(reader).value(); }
  std::string text() { return stream::read_string(reader).value(); }
  std::size_t remaining() const { return reader.remaining(); }
  std::vector<std::uint8_t> data;
  stream::Reader reader;
};

// A movement record.
messages::EntityState movement(float x, float y, float z, std::uint8_t flags = 0,
                               std::uint8_t motion = 10);
std::vector<std::uint8_t> movement_body(const messages::EntityState& s);

}  // namespace hollimar::world::testing
