// The fixture of the end-to-end tests of a stable run by the built program: `serve` on free
// loopback ports with a temporary data directory, the commands aimed at it, its launcher
// interface and game clients of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "client/probe.hpp"
#include "proto/crypto.hpp"
#include "proto/launcher_fields.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::testsupport {

// The port of `name=127.0.0.1:PORT` in the "Hollimar server running" record.
inline std::uint16_t bound_port(const std::string& log, const std::string& name) {
  std::smatch m;
  const std::regex pattern(name + "=127\\.0\\.0\\.1:([0-9]+)");
  if (!std::regex_search(log, m, pattern)) {
    ADD_FAILURE() << "no " << name << " in: " << log;
    return 0;
  }
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

class ServeTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return dir_.path() / "data"; }

  // Starts `serve` on ports the system chooses and waits until it is ready.
  void start_serve(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--data-dir", data().string(), "serve", "--udp-port",
                                  "0",          "--http-port",   "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    serve_.emplace(hollimar_bin(), args, clean_environment());
    ASSERT_TRUE(serve_->wait_for_output("press Ctrl+C to stop")) << serve_->out() << serve_->err();
    udp_port_ = bound_port(serve_->out(), "udp_addr");
    http_port_ = bound_port(serve_->out(), "http_addr");
  }

  // A subcommand aimed at the running stable's ports.
  ProgramResult run_against_stable(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data-dir", data().string()});
    args.insert(args.end(), {"--udp-port", std::to_string(udp_port_), "--http-port",
                             std::to_string(http_port_)});
    return run_hollimar(args, clean_environment());
  }

  // A fresh launcher token of `user`, read off the printed launch line.
  std::string launcher_token(const std::string& user) {
    const ProgramResult r = run_against_stable({"launchline", "--user", user});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    const std::regex pattern("-NetworkLauncherHash=([0-9a-f]{48})\n");
    if (!std::regex_search(r.out, m, pattern)) {
      ADD_FAILURE() << r.out;
      return {};
    }
    return m[1].str();
  }

  http::LauncherFields launcher(const std::string& endpoint, const std::string& body) {
    const boost::asio::ip::tcp::endpoint address(boost::asio::ip::address_v4::loopback(),
                                                 http_port_);
    return runtime_.block_on(
        probe::launcher_call(address, endpoint, body, probe::LAUNCHER_READ_LIMIT));
  }

  // Creates the rider with its first horse as the game's setup screens do.
  void create_rider(const std::string& user, const std::string& first, const std::string& last) {
    const auto fields = launcher(
        "create_character_horse",
        R"({"launcher_hash": ")" + launcher_token(user) + R"(", "character": {"FirstName": ")" +
            first + R"(", "LastName": ")" + last + R"("}, "horse": {"Name": "Star"}})");
    ASSERT_EQ(http::field(fields, "status"), "1") << http::field(fields, "Error");
  }

  // The user id and a login ticket of `user`, as the game's launcher obtains them.
  struct GameLogin {
    std::uint32_t user_id = 0;
    std::string ticket;
  };
  GameLogin game_login(const std::string& user) {
    const std::string token = launcher_token(user);
    const auto data_fields = launcher("game_data", probe::json_object({{"launcher_hash", token}}));
    const std::string hash = http::field(data_fields, "LauncherHash");
    const auto ticket_fields =
        launcher("update_ticket", probe::json_object({{"launcher_hash", hash}}));
    GameLogin login{probe::parse_user_id(http::field(data_fields, "UserId")),
                    http::field(ticket_fields, "Ticket")};
    EXPECT_FALSE(login.ticket.empty());
    return login;
  }

  // A game client of the test's own on `io`, aimed at the stable's game port.
  probe::ProbeConnection game_client(boost::asio::io_context& io) {
    return probe::open_connection(
        io.get_executor(),
        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), udp_port_),
        crypto::resolve_handshake_key(), steady_now);
  }
  static std::chrono::steady_clock::time_point steady_now() {
    return std::chrono::steady_clock::now();
  }
  // Runs one step of a game client to its end.
  static void run_step(boost::asio::io_context& io, boost::asio::awaitable<void> step) {
    auto done = boost::asio::co_spawn(io, std::move(step), boost::asio::use_future);
    io.restart();
    io.run();
    done.get();
  }

  TempDir dir_;
  testsupport::TestRuntime runtime_;
  std::optional<RunningProgram> serve_;
  std::uint16_t udp_port_ = 0;
  std::uint16_t http_port_ = 0;
};

}  // namespace hollimar::testsupport
