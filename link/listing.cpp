/*
 * Keeps a stable listed in the directory by sending heartbeats from one background task until its
 * handle is stopped or destroyed. The handle and the task share two stop signals, a wake-up, a
 * status channel and a clock. A stop lets the task finish its request and sign off; a cut ends it
 * at once, without a sign-off or a last status. Each heartbeat's answer or failure goes out as a
 * status and sets up the wait for the next one.
 */
#include "link/listing.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

// The cap applies to the count as well, since `players_online` is taken from the shortened list:
// 60 riders are reported as 50.
constexpr std::size_t MAX_NAMES = 50;
constexpr auto STOP_WAIT = 15s;

const log::Target& target() {
  static const log::Target t("hollimar_link::directory");
  return t;
}

class SteadyListingClock final : public ListingClock {
 public:
  clock::Instant now() const override { return std::chrono::steady_clock::now(); }
  // An instant already past completes the wait at once, which is how the first heartbeat goes out
  // without delay.
  asio::awaitable<void> wait_until(clock::Instant instant) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, instant);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// What the listing's task holds.
struct Listing {
  // The order of these members matters: `start` fills them by position.
  DirectoryClient client;  // its requests end at the cut
  std::uint64_t server_id;
  std::string invite_text;
  std::shared_ptr<const ListedStable> stable;
  async::StopToken stop;
  async::StopToken cut;
  std::shared_ptr<async::Notify> wake;
  async::WatchSender<ListingStatus> status;
  std::shared_ptr<ListingClock> clock;
};

// The task is taken by value, so the coroutine's frame owns all it uses, and the lambda's
// reference stays good until the loop ends.
asio::awaitable<void> run_listing(Listing task) {
  using namespace asio::experimental::awaitable_operators;
  const std::uint64_t server = task.server_id;
  // An abort cuts the request in flight, whose failure is then no news.
  const auto aborted = [&] { return task.cut.stop_requested(); };
  target().info("listing the stable in the directory", {{"server", server}});
  std::chrono::seconds interval = 60s;
  std::optional<clock::Instant> last_sent;
  clock::Instant deadline = task.clock->now();
  bool listed = false;

  for (;;) {
    // The index of the result follows the order here: 0 for a stop, 1 for the deadline, 2 for a
    // wake-up. The waits that lost are cancelled and made anew on the next round.
    const auto event =
        co_await (task.stop.wait() || task.clock->wait_until(deadline) || task.wake->notified());
    if (aborted()) co_return;
    if (event.index() == 0) break;
    if (event.index() == 2) {
      const clock::Instant now = task.clock->now();
      // A wake-up sends nothing itself, it only moves the deadline closer. With the last heartbeat
      // at 100s and the next due at 160s, a wake at 103s gives max(105, 112) = 112s, and one at
      // 130s gives 132s. Taking the minimum means that repeated wake-ups can't push a heartbeat
      // back.
      const clock::Instant soonest = last_sent ? std::max(now + 2s, *last_sent + 12s) : now + 2s;
      deadline = std::min(deadline, soonest);
      continue;
    }
    // A stop may arrive together with the deadline; it then wins, and no further heartbeat is
    // sent.
    if (task.stop.stop_requested()) break;

    // The names are read anew for each heartbeat, so a wake-up needs to carry no data.
    std::vector<std::string> names = rider_names(task.stable->rider_full_names());
    if (names.size() > MAX_NAMES) names.resize(MAX_NAMES);
    HeartbeatRequest body;
    body.invite_code = task.invite_text;
    body.players_online = static_cast<std::uint32_t>(names.size());
    body.players = std::move(names);
    body.hollimar_version = PROGRAM_VERSION;
    const std::uint32_t riders = body.players_online;
    // Set before the request, so the 12 seconds between heartbeats count from the sending, and a
    // failed attempt counts too.
    last_sent = task.clock->now();
    std::optional<HeartbeatAck> ack;
    std::optional<DirectoryError> failure;
    try {
      ack = co_await task.client.heartbeat(server, std::move(body));
    } catch (const DirectoryError& e) {
      // The error is kept for later, so that an abort is noticed before anything is reported. Any
      // other exception leaves the coroutine, ends the listing and reaches `report_failure`.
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
      // Starting from a fresh status clears the error fields an earlier failure had set.
      ListingStatus now;
      now.riders = riders;
      now.online = ack->online;
      task.status.send(std::move(now));
    } else {
      // The directory's texts are its own to choose, up to the answer's size limit.
      target().warn(fmt::format("directory heartbeat failed: {} ({})",
                                text::escape(text::cut_for_log(failure->what())),
                                text::cut_for_log(failure->debug())),
                    {{"server", server}});
      record_heartbeat_error(task.status, *failure);
    }
    // Counted from the end of the request, so a slow answer delays the next heartbeat. After a
    // failure the interval is unchanged, and that is the wait before the next try.
    deadline = task.clock->now() + interval;
  }

  // Without an acknowledged heartbeat there is nothing to take back, so the directory isn't told.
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
                                text::escape(text::cut_for_log(*failure))),
                    {{"server", server}});
    } else {
      target().info("the stable is listed as offline", {{"server", server}});
    }
  }
  // Watchers see an empty status after an orderly stop, even when the sign-off failed.
  task.status.send(ListingStatus{});
}

// Told of a failure of the listing's task as it happens; the listing has ended with it.
void report_failure(std::uint64_t server, const std::exception_ptr& failure) {
  target().failure(log::Level::error, "the directory listing failed", failure,
                   {{"server", server}});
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
  // Built on the last status, so the rider and online figures survive a failure. The two fields
  // below are set afresh each time: a 401 followed by a timeout clears `unauthorized`.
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
  // Clamped while still an unsigned 64-bit number, so a huge value can't overflow the conversion:
  // 5 becomes 15 and 3600 becomes 600.
  return std::chrono::seconds(std::clamp<std::uint64_t>(*asked_seconds, 15, 600));
}

DirectoryListing::DirectoryListing(async::StopSource stop, async::TaskGroup task,
                                   async::StopSource cut, std::shared_ptr<async::Notify> wake,
                                   async::WatchReceiver<ListingStatus> status,
                                   std::uint64_t server_id, std::shared_ptr<ListingClock> clock)
    : stop_(std::move(stop)),
      task_(std::move(task)),
      cut_(std::move(cut)),
      wake_(std::move(wake)),
      status_(std::move(status)),
      server_id_(server_id),
      clock_(std::move(clock)) {}

// Dropping the handle without `stop` aborts the listing, and the directory gets no sign-off.
DirectoryListing::~DirectoryListing() {
  // A moved-from handle holds nothing; its listing went on with the new one.
  if (!clock_) return;
  // The cut comes first, so nothing more reaches the directory and the loop, however the
  // abort resumes it, sees the cut and takes the request's failure for the abort it is.
  cut_.request_stop();
  task_.cancel();
}

DirectoryListing DirectoryListing::start(const async::Executor& executor, DirectoryClient client,
                                         std::uint64_t server_id, std::string invite_text,
                                         std::shared_ptr<const ListedStable> stable,
                                         std::shared_ptr<ListingClock> clock) {
  // One strand for the task, so an abort is delivered between its steps.
  async::Executor strand = asio::make_strand(executor);
  async::StopSource stop(strand);
  async::StopSource cut(strand);
  auto [status_tx, status_rx] = async::watch<ListingStatus>(strand, ListingStatus{});
  auto wake = std::make_shared<async::Notify>(strand);
  // `wake` and `clock` are copied here, not moved, because the handle returned below needs them
  // too.
  Listing listing{std::move(client).stopped_by(cut.token()),
                  server_id,
                  std::move(invite_text),
                  std::move(stable),
                  stop.token(),
                  cut.token(),
                  wake,
                  std::move(status_tx),
                  clock};
  async::TaskGroup task(
      [server_id](std::exception_ptr failure) { report_failure(server_id, failure); });
  task.spawn_on_serial(strand, run_listing(std::move(listing)));
  return DirectoryListing(std::move(stop), std::move(task), std::move(cut), std::move(wake),
                          std::move(status_rx), server_id, std::move(clock));
}

// Taking the handle by value keeps its signals and task group alive across the waits.
asio::awaitable<void> DirectoryListing::stop(DirectoryListing listing) {
  using namespace asio::experimental::awaitable_operators;
  listing.stop_.request_stop();
  // The limit is on the listing's clock, which the tests move by hand.
  const clock::Instant limit = listing.clock_->now() + STOP_WAIT;
  if (listing.task_.running() != 0) {
    co_await (listing.task_.wait_ended() || listing.clock_->wait_until(limit));
  }
  // The task is asked again, since it may have ended just as the limit passed. The 15 seconds
  // cover both a heartbeat in flight and the sign-off after it.
  if (listing.task_.running() != 0) {
    target().warn("the directory listing didn't stop in time", {{"server", listing.server_id_}});
    // As in the destructor, the cut precedes the cancel, so the loop leaves silently when it
    // resumes.
    listing.cut_.request_stop();
    listing.task_.cancel();
  }
  co_await listing.task_.join();
}

}  // namespace hollimar::directory
