// The drivers of `join` and `probe-invite`: join a friend's stable from an invite code, then
// start the game client, or the self-test, against the join's local endpoints.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "cli/command_line.hpp"
#include "cli/console.hpp"
#include "cli/launch_game.hpp"
#include "link/friend.hpp"

namespace hollimar::cli {

// Checks the game folder, joins with `options`, starts the game and waits for it (or Ctrl+C, or
// a task of the link failing); the session is closed before the game's outcome, or the failed
// task's, ends the run.
boost::asio::awaitable<void> run_join(std::filesystem::path data_dir, Join command,
                                      BlockingExecutor blocking, friends::JoinOptions options);

// Joins, runs the self-test through the local endpoints, closes the session and prints
// "joined '{host}' as {user}: handshake {ms} ms, login result {code}".
boost::asio::awaitable<void> run_probe_invite(std::filesystem::path data_dir, ProbeInvite command,
                                              BlockingExecutor blocking, Print print);

}  // namespace hollimar::cli
