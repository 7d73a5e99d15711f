#include "cli/play.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "cli/event_logger.hpp"
#include "cli/first_failure.hpp"
#include "cli/server_config.hpp"
#include "cli/share.hpp"
#include "client/inspect.hpp"
#include "server/start.hpp"

namespace hollimar::cli {

namespace {

namespace asio = boost::asio;

// Lets the stable answer the game's last datagrams before it stops.
constexpr std::chrono::milliseconds PAUSE_BEFORE_STOP{300};

}  // namespace

asio::awaitable<void> run_play(std::filesystem::path data_dir, Play command,
                               BlockingExecutor blocking, StableSetup setup) {
  client::ClientInstall install = inspect_client(command.client);

  server::ServerConfig config = server_config(data_dir, command.server);
  warn_unreachable_settings(command.server);
  config.free_port_fallback = true;
  use_setup(config, std::move(setup));
  config.names_folder = install.root / "Data";
  server::RunningServer server = co_await server::start(std::move(config));
  const auto executor = co_await asio::this_coro::executor;
  async::TaskGroup event_logger = spawn_event_logger(executor, server.events());
  std::optional<cloudflared::Tunnel> tunnel;
  // A failure once the stable runs (sharing, the login, the game, a task of the stable) stops
  // it in order all the same before it goes on: a stable dropped as it is leaves tasks behind
  // that keep the runtime from ending.
  std::exception_ptr failure;
  try {
    if (command.share.share) {
      // The invite is printed; play lists nothing, so only the tunnel is kept.
      auto shared =
          co_await share_stable(data_dir, server, command.share.install_cloudflared, blocking);
      tunnel.emplace(std::move(shared.first));
    }

    const server::LocalLogin login = server.local_login(command.user);
    LaunchTarget launch{login.username, login.launcher_hash,   login.advertise,
                        login.user_id,  login.udp_addr.port(), login.http_addr.port()};
    async::StopToken stable_failed = server.failed();
    co_await launch_game(std::move(launch), std::move(data_dir), std::move(command.display),
                         std::move(install), blocking, std::move(stable_failed));
  } catch (...) {
    failure = std::current_exception();
  }

  if (tunnel) {
    server.set_invite_code(std::nullopt);
    co_await cloudflared::Tunnel::stop(std::move(*tunnel));
    tunnel.reset();
  }
  asio::steady_timer pause(executor, PAUSE_BEFORE_STOP);
  co_await pause.async_wait(asio::use_awaitable);
  // A task's failure is heard again once the stable has stopped.
  asio::awaitable<void> stopping = server::RunningServer::shutdown(std::move(server));
  co_await keep_first_failure(std::move(stopping), failure);
  co_await end_event_logger(std::move(event_logger));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hollimar::cli
