/*
 * Prints the command line that would start the game client, without starting it or a stable. The
 * account comes from the database in the data directory, and a newly issued launcher token stands
 * in the line as its hash.
 */
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "cli/drivers.hpp"
#include "cli/server_config.hpp"
#include "client/launch_line.hpp"
#include "server/db/accounts.hpp"

namespace hollimar::cli {

namespace {

namespace fs = std::filesystem;

// A printed launch line works as long as one that `play` hands the client.
constexpr std::int64_t LAUNCHER_TOKEN_SECONDS = 21600;

}  // namespace

void run_launchline(const fs::path& data_dir, const Launchline& command, const Print& print) {
  const server::ServerConfig config = server_config(data_dir, command.server);
  const db::Db db = open_database(config.data_dir);
  const db::AccountRow account = db::ensure_account(db, command.user);
  const std::string token =
      db::issue_token(db, db::TokenKind::launcher, account.id, LAUNCHER_TOKEN_SECONDS);

  client::LaunchOptions options;
  options.user_name = account.username;
  options.launcher_hash = token;
  options.server_ip = config.advertise;
  options.user_id = account.id;
  // No stable runs here to report its bound ports, so these are the configured ones.
  options.udp_port = config.udp_port;
  options.launcher_port = config.http_port;
  const auto args = client::launch_args(options);
  // Refused launch values end the command with nothing printed, though the token is already
  // issued.
  if (!args) throw error::Error(args.error().message());
  print(fmt::format("{} {}\n", client::CLIENT_EXE, client::join_args(*args)));
}

}  // namespace hollimar::cli
