// The stop signal of a group of tasks: one source raises it once, any number of tokens see it
// and wait for it. A source that goes away raises it too, so a task never outlives the owner
// that forgot to stop it.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async/notify.hpp"

namespace hollimar::async {

namespace detail {

struct StopState {
  explicit StopState(Executor e) : ex(std::move(e)) {}
  Executor ex;
  std::mutex mutex;
  std::atomic<bool> raised{false};
  std::vector<Notify*> waiters;  // one wake-up per live token

  void raise() {
    std::lock_guard lock(mutex);
    if (raised.exchange(true, std::memory_order_release)) return;
    for (Notify* w : waiters) w->notify_one();
  }
};

}  // namespace detail

class StopToken;

// The raising end; moves, never copies.
class StopSource {
 public:
  explicit StopSource(Executor ex) : state_(std::make_shared<detail::StopState>(std::move(ex))) {}
  StopSource(StopSource&&) noexcept = default;
  StopSource& operator=(StopSource&& other) noexcept {
    if (this != &other) {
      if (state_) state_->raise();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StopSource() {
    if (state_) state_->raise();
  }

  // Raises the signal; raising it again changes nothing.
  void request_stop() { state_->raise(); }
  bool stop_requested() const { return state_->raised.load(std::memory_order_acquire); }

  // A new token, which sees the signal even if it was raised before.
  StopToken token() const;

 private:
  std::shared_ptr<detail::StopState> state_;
};

// A receiving end; each copy waits on its own.
class StopToken {
 public:
  StopToken(const StopToken& other) : StopToken(other.state_) {}
  StopToken& operator=(const StopToken&) = delete;
  StopToken(StopToken&&) noexcept = default;
  StopToken& operator=(StopToken&&) = delete;
  ~StopToken() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mutex);
    std::erase(state_->waiters, wake_.get());
  }

  // Whether the stop was requested or its source is gone. Takes no lock.
  bool stop_requested() const { return state_->raised.load(std::memory_order_acquire); }

  // Waits until the stop is requested; a readiness wait that consumes nothing, so it may lose
  // a race (`||`) and be waited on again. Throws `system_error` when cancelled.
  asio::awaitable<void> wait() {
    while (!stop_requested()) co_await wake_->notified();
  }

  // Completes (with success) once the stop was requested since the last such wait, and at
  // once when that happened before it; it may complete when nothing is new. For a consumer
  // that polls stop_requested and parks with a plain handler; cancellable like any wait.
  template <typename Token>
  auto async_wait_hint(Token&& token) {
    return wake_->async_wait(std::forward<Token>(token));
  }

 private:
  friend class StopSource;
  explicit StopToken(std::shared_ptr<detail::StopState> state)
      : state_(std::move(state)), wake_(std::make_unique<Notify>(state_->ex)) {
    std::lock_guard lock(state_->mutex);
    state_->waiters.push_back(wake_.get());
  }

  std::shared_ptr<detail::StopState> state_;
  std::unique_ptr<Notify> wake_;
};

inline StopToken StopSource::token() const { return StopToken(state_); }

}  // namespace hollimar::async
