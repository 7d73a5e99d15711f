#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "cli/drivers.hpp"
#include "cli/server_config.hpp"
#include "server/db/accounts.hpp"

namespace hollimar::cli {

namespace {

namespace fs = std::filesystem;

// How long a `probe` waits for the stable, and how long its launcher token lives.
constexpr std::chrono::seconds PROBE_TIME_LIMIT{10};
constexpr std::int64_t PROBE_TOKEN_SECONDS = 600;

}  // namespace

boost::asio::awaitable<void> run_probe_command(fs::path data_dir, Probe command, Print print) {
  const server::ServerConfig config = server_config(std::move(data_dir), command.server);
  std::string token;
  {
    const db::Db db = open_database(config.data_dir);
    const db::AccountRow account = db::ensure_account(db, command.user);
    token = db::issue_token(db, db::TokenKind::launcher, account.id, PROBE_TOKEN_SECONDS);
  }
  // The advertised address is what game clients are told, so that is what gets tested.
  const boost::asio::ip::tcp::endpoint launcher(config.advertise, config.http_port);
  const boost::asio::ip::udp::endpoint game(config.advertise, config.udp_port);
  probe::ProbeOptions options;
  const probe::ProbeReport report = co_await probe::run_probe(PROBE_TIME_LIMIT, launcher, game,
                                                              std::move(token), std::move(options));

  print(
      fmt::format("handshake: {} ms, login result: {}\n", report.handshake_ms, report.login_code));
  if (auto line = probe_outcome_line(report, command.user)) {
    print(*line);
    co_return;
  }
  error::fail("login failed with code {}", report.login_code);
}

}  // namespace hollimar::cli
