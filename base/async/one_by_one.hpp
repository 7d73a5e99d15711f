// Work run on an executor one item at a time, each item queued behind whatever was queued on
// that executor meanwhile: requests served on a busy task's own thread take turns with it
// instead of running as one batch between two of its steps.
#pragma once

#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async/notify.hpp"

namespace hollimar::async {

class OneByOne : public std::enable_shared_from_this<OneByOne> {
 public:
  explicit OneByOne(Executor ex) : ex_(std::move(ex)) {}

  // Queues `work`; it runs on the executor after the items queued before it, each item posted
  // only when the one before it has run. Work left queued when the executor's context shuts
  // down is dropped unrun.
  void post(std::move_only_function<void()> work) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(work));
    if (!scheduled_) schedule();
  }

 private:
  // Called with the lock held.
  void schedule() {
    scheduled_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->run_one(); });
  }

  void run_one() {
    std::move_only_function<void()> work;
    {
      std::lock_guard lock(mutex_);
      work = std::move(items_.front());
      items_.pop_front();
    }
    work();
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      scheduled_ = false;
    } else {
      schedule();
    }
  }

  Executor ex_;
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> items_;
  bool scheduled_ = false;
};

}  // namespace hollimar::async
