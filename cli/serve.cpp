#include "cli/serve.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "cli/event_logger.hpp"
#include "cli/server_config.hpp"
#include "platform/platform.hpp"
#include "server/start.hpp"

namespace hollimar::cli {

namespace {

// Friend sharing and the directory listing arrive later; until then they refuse up front,
// before a port is bound.
void refuse_unavailable(const Serve& command) {
  if (command.listing.directory_token && command.listing.directory_server) {
    error::fail("--directory-server is not available yet");
  }
  if (command.share.share) error::fail("--share is not available yet");
  if (command.listing.local_invite) error::fail("--local-invite is not available yet");
}

}  // namespace

boost::asio::awaitable<void> run_serve(std::filesystem::path data_dir, Serve command) {
  refuse_unavailable(command);
  server::ServerConfig config = server_config(std::move(data_dir), command.server);
  config.names_folder = names_folder(command.names_from);

  // Shared: the directory listing will hold a second reference while it runs.
  auto server = std::make_shared<server::RunningServer>(co_await server::start(std::move(config)));
  spawn_event_logger(co_await boost::asio::this_coro::executor, server->events());

  platform::InterruptWatch interrupt(co_await boost::asio::this_coro::executor);
  const log::Target target("hollimar");
  target.info("press Ctrl+C to stop");
  co_await interrupt.wait();

  server->set_invite_code(std::nullopt);
  if (server.use_count() != 1) {
    server.reset();
    error::fail("the server is still in use and could not be stopped cleanly");
  }
  server::RunningServer last = std::move(*server);
  server.reset();
  co_await server::RunningServer::shutdown(std::move(last));
}

}  // namespace hollimar::cli
