// A stable run by the built program: `serve` on free loopback ports with a temporary data
// directory, the self-test client (`probe`) against it before and after a rider is created
// through the launcher interface, `launchline` for its accounts, and the stop by Ctrl+C or
// SIGTERM that saves the riders still in the world; the local invite and the sharing routes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/probe.hpp"
#include "platform/platform.hpp"
#include "proto/client_messages.hpp"
#include "proto/datagram.hpp"
#include "proto/launcher_fields.hpp"
#include "proto/share_bodies.hpp"
#include "proto/stream.hpp"
#include "server/db/characters.hpp"
#include "server/db/handle.hpp"
#include "server/http/launcher_format.hpp"
#include "tests/support/base/http/served_router.hpp"
#include "tests/support/client/probe_steps.hpp"
#include "tests/support/client/serve_fixture.hpp"
#include "tests/support/fake_directory.hpp"
#include "tests/support/files.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/pattern.hpp"
#include "tests/support/program_endings.hpp"
#include "tests/support/proto/player_reader.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/ws_client.hpp"

namespace hollimar::testsupport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;
using ::testing::HasSubstr;

TEST_F(ServeTest, ProbeBeforeAndAfterTheRiderIsCreatedThenCtrlCStopsCleanly) {
  start_serve();

  ProgramResult r = run_against_stable({"probe"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out,
              ContainsPattern("handshake: [0-9]+ ms, login result: 3\n"
                              "server reachable; account 'selftest' has no character yet\n"));

  create_rider("selftest", "Anna", "Berg");

  r = run_against_stable({"probe"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ContainsPattern("handshake: [0-9]+ ms, login result: 0\n"
                                     "spawned Anna Berg \\(entity [0-9]+, [0-9]+ bytes\\)\n"));

  // The event logger wrote what happened, each event as its compact JSON.
  EXPECT_TRUE(serve_->wait_for_output(
      R"(INFO hollimar: server event event={"type":"player_left","username":"selftest"})"))
      << serve_->out();

  // The database commands use their own connection while the stable runs.
  r = run_hollimar({"--data-dir", data().string(), "accounts"}, clean_environment());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ContainsPattern("^   1  selftest             Anna Berg \\(level [0-9]+\\)\n"));
  r = run_hollimar({"--data-dir", data().string(), "reset-character", "--user", "SELFTEST"},
                   clean_environment());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "character of SELFTEST deleted; the game will open the character creator next time\n");
  r = run_against_stable({"probe"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("server reachable; account 'selftest' has no character yet\n"));
  EXPECT_THAT(serve_->out(),
              HasSubstr(R"(server event event={"type":"character_created","username":"selftest",)"
                        R"("character":"Anna Berg","horse":"Star"})"));

  serve_->interrupt();
  const ProgramResult stopped = serve_->wait();
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "");
}

TEST_F(ServeTest, ProbeOfAnotherUserNamesItAsTyped) {
  start_serve();
  const ProgramResult r = run_against_stable({"probe", "--user", "Tester"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("server reachable; account 'Tester' has no character yet\n"));
  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

TEST_F(ServeTest, LaunchlineNamesTheStableItWasGiven) {
  start_serve();
  const ProgramResult r = run_against_stable({"launchline", "--user", "rider"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out,
              ContainsPattern("PXStudioRuntimeMMO\\.exe -NetworkServer=127\\.0\\.0\\.1 "
                              "-NetworkServerPort=" +
                              std::to_string(udp_port_) +
                              " -NetworkUserName=rider -NetworkUserId=1 "
                              "-NetworkLauncherServer=127\\.0\\.0\\.1:" +
                              std::to_string(http_port_) + " -NetworkLauncherHash=[0-9a-f]{48}\n"));
  // The printed token is one the running stable accepts.
  const std::string token = launcher_token("rider");
  const auto fields = launcher("game_data", probe::json_object({{"launcher_hash", token}}));
  EXPECT_EQ(http::field(fields, "status"), "1");
  EXPECT_EQ(http::field(fields, "UserName"), "rider");
  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

// A body that once grew the stable by hundreds of megabytes: objects nested 300 deep under
// 100-byte keys, with 3,844 short keys in the innermost, each of which made a field whose
// dotted key repeated all 300. It is answered as the plain request is, the reader keeps only
// the token, and the whole log of the run stays small.
TEST_F(ServeTest, AnAmplifyingLauncherBodyIsAnsweredAsThePlainOneAndLoggedInBrief) {
  start_serve();
  const std::string token = launcher_token("rider");
  const tcp::endpoint http(asio::ip::address_v4::loopback(), http_port_);
  const std::string plain = http::testing::exchange(http, "POST", "/launcher/game_data/",
                                                    probe::json_object({{"launcher_hash", token}}))
                                .body;
  EXPECT_THAT(plain, HasSubstr(R"("status":1,)"));

  std::string body = R"({"launcher_hash": ")" + token + R"(", )";
  for (int level = 0; level < 300; ++level) {
    body += '"' + std::string(100, static_cast<char>('a' + level % 26)) + "\":{";
  }
  constexpr std::string_view symbols =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (const char first : symbols) {
    for (const char second : symbols) body += std::string{'"', first, second, '"', ':', '1', ','};
  }
  body += std::string(301, '}');
  ASSERT_LT(body.size(), std::size_t{64 * 1024});  // the HTTP server's body limit
  const auto amplified = http::testing::exchange(http, "POST", "/launcher/game_data/", body);
  EXPECT_EQ(amplified.status, 200u);
  EXPECT_EQ(amplified.body, plain);
  // The token alone is kept (and never logged); every short key was seen and skipped.
  EXPECT_TRUE(serve_->wait_for_output("launcher API request fields=[] skipped_fields=3844"))
      << serve_->out().substr(0, 4096);

  // Fields past the 256th are skipped, and the record shows a long value cut with its count
  // and as many pairs as fit in under a kilobyte, then the count of the rest.
  std::string flat =
      R"({"launcher_hash": ")" + token + R"(", "a_long": ")" + std::string(3000, 'v') + "\"";
  for (int i = 0; i < 260; ++i)
    flat += fmt::format(R"(, "f{:03}": "{}")", i, std::string(180, 'w'));
  flat += "}";
  EXPECT_EQ(http::testing::exchange(http, "POST", "/launcher/game_data/", flat).body, plain);
  EXPECT_TRUE(serve_->wait_for_output(R"(launcher API request fields=[("a_long", ")" +
                                      std::string(256, 'v') +
                                      "\u2026 (2744 bytes left out)\"), (\"f000\""))
      << serve_->out().substr(0, 4096);

  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
  const std::string log = read_file(data() / "logs" / "server.log");
  EXPECT_LT(log.size(), std::size_t{64 * 1024});
  std::size_t records = 0;
  for (std::size_t at = log.find("launcher API request"); at != std::string::npos;
       at = log.find("launcher API request", at + 1)) {
    ++records;
    const std::string_view line = std::string_view(log).substr(at, log.find('\n', at) - at);
    EXPECT_LT(line.size(), http::LOGGED_FIELDS_BYTES + 256) << line.substr(0, 200);
  }
  EXPECT_EQ(records, 3u);
  // 256 kept: the token, the long value and 254 of the others, so 6 skipped.
  EXPECT_THAT(log, ContainsPattern(R"(, and [0-9]+ more\] skipped_fields=6\n)"));
}

// A rider still in the world when the stable stops: the stop notice reaches it and its place
// is saved before the process exits 0.
TEST_F(ServeTest, InterruptSavesTheRidersStillInTheWorld) {
  start_serve();
  create_rider("anna", "Anna", "Green");
  const auto [user_id, ticket] = game_login("anna");
  ASSERT_FALSE(ticket.empty());

  asio::io_context io;
  probe::ProbeConnection connection = game_client(io);
  const auto deadline = steady_now() + std::chrono::seconds(60);
  const auto on_loop = [&io](asio::awaitable<void> step) { run_step(io, std::move(step)); };

  // Handshake, login and the own spawn: the rider is in the world.
  on_loop(probe::testing::enter_world(connection, "anna", user_id, ticket, deadline));

  // The rider moves; the world has handled it once the move is acknowledged.
  messages::EntityState moved;
  moved.motion = messages::MOTION_NO_POSE;
  moved.pose.position = {12.5f, 3.0f, -40.25f};
  moved.pose.rotation = {0.0f, 0.0f, 0.0f, 1.0f};
  stream::Bytes movement;
  messages::encode_entity_state(moved, movement);
  on_loop(probe::testing::send_and_await_ack(connection, 24, movement, deadline));

  serve_->interrupt();
  std::string notice;
  on_loop([&]() -> asio::awaitable<void> {
    const auto message = co_await probe::testing::await_message(connection, 16, deadline);
    stream::Reader reader(message.body);
    (void)stream::read_u32(reader);
    notice = stream::read_string(reader).value_or("");
  }());
  EXPECT_EQ(notice, "The Hollimar server was stopped.");

  const ProgramResult stopped = serve_->wait();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "");

  const db::Db db = db::open(db::database_path(data()));
  const auto saved = db::load_character(db, user_id);
  ASSERT_TRUE(saved && saved->pose);
  EXPECT_EQ(saved->pose->pos, (std::array<float, 3>{12.5f, 3.0f, -40.25f}));
}

// A quest completed in the game is paid from the game folder's own quest file, and the payment
// and the completed quest are what the rider's next login shows.
TEST_F(ServeTest, CompletedQuestIsPaidFromTheGameFolderAndKeptForTheNextLogin) {
  fixture::GameFolder game;
  fixture::QuestRecord letter = fixture::quest(7, "DeliverLetter");
  letter.xp = 350;
  letter.horse_xp = 40;
  letter.money = 120;
  game.write_quests("QuestChainPost.pxo", std::vector{letter});
  start_serve({"--names-from", game.root().string()});
  create_rider("anna", "Anna", "Green");
  const auto [user_id, ticket] = game_login("anna");
  ASSERT_FALSE(ticket.empty());

  asio::io_context io;
  const auto deadline = steady_now() + std::chrono::seconds(60);
  std::vector<std::uint32_t> completion;
  try {
    probe::ProbeConnection first = game_client(io);
    run_step(io, probe::testing::enter_world(first, "anna", user_id, ticket, deadline));
    run_step(io, [&]() -> asio::awaitable<void> {
      const stream::Bytes report = stream::u32_bytes({7, 5, 300, 99});
      co_await probe::testing::send_sequenced(first, 41, report);
      const auto reply = co_await probe::testing::await_message(first, 42, deadline);
      stream::Reader reader(reply.body);
      while (auto v = stream::read_u32(reader)) completion.push_back(*v);
      stream::Bytes goodbye;
      stream::write_u32(goodbye, 0);
      co_await probe::testing::send_sequenced(first, messages::KIND_DISCONNECT, goodbye);
    }());
  } catch (const std::exception& e) {
    serve_->interrupt();
    FAIL() << e.what() << "\n" << serve_->wait().out;  // what the stable did meanwhile
  }
  ASSERT_EQ(completion.size(), 25u);
  EXPECT_EQ(std::vector(completion.begin(), completion.begin() + 5),
            (std::vector<std::uint32_t>{7, 5, 300, 99, 350}));
  EXPECT_EQ(completion[12], 620u);  // 500 shillings to start with and the reward's 120
  EXPECT_EQ(completion[13], 40u);

  probe::ProbeConnection second = game_client(io);
  stream::Bytes record;
  run_step(io, [&]() -> asio::awaitable<void> {
    record =
        co_await probe::testing::enter_world_with_record(second, "anna", user_id, ticket, deadline);
  }());
  const messages::PlayerRecord own = messages::testing::read_player(record);
  ASSERT_TRUE(own.own.has_value());
  EXPECT_EQ(own.xp, 350u);
  EXPECT_EQ(own.own->money, 620);
  EXPECT_EQ(own.horse.xp, 40u);
  ASSERT_EQ(own.own->quests.size(), 1u);
  EXPECT_EQ(own.own->quests[0].quest, 7);
  EXPECT_EQ(own.own->quests[0].state, 5);
  EXPECT_EQ(own.own->quests[0].data, 255);
  EXPECT_EQ(own.own->quests[0].days, 0);
  EXPECT_TRUE(
      serve_->wait_for_output("INFO hollimar_server::quests: quest rewards paid sid=1 quest=7"))
      << serve_->out();

  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

// Horses bought in the game fill the stalls; the home stable report of nine horses, longer than
// one fragment, reaches the client whole and lists the same horses after the next login.
TEST_F(ServeTest, BoughtHorsesFillTheStallsAndTheStableReportListsThemAcrossLogins) {
  fixture::GameFolder game;
  fixture::ItemFile items;
  items.add(fixture::item(501, "HorseBody_3"))
      .add(fixture::item(502, "HorseHair_7"))
      .add(fixture::horse_type(10, "Pony", 0, {501, 502}));
  game.write_manager(items);
  start_serve({"--names-from", game.root().string()});
  create_rider("anna", "Anna", "Green");
  const auto [user_id, ticket] = game_login("anna");
  ASSERT_FALSE(ticket.empty());

  asio::io_context io;
  const auto deadline = steady_now() + std::chrono::seconds(60);
  // The stable report a login gets for message 163.
  const auto home_stable =
      [&](probe::ProbeConnection& connection) -> asio::awaitable<stream::Bytes> {
    const stream::Bytes empty;
    co_await probe::testing::send_sequenced(connection, messages::client_id::HOME_STABLE_REPORT,
                                            empty);
    auto report = co_await probe::testing::await_message(
        connection, messages::server_id::STABLE_REPORT, deadline);
    co_return std::move(report.body);
  };
  std::vector<std::uint32_t> purchases;
  stream::Bytes first_report;
  try {
    probe::ProbeConnection first = game_client(io);
    run_step(io, probe::testing::enter_world(first, "anna", user_id, ticket, deadline));
    run_step(io, [&]() -> asio::awaitable<void> {
      for (int i = 1; i <= 10; ++i) {
        stream::Bytes purchase;
        stream::write_u32(purchase, 10);
        stream::write_bytes(purchase, "Horse");
        stream::write_bytes(purchase, "Number " + std::to_string(i));
        co_await probe::testing::send_sequenced(first, messages::client_id::BUY_HORSE, purchase);
        const auto reply = co_await probe::testing::await_message(
            first, messages::server_id::BOUGHT_HORSE, deadline);
        stream::Reader reader(reply.body);
        purchases.push_back(stream::read_u32(reader).value_or(99));
      }
      first_report = co_await home_stable(first);
      stream::Bytes goodbye;
      stream::write_u32(goodbye, 0);
      co_await probe::testing::send_sequenced(first, messages::KIND_DISCONNECT, goodbye);
    }());
  } catch (const std::exception& e) {
    serve_->interrupt();
    FAIL() << e.what() << "\n" << serve_->wait().out;
  }
  // Nine stalls beside the main horse; the tenth purchase is refused.
  EXPECT_EQ(purchases, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_GT(first_report.size(), 1024u);
  const auto horses = messages::testing::read_stable_horses(first_report);
  ASSERT_EQ(horses.size(), 9u);
  for (std::size_t i = 0; i < horses.size(); ++i) {
    EXPECT_EQ(horses[i].name, "Horse Number " + std::to_string(i + 1));
    EXPECT_EQ(horses[i].stall, i + 1);
    EXPECT_EQ(horses[i].type_id, 10u);
    EXPECT_EQ(horses[i].look[0], "HorseBody_3");
  }

  stream::Bytes second_report;
  try {
    probe::ProbeConnection second = game_client(io);
    run_step(io, [&]() -> asio::awaitable<void> {
      co_await probe::testing::enter_world(second, "anna", user_id, ticket, deadline);
      second_report = co_await home_stable(second);
    }());
  } catch (const std::exception& e) {
    serve_->interrupt();
    FAIL() << e.what() << "\n" << serve_->wait().out;
  }
  const auto again = messages::testing::read_stable_horses(second_report);
  ASSERT_EQ(again.size(), horses.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].id, horses[i].id);
    EXPECT_EQ(again[i].name, horses[i].name);
    EXPECT_EQ(again[i].stall, horses[i].stall);
  }
  EXPECT_TRUE(serve_->wait_for_output(
      "INFO hollimar_server::stable: Anna Green could not buy a horse: ten horses at home "
      "already"))
      << serve_->out();

  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

TEST_F(ServeTest, SigtermStopsLikeCtrlC) {
  start_serve();
  if (!serve_->terminate()) {
    serve_->interrupt();
    EXPECT_EQ(serve_->wait().exit_code, 0);
    GTEST_SKIP() << "this system cannot send Ctrl+Break, Windows' stop request (wine sends only "
                    "Ctrl+C)";
  }
  const ProgramResult stopped = serve_->wait();
  EXPECT_FALSE(stopped.signaled);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// One stable per data folder: a second `serve` ends at once, before it binds its ports (the
// first one's here) and naming the first one's process, while the first keeps serving.
// Commands that only use the database take no lock.
TEST_F(ServeTest, ASecondStableOnTheFolderIsRefusedWhileTheFirstServes) {
  start_serve();
  ProgramResult r = run_against_stable({"serve"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: another stable is running on this data folder (process " +
                       std::to_string(serve_->pid()) + ")\n");
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Hollimar server running")));

  r = run_against_stable({"probe"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  r = run_hollimar({"--data-dir", data().string(), "accounts"}, clean_environment());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

// The lock file removed beside a running stable lets no second one in: the second names no
// process, the id having gone with the file (on Windows the file cannot go while it is open).
TEST_F(ServeTest, ARemovedLockFileLetsNoSecondStableIn) {
  start_serve();
  const fs::path lock = data() / "stable.lock";
  std::error_code removed;
  fs::remove(lock, removed);
#ifdef _WIN32
  EXPECT_TRUE(removed) << "the running stable's lock file was removed";
  const std::string holder = std::to_string(serve_->pid());
#else
  EXPECT_FALSE(removed) << removed.message();
  const std::string holder = "unknown";
#endif
  const ProgramResult r = run_against_stable({"serve"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: another stable is running on this data folder (process " + holder + ")\n");
  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

// Held by another process, the folder's database is not even opened.
TEST_F(ServeTest, AHeldFolderIsRefusedBeforeTheDatabaseIsMade) {
  fs::create_directories(data());
  const auto held = platform::lock_file(data() / "stable.lock");
  ASSERT_TRUE(held);
  const ProgramResult r =
      run_hollimar({"--data-dir", data().string(), "serve", "--udp-port", "0", "--http-port", "0"},
                   clean_environment());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: another stable is running on this data folder (process " +
                       std::to_string(platform::process_id()) + ")\n");
  EXPECT_FALSE(fs::exists(data() / "hollimar.sqlite3"));
}

// The lock goes with its process however it ends: a killed stable leaves nothing to clear.
TEST_F(ServeTest, AKilledStableLeavesTheFolderToTheNext) {
  start_serve();
  EXPECT_TRUE(serve_->kill().signaled);
  start_serve();
  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

TEST_F(ServeTest, BusyUdpPortIsAnErrorAndNothingIsServed) {
  asio::io_context io;
  udp::socket taken(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = taken.local_endpoint().port();

  const ProgramResult r = run_hollimar({"--data-dir", data().string(), "serve", "--udp-port",
                                        std::to_string(port), "--http-port", "0"},
                                       clean_environment());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: UDP port " + std::to_string(port) +
                                           " is not available\n\nCaused by:\n    "));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("press Ctrl+C to stop")));
}

TEST_F(ServeTest, SettingsFileErrorEndsTheRunBeforeAnythingStarts) {
  const fs::path missing = dir_.path() / "missing.json";
  const ProgramResult r = run_hollimar({"--data-dir", data().string(), "serve", "--game-config",
                                        missing.string(), "--udp-port", "0", "--http-port", "0"},
                                       clean_environment());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err,
              ::testing::StartsWith("Error: reading " + missing.string() + "\n\nCaused by:\n    "));
  EXPECT_FALSE(fs::exists(data() / "hollimar.sqlite3"));
}

TEST_F(ServeTest, LocalInviteIsPrintedAcceptedAndNeverLogged) {
  start_serve({"--local-invite"});
  std::smatch m;
  const std::string out = serve_->out();
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex("\n  Local invite code \\(this PC only\\):  127\\.0\\.0\\.1:([0-9]+)/"
                 "([A-HJ-NP-Z2-9]{10})\n\n")))
      << out;
  EXPECT_EQ(m[1].str(), std::to_string(http_port_));
  const std::string code = m[2].str();
  const tcp::endpoint http(asio::ip::address_v4::loopback(), http_port_);

  EXPECT_TRUE(
      share::Hello::deserialize(http::testing::exchange(http, "GET", "/hollimar/hello").body)
          .value()
          .sharing);
  http::testing::RawClient client(http);
  client.send(http::testing::raw_request(
      "POST", "/hollimar/join",
      share::JoinRequest{code, "friend", "0123456789abcdef", "0.1.4"}.serialize(),
      "Content-Type: application/json\r\nConnection: close\r\n"));
  const auto joined = client.read_reply();
  ASSERT_TRUE(joined);
  const auto response = share::JoinResponse::deserialize(joined->body);
  ASSERT_TRUE(response) << joined->body;
  EXPECT_TRUE(response->ok) << response->error;
  EXPECT_EQ(response->username, "friend");
  EXPECT_TRUE(serve_->wait_for_output(
      R"(server event event={"type":"friend_joined","username":"friend"})"));
  // The friend's relay is accepted with the same code.
  auto relay = WsClient::open(http, "/hollimar/relay?code=" + code);
  ASSERT_TRUE(relay);
  (*relay)->close();
  const auto closed = (*relay)->next();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, WsEvent::Kind::closed);

  serve_->interrupt();
  const ProgramResult stopped = serve_->wait();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  const std::string log = read_file(data() / "logs" / "server.log");
  EXPECT_THAT(log, HasSubstr("friend joined"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(code)));
}

TEST_F(ServeTest, PlainServeIsNotShared) {
  start_serve();
  const tcp::endpoint http(asio::ip::address_v4::loopback(), http_port_);
  const auto hello =
      share::Hello::deserialize(http::testing::exchange(http, "GET", "/hollimar/hello").body);
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->sharing);
  EXPECT_EQ(hello->hollimar_version, "0.1.4");
  EXPECT_THAT(serve_->out(), ::testing::Not(HasSubstr("invite")));
  // Without the game client's key only the self-test client can connect: the start says so.
  EXPECT_THAT(serve_->out(), HasSubstr("WARN hollimar: HOLLIMAR_HANDSHAKE_KEY is not set"));
  serve_->interrupt();
  EXPECT_EQ(serve_->wait().exit_code, 0);
}

// The tool is looked for once the stable runs; found nowhere (no copy in the data folder, empty
// ProgramFiles folders, a PATH of one empty folder), the stable stops in order and the program
// ends by itself with the install hint.
TEST_F(ServeTest, ShareWithoutTheTunnelToolStopsTheStableAndEnds) {
  const fs::path empty = dir_.path() / "empty";
  for (const char* folder : {"path", "program-files", "program-files-x86"}) {
    fs::create_directories(empty / folder);
  }
  RunOptions options;
  options.env = {{"PATH", (empty / "path").string()},
                 {"ProgramFiles", (empty / "program-files").string()},
                 {"ProgramFiles(x86)", (empty / "program-files-x86").string()}};
  options.deadline = FAILURE_DEADLINE;
  const ProgramResult r = run_hollimar(
      {"--data-dir", data().string(), "serve", "--share", "--udp-port", "0", "--http-port", "0"},
      clean_environment(options));
  ASSERT_NO_FATAL_FAILURE(expect_ended_without_the_tunnel_tool(r));
  EXPECT_THAT(r.out, HasSubstr("Hollimar server running"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("press Ctrl+C to stop")));
}

TEST_F(ServeTest, AnUnsafeDirectoryAddressIsRefusedBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      // The directory's address is checked before anything else (no request leaves this PC).
      {{"--local-invite", "--directory-url", "http://dir.example", "--directory-token", "t",
        "--directory-server", "7"},
       "Error: Use https for the stable directory (plain http only works for a test site on "
       "this PC).\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--data-dir", data().string(), "serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult r = run_hollimar(args, clean_environment());
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
    EXPECT_FALSE(fs::exists(data() / "hollimar.sqlite3")) << c.error;
  }
}

// A stable listed in a stable directory on this PC through its local invite: the directory is
// asked for the user's stables first, the heartbeats name the invite and, once a rider is in
// the world, the rider; Ctrl+C sends the offline notice. Neither the token nor the invite's
// secret reaches the log.
TEST_F(ServeTest, ListsTheLocalInviteInTheDirectoryWhileItRuns) {
  FakeDirectory directory;
  const std::string heartbeat = "/api/v1/my/servers/7/heartbeat";
  directory.answer("GET", "/api/v1/my/servers",
                   {200, R"({"data":[{"id":7,"name":"Oak Farm","visibility":"public"}]})"});
  directory.answer("POST", heartbeat, {200, R"({"online":true})"});
  directory.answer("POST", "/api/v1/my/servers/7/offline", {204, ""});
  start_serve({"--local-invite", "--directory-url", directory.base_url(), "--directory-token",
               "SECRET-TOKEN-1", "--directory-server", "7"});
  const std::string out = serve_->out();
  EXPECT_THAT(out,
              HasSubstr("  Listed in the stable directory as \u201cOak Farm\u201d (id 7) while "
                        "this runs.\n\n"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex("Local invite code \\(this PC only\\):  (127\\.0\\.0\\.1:[0-9]+/([A-Z0-9]+))")));
  const std::string invite = m[1].str();
  const std::string secret = m[2].str();
  EXPECT_EQ(invite, "127.0.0.1:" + std::to_string(http_port_) + "/" + secret);

  ASSERT_TRUE(directory.wait_for([](const auto& seen) { return seen.size() >= 2; }));
  const auto seen = directory.requests();
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "GET /api/v1/my/servers");
  EXPECT_EQ(seen[1].method + " " + seen[1].path, "POST " + heartbeat);
  const auto first = nlohmann::json::parse(seen[1].body);
  EXPECT_EQ(first["invite_code"], invite);
  EXPECT_EQ(first["players"], nlohmann::json::array());
  EXPECT_EQ(first["players_online"], 0);
  EXPECT_EQ(first["hollimar_version"], "0.1.4");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer SECRET-TOKEN-1");

  // A rider entering the world brings a heartbeat naming it well before the minute is up.
  create_rider("anna", "Anna", "Green");
  const auto [user_id, ticket] = game_login("anna");
  asio::io_context io;
  probe::ProbeConnection connection = game_client(io);
  const auto deadline = steady_now() + std::chrono::seconds(60);
  run_step(io, probe::testing::enter_world(connection, "anna", user_id, ticket, deadline));
  EXPECT_TRUE(directory.wait_for(
      [&](const auto&) {
        for (const auto& r : directory.requests_to("POST", heartbeat)) {
          if (r.body.find("\"Anna Green\"") != std::string::npos) return true;
        }
        return false;
      },
      // The wake-up brings it within 12 s of the last; the rest is room for a loaded machine.
      std::chrono::seconds(30)));

  serve_->interrupt();
  const ProgramResult r = serve_->wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(directory.requests_to("POST", "/api/v1/my/servers/7/offline").size(), 1u);
  const std::string log = read_file(data() / "logs" / "server.log");
  EXPECT_THAT(log, HasSubstr("the stable is listed as offline"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("SECRET-TOKEN-1")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(secret)));
}

}  // namespace
}  // namespace hollimar::testsupport
