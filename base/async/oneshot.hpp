// A one-shot channel: one value, sent at most once from one task to one waiting task (for
// example the reply to a host action).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/notify.hpp"

namespace hollimar::async {

namespace detail {

template <typename T>
struct OneShotState {
  explicit OneShotState(Executor ex) : wake(std::move(ex)) {}
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  Notify wake;
};

}  // namespace detail

template <typename T>
class OneShotReceiver;

template <typename T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Hands the value over; false (and the value dropped) when the receiver is gone. The sender
  // is spent afterwards either way.
  bool send(T value) {
    auto state = std::move(state_);
    if (!state) return false;
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return false;
    state->value = std::move(value);
    state->wake.notify_one();
    return true;
  }

  // Whether the receiver has gone (a send would be lost).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot(Executor);
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->wake.notify_one();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) = delete;
  ~OneShotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  // The value if it has arrived; nothing yet otherwise (see `sender_gone`).
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive && !state_->value;
  }

  // Waits for the value; nothing when the sender went away without sending.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->value) co_return std::exchange(state_->value, std::nullopt);
        if (!state_->sender_alive) co_return std::nullopt;
      }
      co_await state_->wake.notified();
    }
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot(Executor);
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// A one-shot channel; the receiver waits on `ex`'s runtime.
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot(Executor ex) {
  auto state = std::make_shared<detail::OneShotState<T>>(std::move(ex));
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace hollimar::async
