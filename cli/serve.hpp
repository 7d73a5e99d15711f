// The `serve` driver: runs a stable until Ctrl+C (or SIGTERM), then stops it in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "cli/command_line.hpp"

namespace hollimar::cli {

// Starts the stable from the command line's settings, logs its events, waits for the
// interrupt, clears the invite secret and shuts the stable down, saving every rider.
// Sharing and directory listing end the run with "... is not available yet" before anything
// is started.
boost::asio::awaitable<void> run_serve(std::filesystem::path data_dir, Serve command);

}  // namespace hollimar::cli
