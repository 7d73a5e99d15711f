// The `play` driver: a local stable that runs for as long as the game client runs on this PC.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "cli/command_line.hpp"
#include "cli/launch_game.hpp"
#include "cli/server_config.hpp"

namespace hollimar::cli {

// Inspects the game folder, starts a stable (a busy port is replaced by a free one), signs the
// account in, runs the game against the bound ports and, when it ends (or Ctrl+C), stops the
// stable; a failed launch is reported only after the stable has stopped.
// `threads`: how the runtime's threads serve the stable.
boost::asio::awaitable<void> run_play(std::filesystem::path data_dir, Play command,
                                      BlockingExecutor blocking, StableThreads threads);

}  // namespace hollimar::cli
