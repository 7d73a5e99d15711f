// The shared ending of `play` and `join`: start the game client against the prepared stable
// and stay with it until it exits or the user presses Ctrl+C; and the folder report and the
// resolution reader that the subcommands use around it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/async/stop.hpp"
#include "cli/command_line.hpp"
#include "client/inspect.hpp"

namespace hollimar::cli {

// The stable the client is to reach; the ports are those actually bound.
struct LaunchTarget {
  std::string user_name;
  std::string launcher_hash;
  boost::asio::ip::address_v4 server_ip;
  std::uint32_t user_id = 0;
  std::uint16_t udp_port = 0;
  std::uint16_t launcher_port = 0;
};

// The runtime's pool for blocking work, where the wait for the game runs.
using BlockingExecutor = boost::asio::thread_pool::executor_type;

// Starts the game from its runtime copy and waits, on `blocking`, for it to exit; Ctrl+C while
// it runs ends the wait instead (the game keeps running, and the wait goes on unread, so the
// process ends only after the game), and so does `side_failed`, raised when a task of the side
// the game plays on (the local stable, the friend link) has failed; raised before the start,
// no game is started. Refusals (resolution, launch values, window name) come before anything
// is copied or started.
boost::asio::awaitable<void> launch_game(LaunchTarget target, std::filesystem::path data_dir,
                                         DisplayArgs display, client::ClientInstall install,
                                         BlockingExecutor blocking, async::StopToken side_failed);

// Logs what the inspection found: "client found", a warning for a build other than 3903 and
// the foreign DLLs next to the game.
void report_client(const client::ClientInstall& install);

// Inspects the game folder `path` and reports what it found; throws the inspection's error.
client::ClientInstall inspect_client(const std::filesystem::path& path);

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Resolution&) const = default;
};

// "1600x900" (also "1600X900", " 1600 x 900 ", "+1600x+900"), or the error text:
// "resolution must look like 1600x900" or the number reader's own message.
std::expected<Resolution, std::string> parse_resolution(std::string_view text);

}  // namespace hollimar::cli
