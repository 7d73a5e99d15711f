#include "cli/serve.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "cli/event_logger.hpp"
#include "cli/first_failure.hpp"
#include "cli/listing.hpp"
#include "cli/local_invite.hpp"
#include "cli/server_config.hpp"
#include "cli/share.hpp"
#include "link/directory.hpp"
#include "platform/platform.hpp"
#include "server/start.hpp"

namespace hollimar::cli {

namespace {

struct ListedStable {
  directory::DirectoryClient client;
  std::uint64_t id = 0;
  std::string name;
};

// Asks the directory whether the stable to list is one of the user's, before anything starts.
boost::asio::awaitable<std::optional<ListedStable>> check_directory(
    const Serve& command, boost::asio::thread_pool::executor_type blocking) {
  const ListingArgs& listing = command.listing;
  if (!listing.directory_token || !listing.directory_server) co_return std::nullopt;
  auto client = directory::DirectoryClient::create(listing.directory_url, std::move(blocking))
                    .with_token(*listing.directory_token);
  std::vector<directory::MyServer> mine;
  try {
    mine = co_await client.my_servers();
  } catch (...) {
    error::throw_context("checking your stables in the directory");
  }
  const std::uint64_t id = *listing.directory_server;
  auto found = directory::find_my_server(std::move(mine), id);
  if (!found) {
    error::fail(
        "stable {} is not one of your stables in the directory (see `hollimar directory "
        "mine`)",
        id);
  }
  if (!command.share.share && !listing.local_invite) {
    error::fail(
        "--directory-server lists your invite code, so it needs --share (or --local-invite for "
        "local testing)");
  }
  co_return ListedStable{std::move(client), id, std::move(found->summary.name)};
}

}  // namespace

boost::asio::awaitable<void> run_serve(std::filesystem::path data_dir, Serve command,
                                       BlockingExecutor blocking, StableSetup setup) {
  std::optional<ListedStable> listed = co_await check_directory(command, blocking);
  server::ServerConfig config = server_config(data_dir, command.server);
  use_setup(config, std::move(setup));
  warn_unreachable_settings(command.server);
  config.names_folder = names_folder(command.names_from);

  // Shared: the directory listing will hold a second reference while it runs.
  auto server = std::make_shared<server::RunningServer>(co_await server::start(std::move(config)));
  async::TaskGroup event_logger =
      spawn_event_logger(co_await boost::asio::this_coro::executor, server->events());
  std::optional<cloudflared::Tunnel> tunnel;
  // Kept for the directory listing, which sends it.
  std::optional<link::InviteCode> invite;
  std::optional<ServeListing> listing;
  // A failure once the stable runs stops it in order all the same, as Ctrl+C does, before it
  // goes on: a stable dropped as it is leaves tasks behind that keep the runtime from ending.
  std::exception_ptr failure;
  try {
    if (command.share.share) {
      auto shared =
          co_await share_stable(data_dir, *server, command.share.install_cloudflared, blocking);
      tunnel.emplace(std::move(shared.first));
      invite.emplace(std::move(shared.second));
    } else if (command.listing.local_invite) {
      invite = open_local_invite(*server);
    }
    if (listed && invite) {
      listing.emplace(start_listing(co_await boost::asio::this_coro::executor,
                                    std::move(listed->client), listed->id, listed->name, *invite,
                                    server));
    }

    platform::InterruptWatch interrupt(co_await boost::asio::this_coro::executor);
    const log::Target target("hollimar");
    target.info("press Ctrl+C to stop");
    // Ctrl+C, or a task of the stable that failed: the stable stops the same way.
    std::exception_ptr interrupt_failure;
    auto ctrl_c = [&]() -> boost::asio::awaitable<void> {
      try {
        co_await interrupt.wait();
      } catch (...) {
        interrupt_failure = std::current_exception();
      }
    };
    async::StopToken stable_failed = server->failed();
    using namespace boost::asio::experimental::awaitable_operators;
    const auto first = co_await (ctrl_c() || stable_failed.wait());
    // The wait that lost the race ended cancelled, which is no failure.
    if (first.index() == 0 && interrupt_failure) std::rethrow_exception(interrupt_failure);
  } catch (...) {
    failure = std::current_exception();
  }

  // The listing first: it tells the directory the stable is offline and lets go of the server.
  if (listing) {
    ServeListing running = std::move(*listing);
    listing.reset();
    co_await ServeListing::stop(std::move(running));
  }
  server->set_invite_code(std::nullopt);
  if (tunnel) {
    co_await cloudflared::Tunnel::stop(std::move(*tunnel));
    tunnel.reset();
  }
  if (server.use_count() != 1) {
    if (!failure) failure = server->failure();
    server.reset();
    if (failure) std::rethrow_exception(failure);
    error::fail("the server is still in use and could not be stopped cleanly");
  }
  server::RunningServer last = std::move(*server);
  server.reset();
  // A task's failure is heard again once the stable has stopped.
  boost::asio::awaitable<void> stopping = server::RunningServer::shutdown(std::move(last));
  co_await keep_first_failure(std::move(stopping), failure);
  co_await end_event_logger(std::move(event_logger));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hollimar::cli
