#include "base/log_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hollimar::log {
namespace {

using namespace std::chrono_literals;

// A sink that records every batch and, while held, blocks the queue's thread in its call, as
// a console nobody reads or a stalled disk would.
class HeldSink {
 public:
  LineQueue::Sink sink() {
    return [this](std::string_view lines) {
      std::unique_lock lock(mutex_);
      ++calls_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      text_.append(lines);
      batches_.emplace_back(lines);
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits (up to a bound far above any scheduling delay) until the sink has been entered.
  bool entered(int calls) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return calls_ >= calls; });
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::vector<std::string> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = true;
  int calls_ = 0;
  std::string text_;
  std::vector<std::string> batches_;
};

// Runs `step` on a thread of its own and says whether it finished within a bound far above
// any scheduling delay; the thread is joined either way.
template <typename Step>
bool finishes(Step step) {
  std::atomic<bool> done{false};
  std::jthread t([&] {
    step();
    done = true;
    done.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  return done;
}

TEST(LineQueueTest, WritersNeverWaitOnAStalledDestination) {
  HeldSink held;
  LineQueue queue(held.sink());
  queue.write("first\n");
  ASSERT_TRUE(held.entered(1));
  // The destination is stalled inside its write; four threads log 1000 records meanwhile.
  const bool returned = finishes([&] {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&queue, t] {
        for (int i = 0; i < 250; ++i)
          queue.write(std::to_string(t) + ":" + std::to_string(i) + "\n");
      });
    }
  });
  EXPECT_TRUE(returned) << "a record's writer waited on the destination";
  held.release();
  queue.flush();

  // Every record arrived once, whole, and each thread's records in the order it wrote them.
  const std::string text = held.text();
  std::vector<int> next(4, 0);
  std::size_t pos = text.find('\n') + 1;
  ASSERT_EQ(text.substr(0, pos), "first\n");
  int lines = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(pos, end - pos);
    const int t = line[0] - '0';
    ASSERT_EQ(line, std::to_string(t) + ":" + std::to_string(next[t])) << "after " << lines;
    ++next[t];
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 1000);
  // The records that queued up while the destination stalled went out together.
  EXPECT_EQ(held.batches().size(), 2u);
}

TEST(LineQueueTest, PastTheLimitAWriterWaitsAndNothingIsLost) {
  HeldSink held;
  LineQueue queue(held.sink(), 8);
  queue.write("a\n");
  ASSERT_TRUE(held.entered(1));
  queue.write("bbbb\n");  // 5 bytes waiting, within the limit
  // 5 + 4 > 8: this one waits for the sink, which is held.
  std::atomic<bool> written{false};
  std::jthread late([&] {
    queue.write("ccc\n");
    written = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(written);
  held.release();
  late.join();
  EXPECT_TRUE(written);
  queue.flush();
  EXPECT_EQ(held.text(), "a\nbbbb\nccc\n");
  // A line longer than the limit still goes through on its own.
  queue.write(std::string(20, 'x') + "\n");
  queue.flush();
  EXPECT_EQ(held.text(), "a\nbbbb\nccc\n" + std::string(20, 'x') + "\n");
}

// A remote party's line never waits: past the limit it is left out at once, and the count of
// the records left out follows the batch that was waiting, while the stable's own lines still wait
// and arrive whole.
TEST(LineQueueTest, PastTheLimitAnOfferedLineIsLeftOutAtOnceAndCounted) {
  HeldSink held;
  LineQueue queue(held.sink(), 8);
  queue.write("a\n");
  ASSERT_TRUE(held.entered(1));
  EXPECT_TRUE(queue.offer("bbbb\n"));  // 5 bytes waiting, within the limit
  bool offered = true;
  ASSERT_TRUE(finishes([&] {
    for (int i = 0; i < 1000; ++i) offered = queue.offer("ccc\n") && offered;
    // A count line refused comes back with its next count: it is not one more record lost.
    for (int i = 0; i < 5; ++i) offered = queue.offer("count\n", false) && offered;
  }));
  EXPECT_FALSE(offered);
  held.release();
  queue.flush();
  ASSERT_TRUE(held.entered(3));
  const std::string text = held.text();
  EXPECT_THAT(text, ::testing::StartsWith("a\nbbbb\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "hollimar::log: the log writer fell behind: 1,000 records of remote "
                        "parties left out\n"));
  EXPECT_EQ(text.find("ccc"), std::string::npos);
  EXPECT_EQ(text.find("count"), std::string::npos);
  // Told once; with room again an offered line goes in.
  EXPECT_TRUE(queue.offer("d\n"));
  queue.flush();
  EXPECT_THAT(held.text(), ::testing::EndsWith("left out\nd\n"));
}

TEST(LineQueueTest, FlushWaitsForEarlierLinesAndTheEndWritesTheRest) {
  std::mutex mutex;
  std::string seen;
  auto sink = [&](std::string_view lines) {
    std::this_thread::sleep_for(2ms);  // a slow destination
    std::lock_guard lock(mutex);
    seen.append(lines);
  };
  {
    LineQueue queue(sink);
    for (int i = 0; i < 50; ++i) queue.write("line " + std::to_string(i) + "\n");
    queue.flush();
    {
      std::lock_guard lock(mutex);
      EXPECT_THAT(seen, ::testing::EndsWith("line 49\n"));
    }
    queue.write("last\n");
  }
  EXPECT_THAT(seen, ::testing::EndsWith("line 49\nlast\n"));
}

}  // namespace
}  // namespace hollimar::log
