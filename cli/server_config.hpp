// The start settings of a stable as the command line makes them: the defaults, the data
// directory and the `ServerArgs` values, and the game settings of an optional `--game-config`
// file.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <optional>

#include "cli/command_line.hpp"
#include "server/start.hpp"

namespace hollimar::cli {

// Throws "reading {path}" (file missing, unreadable or not UTF-8) or "parsing {path}" (refused
// by the settings reader), each with its cause; the path is shown as given.
server::ServerConfig server_config(std::filesystem::path data_dir, const ServerArgs& args);

// What a stable gets from the program beside its command line: how the runtime's threads serve
// it (see server::ServerConfig::one_thread and engine_thread) and the engine's and the HTTP
// server's settings, which only tests change.
struct StableSetup {
  bool one_thread = false;
  std::optional<boost::asio::any_io_executor> engine_thread;
  engine::EngineOptions engine;
  http::Options http;
};

// Sets these on `config`.
void use_setup(server::ServerConfig& config, StableSetup setup);

// Warns at the start of `serve` and `play` of settings with which the stable runs but a real
// game client cannot reach it: the placeholder handshake key (HOLLIMAR_HANDSHAKE_KEY not set;
// the self-test client still connects), and a wildcard `--bind` whose clients on other
// computers are told a loopback `--advertise` address.
void warn_unreachable_settings(const ServerArgs& args);

// Where `serve --names-from` points the server: the game folder's "Data" folder.
std::optional<std::filesystem::path> names_folder(
    const std::optional<std::filesystem::path>& game_folder);

}  // namespace hollimar::cli
