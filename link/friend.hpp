// Joining a friend's stable: the greeting and the version check, the admission with the rider
// name and the device key, and the two local endpoints on 127.0.0.1 (UDP for the game's
// datagrams, HTTP for its launcher calls) that a game client or the self-test then talks to.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/async/stop.hpp"
#include "base/async/vital_tasks.hpp"
#include "link/http_client.hpp"
#include "link/invite_code.hpp"
#include "link/relay_client.hpp"

namespace hollimar::friends {

// The joining side's messages, word for word.
inline constexpr std::string_view UNREACHABLE_HELLO =
    "Your friend's stable can't be reached. Is their Hollimar still open and sharing?";
inline constexpr std::string_view NOT_A_STABLE = "That address is not a Hollimar stable.";
inline constexpr std::string_view NOT_SHARING =
    "Your friend's stable is not open for friends right now.";
inline constexpr std::string_view UPDATE_OURS =
    "You and your friend need the same Hollimar version. Update Hollimar (Help → About).";
inline constexpr std::string_view UPDATE_THEIRS =
    "You and your friend need the same Hollimar version. Your friend's Hollimar is older: ask "
    "them to update it (Help → About).";
inline constexpr std::string_view UNREACHABLE_JOIN = "Your friend's stable can't be reached.";
inline constexpr std::string_view UNEXPECTED_ANSWER =
    "Your friend's stable sent an unexpected answer.";

// The longest host error text shown; longer ones are cut.
inline constexpr std::size_t HOST_ERROR_CHARS = 300;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  auto operator<=>(const Version&) const = default;
};

// "MAJOR.MINOR[...]": the major number (an optional '+', digits) before the first dot, the
// leading digits of the part after it; white space around the text is passed over. None for
// anything else.
std::optional<Version> parse_version(std::string_view text);

// 15 s to connect, 40 s for a whole request, no redirects (every request carries the device
// key or a launcher token), answers up to 1 MiB.
http_client::Options join_http_options();

struct JoinOptions {
  http_client::Options http = join_http_options();
  RelayOptions relay;
  // Tests only: the local launcher endpoint's http::Options::at_accept.
  std::function<void()> launcher_at_accept;
};

// A joined stable: what the game client is started with, the two local endpoints and the
// tasks behind them. Close it when the game or the self-test is done, or when a task failed
// (`tasks.failed()`): the link then runs with half of itself.
struct FriendSession {
  std::string username;       // the account's name as the host has it
  std::string launcher_hash;  // the launcher token the game client presents
  std::string stable_name;    // the stable's name from its greeting
  // The relay, then the local launcher endpoint; a failure of either is logged as it happens.
  async::VitalTasks tasks;
  boost::asio::ip::udp::endpoint udp_addr;
  boost::asio::ip::tcp::endpoint http_addr;
  async::StopSource stop;
  std::uint32_t user_id = 0;
  // Stops the client the launcher calls go through, at the close (after the tasks), so no
  // call outlives it.
  async::StopSource calls_stop;

  // Raises the stop signal, waits up to 3 s for each task (the relay first) and aborts one
  // that has not ended by then. Once that is done it rethrows the first failure of a task,
  // whenever it came ("the relay to your friend's stable failed", "the local launcher
  // endpoint failed").
  static boost::asio::awaitable<void> close(FriendSession session);
};

// Greets the stable of `invite`, checks that it shares and runs the same major and minor
// version, asks to join as `username` with `device_key`, and opens the local endpoints. The
// errors are the texts above (with the cause), the host's refusal text, or the system's.
boost::asio::awaitable<FriendSession> join(const link::InviteCode& invite, std::string username,
                                           std::string device_key,
                                           boost::asio::thread_pool::executor_type blocking,
                                           JoinOptions options);

}  // namespace hollimar::friends
