// Keeps a shared stable listed in the stable directory while `serve` runs: one task that sends
// a heartbeat with the invite and the riders at once, then one interval after each answer and
// earlier when riders come and go, records how the last one went, and tells the directory the
// stable is offline when it stops (once a heartbeat was accepted).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/primitives.hpp"
#include "base/async/task_group.hpp"
#include "base/clock.hpp"
#include "link/directory.hpp"

namespace hollimar::directory {

// How the last heartbeat went; the default value before the first and after a normal end.
struct ListingStatus {
  std::optional<std::string> last_error;
  std::uint32_t riders = 0;
  bool online = false;
  bool unauthorized = false;
  std::optional<AccountStatus> account;
  bool operator==(const ListingStatus&) const = default;
};

// The listing's time: the monotonic now and a wait until an instant (tests move it by hand).
class ListingClock {
 public:
  virtual ~ListingClock() = default;
  virtual clock::Instant now() const = 0;
  // Completes once now() has reached `instant`; cancellable.
  virtual boost::asio::awaitable<void> wait_until(clock::Instant instant) const = 0;
};
std::shared_ptr<ListingClock> steady_listing_clock();

// The stable a listing lists, as the listing reads it; the caller implements it over the
// running stable. Read from the listing's own task.
class ListedStable {
 public:
  virtual ~ListedStable() = default;
  // The full names of the riders in the world, in roster order.
  virtual std::vector<std::string> rider_full_names() const = 0;
};

// The names a heartbeat lists: the full names without blank ones (kept untrimmed).
std::vector<std::string> rider_names(std::vector<std::string> full_names);

// Records a failed heartbeat: the error's text, 401 as unauthorized, a 403's account status.
void record_heartbeat_error(async::WatchSender<ListingStatus>& status, const DirectoryError& error);

// The heartbeat interval an answer asks for, within 15 to 600 s; none keeps the old one.
std::chrono::seconds next_interval(std::chrono::seconds current,
                                   std::optional<std::uint64_t> asked_seconds);

class DirectoryListing {
 public:
  // Lists `stable` with its invite (as the invite's short text); the task holds `stable`
  // until it ends.
  static DirectoryListing start(const async::Executor& executor, DirectoryClient client,
                                std::uint64_t server_id, std::string invite_text,
                                std::shared_ptr<const ListedStable> stable,
                                std::shared_ptr<ListingClock> clock = steady_listing_clock());

  DirectoryListing(DirectoryListing&&) noexcept = default;
  DirectoryListing& operator=(DirectoryListing&&) = delete;
  // Dropping the handle without stop() cuts the task's request in flight, then aborts it.
  ~DirectoryListing();

  // One wake-up brings the next heartbeat forward (riders joined or left).
  const std::shared_ptr<async::Notify>& wake() const { return wake_; }
  ListingStatus status() const { return status_.borrow(); }
  // A receiver of its own, which outlives the handle (and sees the end of the task).
  async::WatchReceiver<ListingStatus> watch_status() const { return status_; }
  std::uint64_t server_id() const { return server_id_; }

  // Tells the task to stop and waits at most 15 s for it; then logs a warning, aborts it
  // (a request in flight ends within about a second) and waits for it to end. Returns only
  // once the task has ended, so its reference to the stable is gone. A failure of the task is
  // logged as it happens.
  static boost::asio::awaitable<void> stop(DirectoryListing listing);

 private:
  DirectoryListing(async::StopSource stop, async::TaskGroup task, async::StopSource cut,
                   std::shared_ptr<async::Notify> wake, async::WatchReceiver<ListingStatus> status,
                   std::uint64_t server_id, std::shared_ptr<ListingClock> clock);

  async::StopSource stop_;  // asks the loop to end, after the offline notice
  async::TaskGroup task_;
  async::StopSource cut_;  // ends the request in flight, at an abort
  std::shared_ptr<async::Notify> wake_;
  async::WatchReceiver<ListingStatus> status_;
  std::uint64_t server_id_;
  std::shared_ptr<ListingClock> clock_;
};

}  // namespace hollimar::directory
