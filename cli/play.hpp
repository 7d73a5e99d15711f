// The `play` driver: a local stable that runs for as long as the game client runs on this PC.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "cli/command_line.hpp"
#include "cli/launch_game.hpp"
#include "cli/server_config.hpp"

namespace hollimar::cli {

// Inspects the game folder, starts a stable (a busy port is replaced by a free one), signs the
// account in, runs the game against the bound ports and, when it ends (or Ctrl+C, or a task of
// the stable fails), stops the stable; a failed launch or task is reported only after the
// stable has stopped.
// `setup`: what the stable gets beside the command line.
boost::asio::awaitable<void> run_play(std::filesystem::path data_dir, Play command,
                                      BlockingExecutor blocking, StableSetup setup);

}  // namespace hollimar::cli
