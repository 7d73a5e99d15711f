// Log lines handed to a thread of their own, which writes them in batches: whoever logs (the
// engine's thread above all) takes a short lock and copies the line, and never waits on the
// console, the log file or another thread's write.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace hollimar::log {

class LineQueue {
 public:
  // Receives the lines queued since its last call, whole and in order, on the queue's thread.
  using Sink = std::function<void(std::string_view lines)>;

  // With more than `limit` bytes waiting, `write` waits until the sink has taken them, so a
  // destination slower than the records costs time, never records or unbounded memory.
  explicit LineQueue(Sink sink, std::size_t limit = 4 * 1024 * 1024);
  // Hands what is still queued to the sink, then ends the thread.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  void write(std::string_view line);
  // The line of a remote party's record (base/log_budget.hpp), or a count line: with more than
  // `limit` bytes waiting it is left out at once instead of waiting, so no flood makes its
  // sender, the engine above all, wait on the log for everyone else. The records left out
  // (`record`; a count line comes back with the next count) are counted in a line of their
  // own, written after the next batch. False when left out.
  bool offer(std::string_view line, bool record = true);
  // Returns once every line queued before the call has been through the sink, so text written
  // to the console after it comes after those lines.
  void flush();

 private:
  void run();

  Sink sink_;
  std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable work_;      // the thread waits here for lines or the end
  std::condition_variable progress_;  // writers and flushes wait here for the sink
  std::string queued_;
  std::uint64_t queued_total_ = 0;   // bytes ever queued
  std::uint64_t written_total_ = 0;  // bytes the sink has finished with
  std::uint64_t left_out_ = 0;       // lines `offer` left out, not yet told
  bool idle_ = false;                // the thread waits on `work_`
  bool ending_ = false;
  std::thread thread_;  // last: it starts once everything above exists
};

}  // namespace hollimar::log
