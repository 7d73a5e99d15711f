/*
 * Starts a whole stable on loopback ports and checks it from outside: over the launcher's HTTP
 * routes, a rider's UDP connection, the captured log and the database. The fixture supplies the
 * runtime and a temporary folder, and a test changes only the config fields it is about before it
 * starts the server. Stopping consumes the server by move, so whatever is checked after a stop is
 * copied out first. One rider scenario is shared by three tests that differ in where the engine
 * runs, while the drop test builds its own runtime because it has to end it.
 */
#include "server/start.hpp"

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "client/probe.hpp"
#include "platform/file.hpp"
#include "proto/client_messages.hpp"
#include "proto/handshake.hpp"
#include "proto/stream.hpp"
#include "server/db/characters.hpp"
#include "tests/support/client/probe_steps.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/server/http/launcher_fixture.hpp"
#include "tests/support/server/stable_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using http::testing::exchange;

using testing::test_config;
using testsupport::failure_chain;

class StartTest : public testing::StableTest {
 protected:
  // GoogleTest builds a fixture without arguments, so the default of 3 serves the plain tests and
  // a derived fixture passes its own count.
  explicit StartTest(int threads = 3) : StableTest(threads) {}
  // A member of the fixture, so that tests on either fixture can run the same scenario with their
  // own config.
  void rider_sees_the_stop(ServerConfig config);
};

// A runtime with one worker, as the program runs pinned to one CPU.
class OneThreadStartTest : public StartTest {
 protected:
  OneThreadStartTest() : StartTest(1) {}
};

TEST_F(StartTest, ServesTheLauncherOnItsPortsAndStops) {
  // The capture has to exist before the start, or the records written during it would be missed.
  testsupport::LogCapture logs;
  auto config = test_config(dir_);
  config.advertise = asio::ip::make_address_v4("192.168.1.20");
  RunningServer server = start_server(config);
  EXPECT_NE(server.udp_addr().port(), 0);
  EXPECT_NE(server.http_addr().port(), 0);
  EXPECT_EQ(server.udp_addr().address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "hollimar.sqlite3"));

  const auto running = logs.find("Hollimar server running");
  // An ASSERT, as the lines below index the first record.
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0].find("udp_addr=127.0.0.1:" + std::to_string(server.udp_addr().port()) +
                            " http_addr=127.0.0.1:" + std::to_string(server.http_addr().port())),
            std::string::npos)
      << running[0];
  // The expected path goes through the same quoting as a logged one, so a folder name with special
  // characters still matches.
  EXPECT_NE(running[0].find("data=" + text::quote(file::utf8(dir_.path() / "data"))),
            std::string::npos)
      << running[0];
  EXPECT_TRUE(logs.find("busy").empty());

  // The local login: one account, a new token each time.
  const LocalLogin first = server.local_login("Anna");
  // The name differs only in case: it must find the same account, which keeps the spelling of the
  // first login.
  const LocalLogin second = server.local_login("anna");
  EXPECT_EQ(first.username, "Anna");
  EXPECT_EQ(second.username, "Anna");
  EXPECT_EQ(first.user_id, second.user_id);
  EXPECT_NE(first.launcher_hash, second.launcher_hash);
  EXPECT_EQ(first.launcher_hash.size(), 48u);
  EXPECT_EQ(first.udp_addr, server.udp_addr());
  EXPECT_EQ(first.http_addr, server.http_addr());
  EXPECT_EQ(first.advertise, config.advertise);
  EXPECT_THROW(server.local_login("no spaces allowed"), error::Error);

  // The launcher answers on the bound port with the advertised address, and its
  // events reach a subscriber.
  auto events = server.events().subscribe();
  // The first login's hash is sent although the second login has issued another since, so a newer
  // token must not end an older one.
  const auto reply = exchange(server.http_addr(), "POST", "/launcher/game_data/",
                              R"({"launcher_hash": ")" + first.launcher_hash + R"("})");
  const auto json = nlohmann::json::parse(reply.body);
  EXPECT_EQ(json["GameServerAddress"], "192.168.1.20");
  EXPECT_EQ(json["UserId"], std::to_string(first.user_id));
  // try_recv does not wait, so the event must already be queued by the time the HTTP reply has
  // arrived.
  const auto event = events.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(engine::event_type(*event), "setup_contacted");
  EXPECT_EQ(exchange(server.http_addr(), "GET", "/anything").body,
            R"({"status":0,"Error":"Unknown endpoint."})");

  // Copied now, because the server is moved away on the next line.
  const tcp::endpoint http_addr = server.http_addr();
  stop_server(std::move(server));
  asio::io_context io;
  tcp::socket late(io);
  boost::system::error_code ec;
  // A blocking connect needs no running io_context; the refusal arrives in ec instead of as an
  // exception.
  late.connect(http_addr, ec);
  EXPECT_TRUE(ec) << "the HTTP port still accepts after shutdown";
}

// The started stable's one router on one connection: the query string takes no part in
// routing, a wrong method gets 405, and Connection: close ends the connection.
TEST_F(StartTest, OneConnectionThroughTheWholeRouter) {
  RunningServer server = start_server(test_config(dir_));
  const LocalLogin login = server.local_login("anna");
  // An unfinished JSON object: it ends after a comma, so each request appends its own fields and
  // the closing brace.
  const std::string hash = R"({"launcher_hash": ")" + login.launcher_hash + R"(", )";
  http::testing::RawClient client(server.http_addr());

  client.send(http::testing::raw_request(
      "POST", "/launcher/reserve_character_name/?lang=en&x",
      hash + R"("character": {"FirstName": "Anna", "LastName": "Green"}})"));
  auto reserved = client.read_reply();
  ASSERT_TRUE(reserved);
  EXPECT_EQ(reserved->body,
            R"({"status":1,"LauncherHash":")" + login.launcher_hash + R"(","Result":"1"})");

  // The route takes only POST. The refusal must leave the connection usable, since the next
  // request goes out on it.
  client.send(http::testing::raw_request("GET", "/launcher/create_character_horse/"));
  auto refused = client.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405u);
  EXPECT_EQ(refused->header("allow"), "POST");
  EXPECT_EQ(refused->body, "");

  // The field x only completes the JSON object that the shared prefix leaves open.
  client.send(http::testing::raw_request("POST", "/launcher/game_data/", hash + "\"x\": 0}",
                                         "Connection: close\r\n"));
  auto data = client.read_reply();
  ASSERT_TRUE(data);
  EXPECT_EQ(nlohmann::json::parse(data->body)["UserName"], "anna");
  EXPECT_FALSE(data->has("transfer-encoding"));
  EXPECT_TRUE(client.closed_by_peer());
  stop_server(std::move(server));
}

TEST_F(StartTest, InviteCodeStartsAndEndsSharing) {
  RunningServer server = start_server(test_config(dir_));
  EXPECT_FALSE(server.invite()->sharing());
  // The code can change while the stable runs: setting one starts the sharing and setting nullopt
  // ends it, with no restart between.
  server.set_invite_code("ABCDEFGHJK");
  EXPECT_TRUE(server.invite()->sharing());
  EXPECT_EQ(server.invite()->read([](const auto& code) { return code; }), "ABCDEFGHJK");
  server.set_invite_code(std::nullopt);
  EXPECT_FALSE(server.invite()->sharing());
  EXPECT_TRUE(server.roster().empty());
  EXPECT_EQ(server.players_online()->load(), 0u);
  stop_server(std::move(server));
}

TEST_F(StartTest, BusyPortsWithoutFallbackAreErrors) {
  asio::io_context io;
  // Port 0 lets the system choose a free port. Both sockets stay open to the end of the test,
  // which is what keeps their ports busy.
  udp::socket busy_udp(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor busy_tcp(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto udp_port = busy_udp.local_endpoint().port();
  const auto tcp_port = busy_tcp.local_endpoint().port();

  auto config = test_config(dir_);
  config.udp_port = udp_port;
  config.http_port = tcp_port;
  // Both ports are taken here, yet only UDP is reported, so this also fixes the order: UDP is
  // bound first. The chain runs from the outer message to the system's cause.
  EXPECT_EQ(failure_chain([&] { start_server(config); }),
            (std::vector<std::string>{"UDP port " + std::to_string(udp_port) + " is not available",
                                      "Address already in use"}));
  // With any free UDP port allowed, the start gets past UDP and fails at the TCP port instead.
  config.udp_port = 0;
  EXPECT_EQ(failure_chain([&] { start_server(config); }),
            (std::vector<std::string>{"TCP port " + std::to_string(tcp_port) + " is not available",
                                      "Address already in use"}));
  // Nothing stayed bound by the failed starts: the ports of a later start are
  // free.
  config.http_port = 0;
  stop_server(start_server(config));
}

TEST_F(StartTest, FallbackWarnsAndTakesFreePorts) {
  testsupport::LogCapture logs;
  asio::io_context io;
  udp::socket busy_udp(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor busy_tcp(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto config = test_config(dir_);
  config.udp_port = busy_udp.local_endpoint().port();
  config.http_port = busy_tcp.local_endpoint().port();
  // The same busy ports as in the test without fallback; this flag alone turns the error into a
  // warning.
  config.free_port_fallback = true;
  RunningServer server = start_server(config);
  // The config still holds the ports that were asked for, so a differing port proves that the
  // fallback was used.
  EXPECT_NE(server.udp_addr().port(), config.udp_port);
  EXPECT_NE(server.http_addr().port(), config.http_port);
  EXPECT_EQ(logs.find("UDP port " + std::to_string(config.udp_port) +
                      " busy (Address already in use); using a free port")
                .size(),
            1u);
  EXPECT_EQ(logs.find("TCP port " + std::to_string(config.http_port) +
                      " busy (Address already in use); using a free port")
                .size(),
            1u);
  const auto running = logs.find("Hollimar server running");
  ASSERT_EQ(running.size(), 1u);
  // The record must name the port really bound, not the configured one, as a reader of the log has
  // no other hint here.
  EXPECT_NE(running[0].find(":" + std::to_string(server.http_addr().port())), std::string::npos);
  stop_server(std::move(server));
}

TEST_F(StartTest, Ipv6BindAddressServesBothPorts) {
  asio::io_context io;
  boost::system::error_code ec;
  udp::socket probe(io);
  probe.open(udp::v6(), ec);
  // Bind runs only after a successful open, so ec keeps the first failure; either one means the
  // machine cannot run this test.
  if (!ec) probe.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";

  auto config = test_config(dir_);
  config.bind = asio::ip::make_address("::1");
  RunningServer server = start_server(config);
  EXPECT_EQ(server.udp_addr().address(), asio::ip::make_address("::1"));
  EXPECT_EQ(server.http_addr().address(), asio::ip::make_address("::1"));
  const LocalLogin login = server.local_login("anna");
  EXPECT_EQ(login.advertise, asio::ip::address_v4::loopback());
  const auto reply = exchange(server.http_addr(), "POST", "/launcher/game_data/",
                              R"({"launcher_hash": ")" + login.launcher_hash + R"("})");
  EXPECT_EQ(nlohmann::json::parse(reply.body)["GameServerAddress"], "127.0.0.1");
  stop_server(std::move(server));
}

TEST_F(StartTest, DatabaseErrorsComeBackUnchanged) {
  auto config = test_config(dir_);
  // A regular file cannot contain a folder, so creating blocker/data fails whatever the
  // permissions are.
  dir_.write("blocker", "a file where the data folder should be");
  config.data_dir = dir_.path() / "blocker" / "data";
  const auto chain = failure_chain([&] { start_server(config); });
  ASSERT_FALSE(chain.empty());
  // rfind with position 0 tests for a prefix. The rest of the message is left open and shown on
  // failure.
  EXPECT_EQ(chain[0].rfind("creating ", 0), 0u) << chain[0];
}

// A stable dropped as it is just after its start, with the engine on the dedicated context as
// the program runs it: its tasks are aborted and the runtime still ends. On Windows that end
// could wait for ever, when the engine's wake-up on the stop was still queued on the dedicated
// context as it stopped.
TEST(StableDropTest, AStableDroppedJustAfterItsStartLetsTheRuntimeEnd) {
  // Declared before the runtime, so the folder is removed only after everything that may still use
  // it.
  testsupport::TempDir dir;
  // Held by pointer so that the test can give the runtime away at the end and have its shutdown
  // timed.
  auto runtime = std::make_unique<testsupport::TestRuntime>(3);
  ServerConfig config = test_config(dir);
  config.engine_thread = runtime->dedicated();
  // The config is a by-value parameter and the lambda captures nothing, so all that the coroutine
  // uses lives in its own frame.
  auto start_and_drop = [](ServerConfig c) -> asio::awaitable<void> {
    // The server is destroyed as the coroutine ends, without any call to shutdown.
    RunningServer dropped = co_await start(std::move(c));
  };
  runtime->block_on(start_and_drop(std::move(config)));
  EXPECT_TRUE(testsupport::ends_in_time(std::move(runtime)));
}

// A rider in the world sees the stable stop: the engine saves it and sends the stop notice,
// then the HTTP task ends.
void StartTest::rider_sees_the_stop(ServerConfig config) {
  RunningServer server = start_server(std::move(config));
  const LocalLogin login = server.local_login("anna");
  const std::string hash = R"({"launcher_hash": ")" + login.launcher_hash + R"(", )";
  // The world refuses a login whose account has no character, so one is created over HTTP before
  // the rider connects.
  const auto created = nlohmann::json::parse(
      exchange(server.http_addr(), "POST", "/launcher/create_character_horse/",
               hash + R"("character": {"FirstName": "Anna", "LastName": "Green"}})")
          .body);
  ASSERT_EQ(created["status"], 1) << created.dump();
  // The world's login accepts this ticket only for the account it was issued to, unless the config
  // opens logins to all.
  const std::string ticket = nlohmann::json::parse(
      exchange(server.http_addr(), "POST", "/launcher/update_ticket/", hash + "\"x\": 0}")
          .body)["Ticket"];

  const auto clock = [] { return std::chrono::steady_clock::now(); };
  probe::ProbeConnection connection = probe::open_connection(
      runtime_.context().get_executor(), server.udp_addr(), crypto::resolve_handshake_key(), clock);
  // One deadline for all the probe's steps together, not 20 seconds for each.
  const auto deadline = clock() + std::chrono::seconds(20);
  runtime_.block_on(
      probe::testing::enter_world(connection, login.username, login.user_id, ticket, deadline));
  EXPECT_EQ(server.players_online()->load(), 1u);
  ASSERT_EQ(server.roster().size(), 1u);
  // Both handles are taken out now, because the server is moved into its shutdown and they are
  // read after it.
  const auto players_online = server.players_online();
  const db::Db db = server.db();

  // The rider moves; the stop must save where it stands.
  messages::EntityState moved;
  moved.motion = messages::MOTION_NO_POSE;
  // These values are exact in binary floating point, so the saved position can be compared for
  // equality below.
  moved.pose.position = {12.5f, 3.0f, -40.25f};
  moved.pose.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
  stream::Bytes movement;
  messages::encode_entity_state(moved, movement);
  // Its acknowledgement means the world has handled it.
  runtime_.block_on(probe::testing::send_and_await_ack(connection, 24, movement, deadline));

  // Spawned with a future rather than waited for, as this thread must meanwhile drive the probe
  // connection to receive the notice.
  auto stopped = asio::co_spawn(runtime_.context(), RunningServer::shutdown(std::move(server)),
                                asio::use_future);
  const auto notice = runtime_.block_on(probe::testing::await_message(connection, 16, deadline));
  stream::Reader reader(notice.body);
  // The reads consume the body in its wire order, the 32-bit code before the text.
  EXPECT_EQ(stream::read_u32(reader).value(), 2u);
  EXPECT_EQ(stream::read_string(reader).value(), "The Hollimar server was stopped.");
  // Checked before get, which would otherwise block without limit; get then rethrows anything the
  // shutdown threw.
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  stopped.get();
  EXPECT_EQ(players_online->load(), 0u);
  const auto saved = db::load_character(db, login.user_id);
  ASSERT_TRUE(saved && saved->pose);
  EXPECT_EQ(saved->pose->pos, (std::array<float, 3>{12.5f, 3.0f, -40.25f}));
}

TEST_F(StartTest, ShutdownSendsTheStopNoticeToRidersInTheWorld) {
  rider_sees_the_stop(test_config(dir_));
}

// On a one-worker runtime the engine task runs on the worker itself, beside the HTTP side.
TEST_F(OneThreadStartTest, EngineOnTheOnlyWorkerServesARiderAndStops) {
  ServerConfig config = test_config(dir_);
  config.one_thread = true;
  rider_sees_the_stop(std::move(config));
}

// On a thread of its own the engine runs as it does on a strand: a rider gets in and is saved
// and told at the stop.
TEST_F(StartTest, EngineOnItsOwnThreadServesARiderAndStops) {
  ServerConfig config = test_config(dir_);
  config.engine_thread = runtime_.dedicated();
  // Without this check a runtime that gave no dedicated context could let the test pass without
  // covering its subject.
  ASSERT_TRUE(config.engine_thread);
  rider_sees_the_stop(std::move(config));
}

// With the engine on a thread of its own, the launcher routes take turns with it there: a burst
// of sign-ins from many clients at once never has one caller wait for the database behind
// another, however many workers serve the connections.
TEST_F(StartTest, LauncherRoutesTakeTurnsOnTheEngineThread) {
  ServerConfig config = test_config(dir_);
  config.engine_thread = runtime_.dedicated();
  ASSERT_TRUE(config.engine_thread);
  RunningServer server = start_server(config);
  const LocalLogin login = server.local_login("Anna");
  const std::string body = R"({"launcher_hash": ")" + login.launcher_hash + R"("})";
  // Read after the sign-in, so only waits caused by the burst can change the count.
  const std::uint64_t waits_before = server.db().lock_waits().count;

  constexpr int CLIENTS = 8;
  constexpr int CALLS = 16;
  std::atomic<int> tickets{0};
  {
    // The inner scope joins every jthread at its closing brace, so the totals below are read after
    // the last call.
    std::vector<std::jthread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&] {
        for (int i = 0; i < CALLS; ++i) {
          const auto reply = exchange(server.http_addr(), "POST", "/launcher/update_ticket/", body);
          // The false argument turns a parse error into a discarded value; an exception leaving
          // the thread would terminate the whole test program.
          const auto json = nlohmann::json::parse(reply.body, nullptr, false);
          // The key is checked first because reading a missing key from a const object is
          // undefined. A bad reply goes uncounted and shows in the total, which should be 8 * 16 =
          // 128.
          if (json.is_object() && json.contains("Ticket") && json["Ticket"] != "") ++tickets;
        }
      });
    }
  }
  EXPECT_EQ(tickets.load(), CLIENTS * CALLS);
  EXPECT_EQ(server.db().lock_waits().count, waits_before);
  stop_server(std::move(server));
}

}  // namespace
}  // namespace hollimar::server
