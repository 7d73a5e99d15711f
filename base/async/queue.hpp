// A multi-producer, single-consumer queue, bounded or unbounded. Besides the usual receive it
// offers a readiness wait that takes nothing, so a consumer can wait on several sources at
// once (with `||`) without losing an item to the losing side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/notify.hpp"

namespace hollimar::async {

enum class SendStatus { sent, full, closed };

namespace detail {

template <typename T>
struct QueueState {
  QueueState(Executor ex, std::size_t cap) : capacity(cap), item_wake(ex), space_wake(ex) {}
  std::size_t capacity;  // 0: unbounded
  std::mutex mutex;
  std::deque<T> items;
  // The number of items, written under the mutex: lets the receiver see an empty queue without
  // taking the lock (an item queued meanwhile also wakes it through item_wake).
  std::atomic<std::size_t> queued{0};
  std::size_t senders = 1;
  bool receiver_alive = true;
  Notify item_wake;   // the receiver parks here
  Notify space_wake;  // senders waiting for room park here
  // Senders on threads outside the runtime wait for room here: their wake-up must not depend on
  // a worker running a handler (the runtime's end waits for the blocking pool's work first).
  std::condition_variable room;
  std::size_t blocked_senders = 0;

  bool full() const { return capacity != 0 && items.size() >= capacity; }
  void count_items() { queued.store(items.size(), std::memory_order_release); }
  // Called with the mutex held: queues `value` and wakes the receiver.
  void push(T&& value) {
    items.push_back(std::move(value));
    count_items();
    item_wake.notify_one();
  }
  // Called with the mutex held, whenever room was made or the receiver went.
  void wake_senders() {
    space_wake.notify_one();
    if (blocked_senders != 0) room.notify_all();
  }
};

}  // namespace detail

template <typename T>
class QueueReceiver;

// A sending end; copies share the queue, which closes for the receiver when the last one goes.
template <typename T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->item_wake.notify_one();
  }

  // Queues the value without waiting. On `full` or `closed` the value is left untouched.
  SendStatus try_send(T&& value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return SendStatus::closed;
    if (state_->full()) return SendStatus::full;
    state_->push(std::move(value));
    return SendStatus::sent;
  }
  SendStatus try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  // Queues the value, waiting for room in a bounded queue; false when the receiver is gone.
  asio::awaitable<bool> send(T value) {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) co_return false;
        if (!state_->full()) {
          state_->push(std::move(value));
          // Pass a wake-up on in case more room is left for another waiting sender.
          if (!state_->full()) state_->space_wake.notify_one();
          co_return true;
        }
      }
      co_await state_->space_wake.notified();
    }
  }

  // Queues the value from a thread outside the runtime (a job of the blocking pool), blocking
  // that thread while a bounded queue is full; false when the receiver is gone. Never from a
  // task: it would hold a worker.
  bool send_blocking(T value) {
    std::unique_lock lock(state_->mutex);
    ++state_->blocked_senders;
    state_->room.wait(lock, [&] { return !state_->receiver_alive || !state_->full(); });
    --state_->blocked_senders;
    if (!state_->receiver_alive) return false;
    state_->push(std::move(value));
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> queue(Executor, std::size_t);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) = delete;
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() {
    if (!state_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->items);
    state_->count_items();
    state_->wake_senders();
  }

  // The oldest item without waiting; nothing when the queue is empty.
  std::optional<T> try_receive() {
    if (state_->queued.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    state_->count_items();
    if (state_->capacity != 0) state_->wake_senders();
    return item;
  }

  // Whether an item is queued.
  bool has_item() const {
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty();
  }

  // Whether every sender is gone and nothing is left: no item will ever come.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

  // Waits until an item is queued or every sender is gone, taking nothing.
  asio::awaitable<void> wait_ready() { return wait_for_item(true); }

  // Waits until an item is queued, taking nothing; on a closed queue it waits until cancelled.
  asio::awaitable<void> wait_item() { return wait_for_item(false); }

  // Completes (with success) once an item was queued or the last sender went since the last
  // such wait, and at once when that happened before it; it may complete with nothing left to
  // take. For a consumer that polls with try_receive and parks with a plain handler instead of
  // a coroutine per source; it can be cancelled through the handler's cancellation slot.
  template <typename Token>
  auto async_wait_hint(Token&& token) {
    return state_->item_wake.async_wait(std::forward<Token>(token));
  }

  // The oldest item, waiting for one; nothing once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      if (closed()) co_return std::nullopt;
      co_await state_->item_wake.notified();
    }
  }

 private:
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> queue(Executor, std::size_t);
  asio::awaitable<void> wait_for_item(bool or_closed) {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) co_return;
        if (or_closed && state_->senders == 0) co_return;
      }
      co_await state_->item_wake.notified();
    }
  }
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue holding at most `capacity` items (0: unbounded); the receiver waits on `ex`'s runtime.
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> queue(Executor ex, std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(std::move(ex), capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace hollimar::async
