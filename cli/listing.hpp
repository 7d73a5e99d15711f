// Serve's part of a directory listing: the listing task started for a running stable with
// its invite, and the nudge that wakes it whenever a rider enters or leaves the world.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/async/task_group.hpp"
#include "cli/console.hpp"
#include "link/invite_code.hpp"
#include "link/listing.hpp"
#include "server/net/events.hpp"
#include "server/start.hpp"

namespace hollimar::cli {

// One wake-up of the listing per player_joined and player_left; lost events are skipped, and
// the task ends when the channel closes.
boost::asio::awaitable<void> nudge_heartbeat(engine::EventReceiver events,
                                             std::shared_ptr<async::Notify> wake);

// A listing as serve runs it: the listing's task and the nudge that wakes it, which its owner
// stops together.
struct ServeListing {
  directory::DirectoryListing listing;
  async::TaskGroup nudge;  // a failure of the nudge is logged as it happens

  // Stops the listing (see DirectoryListing::stop), then cancels the nudge and joins it. Never
  // fails.
  static boost::asio::awaitable<void> stop(ServeListing running);
};

// Starts the listing task and its nudge, then prints "  Listed in the stable directory as
// “{name}” (id {id}) while this runs.\n\n".
ServeListing start_listing(const async::Executor& executor, directory::DirectoryClient client,
                           std::uint64_t server_id, std::string_view name,
                           const link::InviteCode& invite,
                           std::shared_ptr<server::RunningServer> server,
                           const Print& print = print_stdout);

}  // namespace hollimar::cli
