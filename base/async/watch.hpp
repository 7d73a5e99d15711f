// A single-value watch: one sender publishes the latest value, any number of receivers read it
// and wait for the next change (for example the stop signal of the server's tasks).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async/notify.hpp"

namespace hollimar::async {

namespace detail {

template <typename T>
struct WatchState {
  WatchState(Executor e, T v) : ex(std::move(e)), value(std::move(v)) {}
  Executor ex;
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  // Copies of version and sender_alive, written under the mutex, for the lock-free checks.
  std::atomic<std::uint64_t> published{0};
  std::atomic<bool> open{true};
  std::vector<Notify*> waiters;  // one wake-up per live receiver

  void wake_all() {
    for (Notify* w : waiters) w->notify_one();
  }
};

}  // namespace detail

template <typename T>
class WatchReceiver;

// The one sending end. Dropping it closes the watch: receivers see the change wait end.
template <typename T>
class WatchSender {
 public:
  WatchSender(Executor ex, T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(ex), std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores a new value and wakes every receiver. Returns whether any receiver exists; the value
  // is stored either way.
  bool send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->published.store(state_->version, std::memory_order_release);
    state_->wake_all();
    return !state_->waiters.empty();
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->open.store(false, std::memory_order_release);
    state_->wake_all();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_, other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) = delete;
  ~WatchReceiver() {
    if (!state_) return;  // moved from
    std::lock_guard lock(state_->mutex);
    auto& w = state_->waiters;
    w.erase(std::remove(w.begin(), w.end(), wake_.get()), w.end());
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // The current value, which from now on counts as seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Whether a value was sent since this receiver last saw one.
  bool has_changed() const { return state_->published.load(std::memory_order_acquire) != seen_; }

  bool sender_gone() const { return !state_->open.load(std::memory_order_acquire); }

  // Waits for a value not seen yet and marks it seen: true. False once the sender is gone and
  // every value has been seen.
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender_alive) co_return false;
      }
      co_await wake_->notified();
    }
  }

  // Completes (with success) once a value was sent or the sender went since the last such
  // wait, and at once when that happened before it; it may complete when nothing is new. For a
  // consumer that polls has_changed and parks with a plain handler; cancellable like any wait.
  template <typename Token>
  auto async_wait_hint(Token&& token) {
    return wake_->async_wait(std::forward<Token>(token));
  }

  // Waits until a value not seen yet exists or the sender is gone, without marking anything
  // seen: safe to race against other waits.
  asio::awaitable<void> wait_changed_or_closed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_ || !state_->sender_alive) co_return;
      }
      co_await wake_->notified();
    }
  }

 private:
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), wake_(std::make_unique<Notify>(state_->ex)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    state_->waiters.push_back(wake_.get());
  }
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), wake_(std::make_unique<Notify>(state_->ex)), seen_(seen) {
    std::lock_guard lock(state_->mutex);
    state_->waiters.push_back(wake_.get());
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::unique_ptr<Notify> wake_;
  std::uint64_t seen_ = 0;
};

// A watch holding `initial`; the receiver has seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(Executor ex, T initial) {
  WatchSender<T> tx(std::move(ex), std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace hollimar::async
