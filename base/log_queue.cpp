#include "base/log_queue.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/log.hpp"
#include "base/log_limit.hpp"

namespace hollimar::log {

namespace {

// How long the thread stays awake after a write before it waits to be woken.
constexpr std::chrono::microseconds LINGER{500};

std::string left_out_line(std::uint64_t count) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return format_line(
      micros, Level::warn, "hollimar::log",
      fmt::format("the log writer fell behind: {} records of remote parties left out",
                  grouped(count)));
}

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

bool LineQueue::offer(std::string_view line, bool record) {
  std::lock_guard lock(mutex_);
  if (!queued_.empty() && queued_.size() + line.size() > limit_) {
    if (record) ++left_out_;
    return false;
  }
  queued_.append(line);
  queued_total_ += line.size();
  if (idle_) {
    idle_ = false;
    work_.notify_one();
  }
  return true;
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
    // Told after the batch that was waiting when they were left out.
    const std::uint64_t left_out = std::exchange(left_out_, 0);
    lock.unlock();
    // Room again for writers that waited on the limit.
    progress_.notify_all();
    sink_(batch);
    if (left_out != 0) {
      try {
        sink_(left_out_line(left_out));
      } catch (...) {
        // No memory for the count: it is lost as the lines were.
      }
    }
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
