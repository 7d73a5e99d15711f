/*
 * Turns command-line values into the settings a stable starts with. `server_config` builds them,
 * `use_setup` then sets the thread, engine and HTTP parts on the same object, and `names_folder`
 * works out a path for the caller. `warn_unreachable_settings` only logs and changes nothing.
 */
#include "cli/server_config.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/log.hpp"
#include "platform/platform.hpp"
#include "proto/crypto.hpp"
#include "server/gamedata/game_config.hpp"

namespace hollimar::cli {

server::ServerConfig server_config(std::filesystem::path data_dir, const ServerArgs& args) {
  server::ServerConfig config;
  config.data_dir = std::move(data_dir);
  config.advertise = args.advertise;
  config.udp_port = args.udp_port;
  config.http_port = args.http_port;
  config.bind = args.bind;
  // Without a file the game settings keep their defaults.
  if (args.game_config) config.game = server::load_game_config(*args.game_config);
  return config;
}

void warn_unreachable_settings(const ServerArgs& args) {
  const log::Target target("hollimar");
  if (!platform::env_is_set(crypto::HANDSHAKE_KEY_VARIABLE)) {
    target.warn(
        fmt::format("{} is not set: the game client cannot connect with the placeholder key",
                    crypto::HANDSHAKE_KEY_VARIABLE));
  }
  if (args.bind.is_unspecified() && args.advertise.is_loopback()) {
    target.warn(fmt::format(
        "clients on other computers are told {}; pass --advertise with this PC's address",
        args.advertise.to_string()));
  }
}

std::optional<std::filesystem::path> names_folder(
    const std::optional<std::filesystem::path>& game_folder) {
  if (!game_folder) return std::nullopt;
  // The path is only joined, not looked up: "game" gives "game/Data" even if no such folder
  // exists.
  return *game_folder / "Data";
}

void use_setup(server::ServerConfig& config, StableSetup setup) {
  config.one_thread = setup.one_thread;
  config.engine_thread = std::move(setup.engine_thread);
  config.engine = std::move(setup.engine);
  config.http = std::move(setup.http);
}

}  // namespace hollimar::cli
