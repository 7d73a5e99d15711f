// The `play` driver: a local stable that runs for as long as the game client runs on this PC.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "cli/command_line.hpp"
#include "cli/launch_game.hpp"

namespace hollimar::cli {

// Inspects the game folder, starts a stable (a busy port is replaced by a free one), signs the
// account in, runs the game against the bound ports and, when it ends (or Ctrl+C), stops the
// stable; a failed launch is reported only after the stable has stopped.
// `one_thread`: the runtime has one worker (see server::ServerConfig::one_thread).
boost::asio::awaitable<void> run_play(std::filesystem::path data_dir, Play command,
                                      BlockingExecutor blocking, bool one_thread);

}  // namespace hollimar::cli
