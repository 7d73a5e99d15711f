// A multi-producer, multi-consumer broadcast channel with a fixed number of slots: every
// receiver gets every value sent after it subscribed, unless it falls more than the capacity
// behind; then it loses the oldest values and learns how many it lost.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async/notify.hpp"

namespace hollimar::async {

// Why a receive gave no value.
struct RecvError {
  enum class Kind {
    empty,   // nothing new yet (only from try_recv)
    lagged,  // `missed` values were overwritten before this receiver read them
    closed,  // every sender is gone and every value was read
  };
  Kind kind;
  std::uint64_t missed = 0;

  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {

template <typename T>
struct BroadcastState {
  BroadcastState(Executor e, std::size_t cap) : ex(std::move(e)), capacity(cap) {}
  Executor ex;
  std::size_t capacity;
  std::mutex mutex;
  std::deque<T> values;        // the newest `capacity` values at most
  std::uint64_t next_seq = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::vector<Notify*> receivers;

  std::uint64_t oldest_seq() const { return next_seq - values.size(); }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

// A sending end; copies share the channel, which closes when the last one is gone.
template <typename T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      for (Notify* r : state_->receivers) r->notify_one();
    }
  }

  // Sends to every current receiver; returns how many there are. With none the value is
  // dropped (a later subscriber never sees it).
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->receivers.empty()) return 0;
    state_->values.push_back(std::move(value));
    if (state_->values.size() > state_->capacity) state_->values.pop_front();
    ++state_->next_seq;
    for (Notify* r : state_->receivers) r->notify_one();
    return state_->receivers.size();
  }

  // A receiver that gets the values sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers.size();
  }

 private:
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(Executor, std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    auto& r = state_->receivers;
    r.erase(std::remove(r.begin(), r.end(), wake_.get()), r.end());
  }

  // The next value without waiting; `empty` when there is none yet.
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // The next value; or `lagged` once after values were lost (the following call continues
  // with the oldest value still held); or `closed` when all senders are gone and nothing is
  // left to read.
  asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        auto got = take_locked();
        if (got || got.error().kind != RecvError::Kind::empty) co_return got;
      }
      co_await wake_->notified();
    }
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), wake_(std::make_unique<Notify>(state_->ex)) {
    std::lock_guard lock(state_->mutex);
    next_ = state_->next_seq;
    state_->receivers.push_back(wake_.get());
  }

  std::expected<T, RecvError> take_locked() {
    auto& s = *state_;
    if (next_ < s.oldest_seq()) {
      const std::uint64_t missed = s.oldest_seq() - next_;
      next_ = s.oldest_seq();
      return std::unexpected(RecvError{RecvError::Kind::lagged, missed});
    }
    if (next_ < s.next_seq) {
      T value = s.values[static_cast<std::size_t>(next_ - s.oldest_seq())];
      ++next_;
      return value;
    }
    if (s.senders == 0) return std::unexpected(RecvError{RecvError::Kind::closed});
    return std::unexpected(RecvError{RecvError::Kind::empty});
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::unique_ptr<Notify> wake_;
  std::uint64_t next_ = 0;
};

// A broadcast channel of `capacity` slots (at least 1) with its first receiver.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(Executor ex, std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(std::move(ex),
                                                           std::max<std::size_t>(capacity, 1));
  BroadcastSender<T> tx(state);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace hollimar::async
