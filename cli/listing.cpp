#include "cli/listing.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"

namespace hollimar::cli {

namespace {

// How long the stop waits for the cancelled nudge before it cancels it again; it unwinds from
// its wait at once.
constexpr std::chrono::seconds NUDGE_WAIT{1};

const log::Target& target() {
  static const log::Target t("hollimar");
  return t;
}

// The running stable as its listing reads it; holds the stable while the listing runs.
class ListedRunningStable final : public directory::ListedStable {
 public:
  explicit ListedRunningStable(std::shared_ptr<server::RunningServer> server)
      : server_(std::move(server)) {}

  std::vector<std::string> rider_full_names() const override {
    std::vector<std::string> names;
    for (auto& rider : server_->roster()) names.push_back(std::move(rider.full_name));
    return names;
  }

 private:
  std::shared_ptr<server::RunningServer> server_;
};

}  // namespace

boost::asio::awaitable<void> nudge_heartbeat(engine::EventReceiver events,
                                             std::shared_ptr<async::Notify> wake) {
  for (;;) {
    auto got = co_await events.recv();
    if (!got) {
      if (got.error().kind == async::RecvError::Kind::lagged) continue;
      co_return;
    }
    if (std::holds_alternative<engine::event::PlayerJoined>(*got) ||
        std::holds_alternative<engine::event::PlayerLeft>(*got)) {
      wake->notify_one();
    }
  }
}

ServeListing start_listing(const async::Executor& executor, directory::DirectoryClient client,
                           std::uint64_t server_id, std::string_view name,
                           const link::InviteCode& invite,
                           std::shared_ptr<server::RunningServer> server, const Print& print) {
  auto events = server->events().subscribe();
  auto listing = directory::DirectoryListing::start(
      executor, std::move(client), server_id, invite.short_text(),
      std::make_shared<ListedRunningStable>(std::move(server)));
  async::TaskGroup nudge([](std::exception_ptr failure) {
    target().failure(log::Level::warn, "the directory listing's nudge failed", failure);
  });
  nudge.spawn(executor, nudge_heartbeat(std::move(events), listing.wake()));
  print(
      fmt::format("  Listed in the stable directory as \u201c{}\u201d (id {}) while this runs.\n\n",
                  text::strip_controls(name), server_id));
  return ServeListing{std::move(listing), std::move(nudge)};
}

boost::asio::awaitable<void> ServeListing::stop(ServeListing running) {
  co_await directory::DirectoryListing::stop(std::move(running.listing));
  // The nudge would end only with the stable's events; it has nothing left to wake.
  running.nudge.cancel();
  co_await running.nudge.join_for(NUDGE_WAIT);
}

}  // namespace hollimar::cli
