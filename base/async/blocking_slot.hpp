// A value that a thread outside the runtime (a blocking-pool thread) waits for with a time
// limit, and that another thread, often a system library's own callback, fills: the one place
// where a blocking job parks on a thread of something else. Reusable: the waiter takes each
// value and waits for the next one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace hollimar::async {

template <typename T>
class BlockingSlot {
 public:
  BlockingSlot() = default;
  BlockingSlot(const BlockingSlot&) = delete;
  BlockingSlot& operator=(const BlockingSlot&) = delete;

  // Puts `value` in the slot, replacing one not taken yet, and wakes the waiter.
  void fill(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    filled_.notify_all();
  }

  // Takes the value when there is one, without waiting.
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::nullopt);
  }

  // Waits at most `limit` for a value and takes it; none when the limit passed first.
  std::optional<T> take_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    filled_.wait_for(lock, limit, [&] { return value_.has_value(); });
    return std::exchange(value_, std::nullopt);
  }

  // Drops a value not taken yet: the next wait is for a value filled from now on.
  void clear() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable filled_;
  std::optional<T> value_;
};

}  // namespace hollimar::async
