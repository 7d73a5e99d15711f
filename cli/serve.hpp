// The `serve` driver: runs a stable until Ctrl+C (or SIGTERM), then stops it in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>

#include "cli/command_line.hpp"

namespace hollimar::cli {

// Checks the stable to list with the directory (when asked to list one), starts the stable
// from the command line's settings, logs its events, opens a local invite when asked, lists
// the stable while it runs, waits for the interrupt, stops the listing, clears the invite
// secret and shuts the stable down, saving every rider.
// The quick tunnel ends the run with "--share is not available yet" before anything starts.
boost::asio::awaitable<void> run_serve(std::filesystem::path data_dir, Serve command,
                                       boost::asio::thread_pool::executor_type blocking);

}  // namespace hollimar::cli
