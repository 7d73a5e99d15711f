// `serve`, `play` and `join` when a task they run on fails: the stable's game server or HTTP
// server, the friend link's relay or local launcher endpoint. None of them fails by itself
// short of a defect, so each test injects the failure through the task's options. The failure
// is logged, the command stops its side the usual way, saving the riders in the world, and the
// program then ends with exit code 1 and a message naming what failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/join.hpp"
#include "cli/play.hpp"
#include "cli/run.hpp"
#include "cli/serve.hpp"
#include "client/probe.hpp"
#include "link/invite_code.hpp"
#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"
#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/start.hpp"
#include "tests/support/client/probe_steps.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/server/db/rider.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::cli {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using testsupport::DEADLINE;
using testsupport::eventually;

constexpr const char* INJECTED = "a fault the test put in";
const std::array<float, 3> PLACE{12.5f, 3.0f, -40.25f};

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

// The port of `name=127.0.0.1:PORT` in the first log line holding `record`; 0 before there is
// one.
std::uint16_t logged_port(const testsupport::LogCapture& logs, std::string_view record,
                          const std::string& name) {
  const auto lines = logs.find(record);
  std::smatch m;
  if (lines.empty() ||
      !std::regex_search(lines.front(), m, std::regex(" " + name + "=127\\.0\\.0\\.1:([0-9]+)"))) {
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

class TaskFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // Windows starts the game folder's program itself: the 32-bit stand-in.
    if (const auto why = testsupport::client_stand_in_cannot_start()) stand_in_missing_ = *why;
    game_.write_client(fixture::Bytes(testsupport::client_stand_in_executable()));
#else
    game_.write_client();
    env_.set("HOLLIMAR_CLIENT_RUNNER", testsupport::fake_client_bin().string());
#endif
    game_.write_data("Word_EN.pxw", "");
  }

  fs::path data() const { return dir_.path() / "data"; }

  // Throws once the test asks for the failure: the hook of a task's options.
  std::function<void()> fault() {
    return [this] {
      if (failing_) throw error::Error(INJECTED);
    };
  }

  static ServerArgs loopback_ports() {
    ServerArgs args;
    args.bind = asio::ip::address_v4::loopback();
    args.advertise = asio::ip::address_v4::loopback();
    return args;
  }

  // How the program would end after `run`, once it has ended.
  static FailedEnd end_of(std::future<void>& run) {
    EXPECT_EQ(run.wait_for(DEADLINE), std::future_status::ready) << "the command did not end";
    try {
      run.get();
    } catch (...) {
      return failed_end(std::current_exception());
    }
    return {0, ""};
  }

  // The game started from the command, holding until the test lets it go (at the latest when
  // the test ends, before the runtime waits for it).
  void hold_the_game() {
    env_.set("FAKE_CLIENT_REPORT", report_.string());
    env_.set("FAKE_CLIENT_HOLD", release_.string());
  }
  bool game_started() const {
    return eventually([&] { return fs::exists(report_); }, 60s);
  }

  // A rider of `user` in the world of the stable whose game port is `port`, moved to PLACE.
  struct Rider {
    std::uint32_t account_id = 0;
    probe::ProbeConnection connection;
  };
  Rider ride_in(std::uint16_t port, const std::string& user) {
    const db::Db db = db::open(db::database_path(data()));
    const std::uint32_t id = db::testing::make_rider(db, {.user_name = user}).account_id;
    const std::string ticket = db::issue_token(db, db::TokenKind::ticket, id, 86400);
    Rider rider{id, probe::open_connection(runtime_.context().get_executor(),
                                           udp::endpoint(asio::ip::address_v4::loopback(), port),
                                           crypto::resolve_handshake_key(), steady_now)};
    const auto deadline = steady_now() + DEADLINE;
    runtime_.block_on(probe::testing::enter_world(rider.connection, user, id, ticket, deadline));
    messages::EntityState moved;
    moved.motion = messages::MOTION_NO_POSE;
    moved.pose.position = {PLACE[0], PLACE[1], PLACE[2]};
    moved.pose.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    stream::Bytes body;
    messages::encode_entity_state(moved, body);
    runtime_.block_on(probe::testing::send_and_await_ack(
        rider.connection, messages::client_id::MOVEMENT, body, deadline));
    return rider;
  }

  // Where the stable last saved the rider of `account_id`.
  std::optional<std::array<float, 3>> saved_place(std::uint32_t account_id) const {
    const db::Db db = db::open(db::database_path(data()));
    const auto row = db::load_character(db, account_id);
    if (!row || !row->pose) return std::nullopt;
    return row->pose->pos;
  }

  // Opens a connection to `port` and closes it again: a server's next accept.
  void connect_to(std::uint16_t port) { EXPECT_TRUE(accepts(port)) << port; }
  static bool accepts(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code refused;
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), refused);
    return !refused;
  }

  std::atomic<bool> failing_{false};
  testsupport::TempDir dir_;
  fixture::GameFolder game_;
  testsupport::EnvGuard env_{{"HOLLIMAR_CLIENT_RUNNER", std::nullopt},
                             {"FAKE_CLIENT_REPORT", std::nullopt},
                             {"FAKE_CLIENT_HOLD", std::nullopt},
                             {"FAKE_CLIENT_EXIT", std::nullopt}};
  std::optional<std::string> stand_in_missing_;
  const fs::path report_ = dir_.path() / "report";
  const fs::path release_ = dir_.path() / "release";
  testsupport::LogCapture logs_;
  // Its end waits for the wait on the game, so the game is let go first.
  testsupport::TestRuntime runtime_;
  struct Release {
    fs::path file;
    ~Release() { std::ofstream(file).close(); }
  } release_at_end_{release_};
};

// One of the stable's two tasks, and how a test makes it fail.
struct StableCase {
  const char* name;
  const char* what;  // as the message names it
  void (*inject)(StableSetup&, std::function<void()>);
  bool by_connection;  // the HTTP server fails at its next accept, the engine at its next park
};

const StableCase STABLE_CASES[] = {
    {"GameServer", "the game server",
     [](StableSetup& s, std::function<void()> f) { s.engine.at_park = f; }, false},
    {"HttpServer", "the HTTP server",
     [](StableSetup& s, std::function<void()> f) { s.http.at_accept = f; }, true},
};

class StableTaskFailureTest : public TaskFailureTest,
                              public ::testing::WithParamInterface<StableCase> {
 protected:
  // Starts `driver` (`run_serve` or `run_play`) on the runtime, its stable set up to fail.
  template <typename Command>
  std::future<void> run_with_the_fault(asio::awaitable<void> (*driver)(fs::path, Command,
                                                                       BlockingExecutor,
                                                                       StableSetup),
                                       Command command) {
    fs::path data_dir = data();
    StableSetup setup;
    GetParam().inject(setup, fault());
    return asio::co_spawn(runtime_.context(),
                          driver(std::move(data_dir), std::move(command),
                                 runtime_.blocking().get_executor(), std::move(setup)),
                          asio::use_future);
  }

  // The stable's two ports once it runs.
  std::pair<std::uint16_t, std::uint16_t> stable_ports() {
    std::pair<std::uint16_t, std::uint16_t> ports;
    EXPECT_TRUE(eventually([&] {
      ports = {logged_port(logs_, "Hollimar server running", "udp_addr"),
               logged_port(logs_, "Hollimar server running", "http_addr")};
      return ports.first != 0 && ports.second != 0;
    }));
    return ports;
  }

  // Makes the task fail, with a rider in the world; the rider's account.
  std::uint32_t fail_with_a_rider_in_the_world() {
    const auto [udp_port, http_port] = stable_ports();
    http_port_ = http_port;
    const Rider rider = ride_in(udp_port, "anna");
    failing_ = true;
    if (GetParam().by_connection) connect_to(http_port);
    return rider.account_id;
  }

  // The command's end: exit code 1, the message naming the task, the failure logged as an
  // error, and the rider's place saved.
  void expect_the_failed_end(std::future<void>& run, std::uint32_t account_id) {
    const std::string what = std::string(GetParam().what) + " failed";
    const FailedEnd end = end_of(run);
    EXPECT_EQ(end.exit_code, 1);
    EXPECT_EQ(end.report, "Error: " + what + "\n\nCaused by:\n    " + INJECTED + "\n");
    EXPECT_EQ(logs_.count({"ERROR", "hollimar_server:", what + ": " + INJECTED}), 1u);
    EXPECT_EQ(saved_place(account_id), PLACE);
    // Nothing of the stable is left: its web port is let go, and no task runs on.
    EXPECT_FALSE(accepts(http_port_));
    EXPECT_EQ(runtime_.tasks_running(), 0u);
    EXPECT_FALSE(logs_.has({"connection failed"}));
  }

  std::uint16_t http_port_ = 0;
};

TEST_P(StableTaskFailureTest, ServeStopsTheStableAndEndsWithTheFailure) {
  Serve command;
  command.server = loopback_ports();
  auto run = run_with_the_fault(run_serve, std::move(command));
  ASSERT_TRUE(eventually([&] { return logs_.has({"press Ctrl+C to stop"}); }, 60s));
  const std::uint32_t rider = fail_with_a_rider_in_the_world();
  expect_the_failed_end(run, rider);
}

// The game keeps running: the program never ends it.
TEST_P(StableTaskFailureTest, PlayStopsTheStableWhileTheGameRunsAndEndsWithTheFailure) {
  if (stand_in_missing_) GTEST_SKIP() << *stand_in_missing_;
  hold_the_game();
  Play command;
  command.client = game_.root();
  command.user = "rider";
  command.server = loopback_ports();
  auto run = run_with_the_fault(run_play, std::move(command));
  ASSERT_TRUE(game_started());
  const std::uint32_t rider = fail_with_a_rider_in_the_world();
  expect_the_failed_end(run, rider);
  EXPECT_FALSE(logs_.has({"game exited"}));
}

INSTANTIATE_TEST_SUITE_P(EachTask, StableTaskFailureTest, ::testing::ValuesIn(STABLE_CASES),
                         [](const ::testing::TestParamInfo<StableCase>& p) {
                           return std::string(p.param.name);
                         });

// One of the friend link's two tasks, and how a test makes it fail.
struct LinkCase {
  const char* name;
  const char* what;  // as the message names it
  void (*inject)(friends::JoinOptions&, std::function<void()>);
  bool by_datagram;  // the relay fails at its next park, after a datagram woke it; the local
                     // launcher endpoint at its next accept
};

const LinkCase LINK_CASES[] = {
    {"Relay", "the relay to your friend's stable",
     [](friends::JoinOptions& o, std::function<void()> f) { o.relay.at_park = f; }, true},
    {"LocalLauncher", "the local launcher endpoint",
     [](friends::JoinOptions& o, std::function<void()> f) { o.launcher_at_accept = f; }, false},
};

class LinkTaskFailureTest : public TaskFailureTest,
                            public ::testing::WithParamInterface<LinkCase> {};

// The friend's stable runs on: the failure is the link's.
TEST_P(LinkTaskFailureTest, JoinClosesTheLinkWhileTheGameRunsAndEndsWithTheFailure) {
  if (stand_in_missing_) GTEST_SKIP() << *stand_in_missing_;
  server::ServerConfig config;
  config.data_dir = dir_.path() / "host";
  config.udp_port = 0;
  config.http_port = 0;
  server::RunningServer host = runtime_.block_on(server::start(std::move(config)));
  const std::string code = "ABCDEFGHJK";
  host.set_invite_code(code);
  const link::InviteCode invite = link::InviteCode::from_tunnel_url(
      "http://127.0.0.1:" + std::to_string(host.http_addr().port()), code);

  hold_the_game();
  Join command;
  command.invite = invite.short_text();
  command.client = game_.root();
  command.user = "friend1";
  friends::JoinOptions options;
  GetParam().inject(options, fault());
  fs::path data_dir = data();
  auto run = asio::co_spawn(runtime_.context(),
                            run_join(std::move(data_dir), std::move(command),
                                     runtime_.blocking().get_executor(), std::move(options)),
                            asio::use_future);
  ASSERT_TRUE(game_started());
  const std::uint16_t udp_port = logged_port(logs_, "joined friend's stable", "udp_addr");
  const std::uint16_t http_port = logged_port(logs_, "joined friend's stable", "http_addr");
  ASSERT_NE(udp_port, 0);
  ASSERT_NE(http_port, 0);

  failing_ = true;
  if (GetParam().by_datagram) {
    asio::io_context io;
    udp::socket game(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    game.send_to(asio::buffer(std::string("a datagram")),
                 udp::endpoint(asio::ip::address_v4::loopback(), udp_port));
  } else {
    connect_to(http_port);
  }

  const std::string what = std::string(GetParam().what) + " failed";
  const FailedEnd end = end_of(run);
  EXPECT_EQ(end.exit_code, 1);
  EXPECT_EQ(end.report, "Error: " + what + "\n\nCaused by:\n    " + INJECTED + "\n");
  EXPECT_EQ(logs_.count({"ERROR", "hollimar_link::friend:", what + ": " + INJECTED}), 1u);
  EXPECT_FALSE(logs_.has({"game exited"}));
  EXPECT_EQ(host.failure(), nullptr);
  runtime_.block_on(server::RunningServer::shutdown(std::move(host)));
}

INSTANTIATE_TEST_SUITE_P(EachTask, LinkTaskFailureTest, ::testing::ValuesIn(LINK_CASES),
                         [](const ::testing::TestParamInfo<LinkCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace hollimar::cli
