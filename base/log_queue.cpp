#include "base/log_queue.hpp"

#include <chrono>
#include <utility>

namespace hollimar::log {

namespace {

// How long the thread stays awake after a write before it waits to be woken.
constexpr std::chrono::microseconds LINGER{500};

}  // namespace

LineQueue::LineQueue(Sink sink, std::size_t limit)
    : sink_(std::move(sink)), limit_(limit), thread_([this] { run(); }) {}

LineQueue::~LineQueue() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  work_.notify_one();
  thread_.join();
}

void LineQueue::write(std::string_view line) {
  std::unique_lock lock(mutex_);
  // An empty queue takes any line, however long.
  progress_.wait(lock, [&] { return queued_.empty() || queued_.size() + line.size() <= limit_; });
  queued_.append(line);
  queued_total_ += line.size();
  // Only a sleeping thread needs the wake-up; one that is writing comes back for more anyway.
  if (idle_) {
    idle_ = false;
    work_.notify_one();
  }
}

void LineQueue::flush() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_total_;
  progress_.wait(lock, [&] { return written_total_ >= target; });
}

void LineQueue::run() {
  std::string batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queued_.empty()) {
      if (ending_) return;
      idle_ = true;
      work_.wait(lock, [&] { return !queued_.empty() || ending_; });
      idle_ = false;
      continue;
    }
    batch.clear();
    batch.swap(queued_);
    const std::uint64_t upto = queued_total_;
    lock.unlock();
    // Room again for writers that waited on the limit.
    progress_.notify_all();
    sink_(batch);
    lock.lock();
    written_total_ = upto;
    progress_.notify_all();
    if (queued_.empty() && !ending_) {
      // Lines that come while the thread lingers find it awake and wake nobody: under a
      // steady stream of records the loggers make no wake-up calls, and the thread writes a
      // batch a pause rather than a line a record.
      lock.unlock();
      std::this_thread::sleep_for(LINGER);
      lock.lock();
    }
  }
}

}  // namespace hollimar::log
