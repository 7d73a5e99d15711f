// Repeated records held to a rate: a kind of record (one message of one target, or one notice)
// is let through at most ten times a second, and what is left out beyond that is told once a
// second in one line ("malformed connect request: 12,345 more in the last second"). For records
// that others can make at will, one a datagram, and for the notice a full disk makes of every
// record: neither can then grow the log or the console by more than a few lines a second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.hpp"

namespace hollimar::log {

class Limiter;

// One kind of record under a limit. Whoever would write such a record asks `admit` first.
class LimitedKind {
 public:
  LimitedKind(const LimitedKind&) = delete;
  LimitedKind& operator=(const LimitedKind&) = delete;
  virtual ~LimitedKind() = default;

  // Counts the record; true while its window has let fewer than the limit through. One atomic
  // addition and no clock: the first record after a quiet second opens the window (reading the
  // clock and taking the limiter's lock once), and the limiter closes it.
  bool admit();
  // Counts a record that `admit` let through but that is left out all the same (its party's
  // budget was spent, base/log_budget.hpp): it is told with the window's count.
  void leave_out() { left_out_.fetch_add(1, std::memory_order_relaxed); }

 protected:
  explicit LimitedKind(Limiter& limiter) : limiter_(limiter) {}

 private:
  friend class Limiter;
  // Writes the line that counts the records a closed window left out. The limiter calls it
  // without holding its lock, from the thread that closes the window; `at_end` when every
  // window is closed as the program ends. False when the line could not be written now (the
  // log writer is behind): the count is then told with the kind's next one.
  virtual bool report(std::uint64_t left_out, bool at_end) = 0;

  // Set in `state_` while the limiter keeps a window of the kind open, so that only the first
  // record of a quiet kind finds the state at 0 and opens one.
  static constexpr std::uint64_t OPEN = std::uint64_t{1} << 63;

  Limiter& limiter_;
  std::atomic<std::uint64_t> state_{0};     // OPEN, and the records counted in the window
  std::atomic<std::uint64_t> left_out_{0};  // let through by `admit` but left out after
  clock::Instant due_{};                    // when the window closes; under the limiter's lock
};

// Keeps the windows of its kinds: each opens with a kind's first record, lets `per_window`
// records through and closes after `window`. A closing window reports what it left out and opens
// the next one at once when records came; a kind that stayed quiet for a whole window is
// forgotten until its next record.
class Limiter {
 public:
  struct Settings {
    std::uint64_t per_window = 10;
    std::chrono::milliseconds window{1000};
  };

  // Windows on the steady clock, closed in time by a thread of the limiter's own, started with
  // the first window; so a count is written even when no record of its kind follows.
  explicit Limiter(Settings settings);
  // Windows on `clock`, closed only by `close_due` and `close_all`: for tests, which move the
  // clock themselves.
  Limiter(Settings settings, std::shared_ptr<const clock::Clock> clock);
  // Ends the thread; counts still held are not written (see `close_all`).
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // The process's limiter (ten a second, its own thread). It lives as long as the logging does,
  // so records written while the program ends still find their kinds.
  static Limiter& process();

  // A new kind under this limiter, built as Kind(limiter, args...). The limiter keeps it for
  // as long as it lives, so no open window ever points at a kind that is gone.
  template <typename Kind, typename... Args>
  Kind& add(Args&&... args) {
    auto kind = std::make_unique<Kind>(*this, std::forward<Args>(args)...);
    Kind& added = *kind;
    keep(std::move(kind));
    return added;
  }

  // Closes every window that is due, writing the counts of what they left out.
  void close_due();
  // Closes every open window now, due or not, and writes its count: before the program ends.
  void close_all();
  // Ends the thread without writing; later windows close only through the two calls above.
  void stop();

  std::uint64_t per_window() const { return settings_.per_window; }

 private:
  friend class LimitedKind;
  void open(LimitedKind& kind);
  // A count whose report was not written goes back to its kind, whose window is opened again
  // if it had closed, so the count is told when that one closes.
  void fold_back(LimitedKind& kind, std::uint64_t left_out);
  void keep(std::unique_ptr<LimitedKind> kind);
  void close(bool all);
  void run();
  clock::Instant now() const;

  const Settings settings_;
  const std::shared_ptr<const clock::Clock> clock_;  // none: the steady clock
  const bool threaded_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<LimitedKind>> kinds_;
  // The kinds with a window open; room for every kind is reserved, so opening never allocates.
  std::vector<LimitedKind*> open_;
  // What the thread waits for: the earliest due window, the largest instant when none is open;
  // the smallest while it is awake, when a window that opens needs no wake-up.
  clock::Instant thread_waits_until_ = clock::Instant::min();
  bool stopping_ = false;
  std::thread thread_;
};

// A count with a comma between groups of three digits: "12,345".
std::string grouped(std::uint64_t count);
// The line that counts what a window left out: "<what>: 12,345 more in the last second".
std::string left_out_text(std::string_view what, std::uint64_t left_out);

}  // namespace hollimar::log
