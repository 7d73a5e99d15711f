/*
 * Joins a friend's stable from an invite code, then runs the game or a probe against the session's
 * local endpoints. Both drivers follow the same path: parse the invite, join, do the work, close
 * the session, and only then report a failure or success. A failure of the work is held while the
 * session closes, and it takes precedence over one from closing.
 */
#include "cli/join.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "cli/first_failure.hpp"
#include "cli/logging.hpp"
#include "client/inspect.hpp"
#include "client/probe.hpp"
#include "link/friend.hpp"
#include "link/invite_code.hpp"

namespace hollimar::cli {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// How long `probe-invite` waits for the friend's stable: the relay adds a hop.
constexpr std::chrono::seconds PROBE_INVITE_TIME_LIMIT{20};

// Built on the first call and shared by later ones.
const log::Target& cli_log() {
  static const log::Target target("hollimar");
  return target;
}

// Joins the friend's stable the invite names, as `user`, with this PC's device key.
asio::awaitable<friends::FriendSession> join_friend(const link::InviteCode& invite,
                                                    const fs::path& data_dir, std::string user,
                                                    BlockingExecutor blocking,
                                                    friends::JoinOptions options) {
  // Named values, for the reason given at the callers.
  std::string device_key = load_device_key(data_dir);
  // `invite` and `data_dir` are references, so the caller must keep both alive until this await
  // ends; the drivers do so with values in their own frames.
  co_return co_await friends::join(invite, std::move(user), std::move(device_key), blocking,
                                   std::move(options));
}

}  // namespace

asio::awaitable<void> run_join(fs::path data_dir, Join command, BlockingExecutor blocking,
                               friends::JoinOptions options) {
  // The game folder is checked first: an unusable one ends the run before the friend's stable is
  // contacted.
  client::ClientInstall install = inspect_client(command.client);

  const link::InviteCode invite = link::InviteCode::parse(command.invite);
  std::string user = command.user;
  friends::FriendSession session =
      co_await join_friend(invite, data_dir, std::move(user), blocking, std::move(options));
  cli_log().info("joined; starting the game", {{"host", session.stable_name}});

  // The game is pointed at loopback with the session's local ports, so its traffic enters the link
  // instead of going to the host directly. The values are copied, as the session is moved away
  // later.
  LaunchTarget launch{session.username, session.launcher_hash,   asio::ip::address_v4::loopback(),
                      session.user_id,  session.udp_addr.port(), session.http_addr.port()};
  // Held rather than left to propagate, because the session must still be closed and a catch block
  // can't contain co_await.
  std::exception_ptr failure;
  try {
    // Lets a failed link task end the wait for the game. launch_game then returns normally, and
    // the failure surfaces through the close below.
    async::StopToken link_failed = session.tasks.failed();
    co_await launch_game(std::move(launch), std::move(data_dir), std::move(command.display),
                         std::move(install), blocking, std::move(link_failed));
  } catch (...) {
    failure = std::current_exception();
  }
  // A task's failure is heard again once the link is closed.
  asio::awaitable<void> closing = friends::FriendSession::close(std::move(session));
  // A failure from the close is kept only if the launch left none.
  co_await keep_first_failure(std::move(closing), failure);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> run_probe_invite(fs::path data_dir, ProbeInvite command,
                                       BlockingExecutor blocking, Print print) {
  // Stays in this frame for the whole run: the join refers to it, and the final line prints its
  // host.
  const link::InviteCode invite = link::InviteCode::parse(command.invite);
  std::string user = command.user;
  friends::JoinOptions options;
  friends::FriendSession session =
      co_await join_friend(invite, data_dir, std::move(user), blocking, std::move(options));

  std::optional<probe::ProbeReport> report;
  std::exception_ptr probe_failure;
  try {
    std::string token = session.launcher_hash;
    probe::ProbeOptions probe_options;
    // The probe signs in with the session's launcher hash, through the same local endpoints the
    // game would use.
    report = co_await probe::run_probe(PROBE_INVITE_TIME_LIMIT, session.http_addr, session.udp_addr,
                                       std::move(token), std::move(probe_options));
  } catch (...) {
    probe_failure = std::current_exception();
  }
  asio::awaitable<void> closing = friends::FriendSession::close(std::move(session));
  co_await keep_first_failure(std::move(closing), probe_failure);
  // Must come before the print: past this point the probe has succeeded, so `report` holds a value
  // and can be dereferenced.
  if (probe_failure) std::rethrow_exception(probe_failure);
  print(fmt::format("joined '{}' as {}: handshake {} ms, login result {}\n", invite.host,
                    command.user, report->handshake_ms, report->login_code));
}

}  // namespace hollimar::cli
