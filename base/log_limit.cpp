/*
 * Limits how often each kind of record passes by counting records in one atomic word that is reset
 * window by window. `admit` adds to the word without a lock; the addition that finds 0 calls
 * `open`, which sets a due time and lists the kind in `open_`. `close` takes the counts of due
 * windows under the mutex and writes the reports after releasing it. It runs from the thread in
 * `run`, or by the caller when a clock was passed in.
 */
#include "base/log_limit.hpp"

#include <algorithm>

namespace hollimar::log {

bool LimitedKind::admit() {
  const std::uint64_t before = state_.fetch_add(1, std::memory_order_relaxed);
  if (before == 0) limiter_.open(*this);
  // The OPEN bit is masked off so that only the count is compared: with a limit of 10, additions
  // that find 0 to 9 pass and the one that finds 10 does not.
  return (before & ~OPEN) < limiter_.per_window();
}

Limiter::Limiter(Settings settings) : settings_(settings), threaded_(true) {}

Limiter::Limiter(Settings settings, std::shared_ptr<const clock::Clock> clock)
    : settings_(settings), clock_(std::move(clock)), threaded_(false) {}

Limiter::~Limiter() { stop(); }

clock::Instant Limiter::now() const {
  return clock_ ? clock_->now() : std::chrono::steady_clock::now();
}

void Limiter::keep(std::unique_ptr<LimitedKind> kind) {
  std::lock_guard lock(mutex_);
  kinds_.push_back(std::move(kind));
  open_.reserve(kinds_.size());
}

void Limiter::open(LimitedKind& kind) {
  const clock::Instant due = now() + settings_.window;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // The bit is added with an or because more records may have been counted since the addition
    // that led here; a plain store would lose them.
    kind.state_.fetch_or(LimitedKind::OPEN, std::memory_order_relaxed);
    kind.due_ = due;
    open_.push_back(&kind);
    if (threaded_ && !stopping_) {
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
      } else {
        wake = due < thread_waits_until_;
      }
    }
  }
  if (wake) wake_.notify_one();
}

void Limiter::close_due() { close(false); }

void Limiter::close_all() { close(true); }

void Limiter::close(bool all) {
  const clock::Instant at = now();
  std::vector<std::pair<LimitedKind*, std::uint64_t>> reports;
  {
    std::lock_guard lock(mutex_);
    // Reserved before a count is taken, so `emplace_back` cannot run out of memory once a count
    // has been moved out of its kind.
    reports.reserve(open_.size());
    for (std::size_t i = 0; i < open_.size();) {
      LimitedKind& kind = *open_[i];
      if (!all && kind.due_ > at) {
        ++i;
        continue;
      }
      // Records keep coming while the window closes: the count is taken and the next window
      // set in one step, so each record is counted in exactly one window.
      std::uint64_t state = kind.state_.load(std::memory_order_relaxed);
      std::uint64_t counted = 0;
      bool quiet = false;
      for (;;) {
        counted = state & ~LimitedKind::OPEN;
        quiet = all || counted == 0;
        if (kind.state_.compare_exchange_weak(state, quiet ? 0 : LimitedKind::OPEN,
                                              std::memory_order_acq_rel)) {
          break;
        }
      }
      // With 10 a window, 25 counted records give 15 over; 3 more held in `left_out_` make the
      // report 18.
      const std::uint64_t over =
          counted > settings_.per_window ? counted - settings_.per_window : 0;
      if (const std::uint64_t left_out = over + kind.left_out_.exchange(0); left_out != 0) {
        reports.emplace_back(&kind, left_out);
      }
      // The last entry takes the place of a quiet kind and `i` stays put, so the moved entry is
      // looked at next.
      if (quiet) {
        // Its next record finds the state at 0 and opens a window again.
        open_[i] = open_.back();
        open_.pop_back();
      } else {
        kind.due_ = at + settings_.window;
        ++i;
      }
    }
  }
  for (const auto& [kind, left_out] : reports) {
    try {
      if (!kind->report(left_out, all)) fold_back(*kind, left_out);
    } catch (...) {
      // A count that cannot be written is lost as a record would be.
    }
  }
}

void Limiter::fold_back(LimitedKind& kind, std::uint64_t left_out) {
  kind.left_out_.fetch_add(left_out, std::memory_order_relaxed);
  // A closed kind (state 0) is opened here; a record counted meanwhile opens it itself.
  std::uint64_t closed = 0;
  if (kind.state_.compare_exchange_strong(closed, LimitedKind::OPEN, std::memory_order_acq_rel)) {
    open(kind);
  }
}

// Setting the flag under the lock keeps `run` from missing the wake-up between its check and its
// wait. From then on `open` starts no thread, so `thread_` can be read here without the lock.
void Limiter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Limiter::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    clock::Instant due = clock::Instant::max();
    for (const LimitedKind* kind : open_) due = std::min(due, kind->due_);
    if (due == clock::Instant::max()) {
      thread_waits_until_ = due;
      wake_.wait(lock);
    } else if (now() < due) {
      thread_waits_until_ = due;
      wake_.wait_until(lock, due);
    } else {
      thread_waits_until_ = clock::Instant::min();
      lock.unlock();
      close(false);
      lock.lock();
      continue;
    }
    thread_waits_until_ = clock::Instant::min();
  }
}

std::string grouped(std::uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: 12345 gets one at i
    // = 2, with 3 left.
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string left_out_text(std::string_view what, std::uint64_t left_out) {
  std::string out(what);
  out.append(": ");
  out.append(grouped(left_out));
  out.append(" more in the last second");
  return out;
}

}  // namespace hollimar::log
