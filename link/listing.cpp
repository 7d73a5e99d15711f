#include "link/listing.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/version.hpp"

namespace hollimar::directory {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t MAX_NAMES = 50;
constexpr auto STOP_WAIT = 15s;

const log::Target& target() {
  static const log::Target t("hollimar_link::directory");
  return t;
}

class SteadyListingClock final : public ListingClock {
 public:
  clock::Instant now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> wait_until(clock::Instant instant) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, instant);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

struct Task {
  DirectoryClient client;
  std::uint64_t server_id;
  std::string invite_text;
  std::shared_ptr<const ListedStable> stable;
  async::WatchReceiver<bool> stop;
  std::shared_ptr<async::Notify> wake;
  async::WatchSender<ListingStatus> status;
  std::shared_ptr<ListingClock> clock;
  std::shared_ptr<const std::atomic<bool>> aborted;
};

asio::awaitable<void> run_listing(Task task) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t server = task.server_id;
  const auto aborted = [&] { return task.aborted->load(); };
  target().info("listing the stable in the directory", {{"server", server}});
  std::chrono::seconds interval = 60s;
  std::optional<clock::Instant> last_sent;
  clock::Instant deadline = task.clock->now();
  bool listed = false;

  for (;;) {
    const auto event = co_await (task.stop.wait_changed_or_closed() ||
                                 task.clock->wait_until(deadline) || task.wake->notified());
    if (aborted()) co_return;
    if (event.index() == 0) break;
    if (event.index() == 2) {
      const clock::Instant now = task.clock->now();
      const clock::Instant soonest = last_sent ? std::max(now + 2s, *last_sent + 12s) : now + 2s;
      deadline = std::min(deadline, soonest);
      continue;
    }
    if (task.stop.borrow()) break;

    std::vector<std::string> names = rider_names(task.stable->rider_full_names());
    if (names.size() > MAX_NAMES) names.resize(MAX_NAMES);
    HeartbeatRequest body;
    body.invite_code = task.invite_text;
    body.players_online = static_cast<std::uint32_t>(names.size());
    body.players = std::move(names);
    body.hollimar_version = PROGRAM_VERSION;
    const std::uint32_t riders = body.players_online;
    last_sent = task.clock->now();
    std::optional<HeartbeatAck> ack;
    std::optional<DirectoryError> failure;
    try {
      ack = co_await task.client.heartbeat(server, std::move(body));
    } catch (const DirectoryError& e) {
      failure = e;
    }
    if (aborted()) co_return;
    if (ack) {
      interval = next_interval(interval, ack->next_heartbeat_secs);
      if (!listed) {
        target().info("the stable is listed as online", {{"server", server}, {"riders", riders}});
      }
      listed = true;
      target().debug("heartbeat sent",
                     {{"server", server}, {"riders", riders}, {"online", ack->online}});
      ListingStatus now;
      now.riders = riders;
      now.online = ack->online;
      task.status.send(std::move(now));
    } else {
      target().warn(fmt::format("directory heartbeat failed: {} ({})",
                                text::escape(failure->what()), failure->debug()),
                    {{"server", server}});
      record_heartbeat_error(task.status, *failure);
    }
    deadline = task.clock->now() + interval;
  }

  if (listed) {
    std::optional<std::string> failure;
    try {
      co_await task.client.offline(server);
    } catch (const DirectoryError& e) {
      failure = e.what();
    }
    if (aborted()) co_return;
    if (failure) {
      target().warn(fmt::format("telling the directory the stable is offline failed: {}",
                                text::escape(*failure)),
                    {{"server", server}});
    } else {
      target().info("the stable is listed as offline", {{"server", server}});
    }
  }
  task.status.send(ListingStatus{});
}

// The task's frame: `ended` closes only after run_listing has dropped all it held.
asio::awaitable<void> listing_task(async::WatchSender<bool> ended, Task task) {
  try {
    co_await run_listing(std::move(task));
  } catch (...) {
    // An abort (or any failure) ends the task; its result is not reported.
  }
  ended.send(true);
}

}  // namespace

std::shared_ptr<ListingClock> steady_listing_clock() {
  return std::make_shared<SteadyListingClock>();
}

std::vector<std::string> rider_names(std::vector<std::string> full_names) {
  std::erase_if(full_names, [](const std::string& name) { return text::is_blank(name); });
  return full_names;
}

void record_heartbeat_error(async::WatchSender<ListingStatus>& status,
                            const DirectoryError& error) {
  ListingStatus next = status.borrow();
  next.last_error = error.what();
  const bool api = error.kind() == DirectoryError::Kind::Api;
  next.unauthorized = api && error.status() == 401;
  next.account = api && error.status() == 403 ? error.account() : std::nullopt;
  status.send(std::move(next));
}

std::chrono::seconds next_interval(std::chrono::seconds current,
                                   std::optional<std::uint64_t> asked_seconds) {
  if (!asked_seconds) return current;
  return std::chrono::seconds(std::clamp<std::uint64_t>(*asked_seconds, 15, 600));
}

DirectoryListing::DirectoryListing(async::WatchSender<bool> stop,
                                   std::shared_ptr<async::Notify> wake,
                                   async::WatchReceiver<ListingStatus> status,
                                   async::WatchReceiver<bool> ended, std::uint64_t server_id,
                                   std::shared_ptr<Abort> abort, http_client::Client http,
                                   async::Executor strand, std::shared_ptr<ListingClock> clock)
    : stop_(std::move(stop)),
      wake_(std::move(wake)),
      status_(std::move(status)),
      ended_(std::move(ended)),
      server_id_(server_id),
      abort_(std::move(abort)),
      http_(std::move(http)),
      strand_(std::move(strand)),
      clock_(std::move(clock)) {}

DirectoryListing DirectoryListing::start(const async::Executor& executor, DirectoryClient client,
                                         std::uint64_t server_id, std::string invite_text,
                                         std::shared_ptr<const ListedStable> stable,
                                         std::shared_ptr<ListingClock> clock) {
  // One strand for the task, so an abort is delivered between its steps.
  async::Executor strand = asio::make_strand(executor);
  auto [stop_tx, stop_rx] = async::watch<bool>(strand, false);
  auto [status_tx, status_rx] = async::watch<ListingStatus>(strand, ListingStatus{});
  auto [ended_tx, ended_rx] = async::watch<bool>(strand, false);
  auto wake = std::make_shared<async::Notify>(strand);
  auto abort = std::make_shared<Abort>();
  http_client::Client http = client.http();
  std::shared_ptr<const std::atomic<bool>> aborted(abort, &abort->aborted);
  Task task{std::move(client),  server_id, std::move(invite_text), std::move(stable),
            std::move(stop_rx), wake,      std::move(status_tx),   clock,
            std::move(aborted)};
  asio::co_spawn(strand, listing_task(std::move(ended_tx), std::move(task)),
                 asio::bind_cancellation_slot(abort->signal.slot(), asio::detached));
  return DirectoryListing(std::move(stop_tx), std::move(wake), std::move(status_rx),
                          std::move(ended_rx), server_id, std::move(abort), std::move(http),
                          std::move(strand), std::move(clock));
}

asio::awaitable<void> DirectoryListing::stop(DirectoryListing listing) {
  using namespace asio::experimental::awaitable_operators;
  (void)listing.stop_.send(true);
  auto& ended = listing.ended_;
  const clock::Instant limit = listing.clock_->now() + STOP_WAIT;
  const auto first = co_await (ended.changed() || listing.clock_->wait_until(limit));
  if (first.index() == 1) {
    target().warn("the directory listing didn't stop in time", {{"server", listing.server_id_}});
    listing.abort_->aborted = true;
    listing.http_.stop();
    asio::post(listing.strand_,
               [abort = listing.abort_] { abort->signal.emit(asio::cancellation_type::terminal); });
    while (co_await ended.changed()) {
    }
  }
}

}  // namespace hollimar::directory
