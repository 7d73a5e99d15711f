// The time limits of one task on one timer: each deadline is an instant or none, and when one
// passes, the owner's `expired(which)` runs on the timer's executor. For limits that end a step
// from outside, by closing what it waits on (a write to a peer that does not read, a closing
// handshake the peer never finishes, a peer silent for too long), so the step itself needs no
// race of its own. The timer waits for the earliest deadline only; one moved later is looked at
// again when the timer fires, so moving a deadline on every message costs no system call.
#pragma once

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/notify.hpp"

namespace hollimar::async {

namespace detail {

template <std::size_t N>
struct DeadlinesState {
  using Clock = std::chrono::steady_clock;

  DeadlinesState(const Executor& ex, std::move_only_function<void(std::size_t)> e)
      : timer(ex), expired(std::move(e)) {}

  void set(const std::shared_ptr<DeadlinesState>& self, std::size_t which, Clock::time_point at) {
    // Nothing expires after the end, so nothing is armed for it either.
    if (ended) return;
    due[which] = at;
    if (!waiting || at < armed_for) arm(self, at);
  }

  void arm(const std::shared_ptr<DeadlinesState>& self, Clock::time_point at) {
    timer.expires_at(at);
    armed_for = at;
    waiting = true;
    timer.async_wait(
        [self = self, wait = ++generation](boost::system::error_code) { self->fired(self, wait); });
  }

  void fired(const std::shared_ptr<DeadlinesState>& self, std::uint64_t wait) {
    if (wait != generation) return;  // armed again since
    waiting = false;
    if (ended) return;
    const auto now = Clock::now();
    // A timer that fires late finds several passed: they expire earliest first, as they would
    // have on time. N is a handful, so the earliest is looked for again each time.
    std::array<std::optional<Clock::time_point>, N> passed{};
    std::optional<Clock::time_point> next;
    for (std::size_t i = 0; i < N; ++i) {
      if (!due[i]) continue;
      if (*due[i] <= now) {
        passed[i] = due[i];
        due[i].reset();
      } else if (!next || *due[i] < *next) {
        next = due[i];
      }
    }
    if (next) arm(self, *next);
    // Last: the owner may set or clear deadlines from here.
    while (!ended) {
      std::optional<std::size_t> earliest;
      for (std::size_t i = 0; i < N; ++i) {
        if (passed[i] && (!earliest || *passed[i] < *passed[*earliest])) earliest = i;
      }
      if (!earliest) break;
      passed[*earliest].reset();
      expired(*earliest);
    }
  }

  asio::steady_timer timer;
  std::move_only_function<void(std::size_t)> expired;
  std::array<std::optional<Clock::time_point>, N> due;
  Clock::time_point armed_for;
  bool waiting = false;
  bool ended = false;
  std::uint64_t generation = 0;
};

}  // namespace detail

// `N` deadlines, numbered from 0, of one task: every call comes from the task's serial executor,
// where the timer waits and `expired` runs. `expired` must not own the task's state (a weak
// reference to it), which owns this. Dropping it ends the timer; nothing expires afterwards. It
// is dropped on that executor too, where the timer's handler may be setting the timer again.
template <std::size_t N>
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  Deadlines(Executor serial, std::move_only_function<void(std::size_t)> expired)
      : state_(std::make_shared<detail::DeadlinesState<N>>(serial, std::move(expired))) {}
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;
  ~Deadlines() { end(); }

  // Sets deadline `which` to `at`, in place of the one it had; nothing after the end.
  void set(std::size_t which, Clock::time_point at) { state_->set(state_, which, at); }
  void set_after(std::size_t which, Clock::duration limit) { set(which, Clock::now() + limit); }
  // Deadline `which` no longer expires.
  void clear(std::size_t which) { state_->due[which].reset(); }
  // Whether deadline `which` is set (it has not passed since it was set).
  bool is_set(std::size_t which) const { return state_->due[which].has_value(); }

  // No deadline expires from now on.
  void end() {
    if (state_->ended) return;
    state_->ended = true;
    state_->timer.cancel();
  }

 private:
  std::shared_ptr<detail::DeadlinesState<N>> state_;
};

}  // namespace hollimar::async
