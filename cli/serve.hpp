// The `serve` driver: runs a stable until Ctrl+C (or SIGTERM), then stops it in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>

#include "cli/command_line.hpp"
#include "cli/launch_game.hpp"
#include "cli/server_config.hpp"

namespace hollimar::cli {

// Checks the stable to list with the directory (when asked to list one), starts the stable
// from the command line's settings, logs its events, opens it to friends (through a quick
// tunnel with --share, or a local invite), lists the stable while it runs, waits for the
// interrupt, stops the listing, clears the invite secret, stops the tunnel and shuts the
// stable down, saving every rider. A task of the stable that fails meanwhile stops it the same
// way, and the run then fails with that task's failure.
// `setup`: what the stable gets beside the command line.
boost::asio::awaitable<void> run_serve(std::filesystem::path data_dir, Serve command,
                                       BlockingExecutor blocking, StableSetup setup);

}  // namespace hollimar::cli
