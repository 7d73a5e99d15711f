// The async runtime of the process: one io_context run by a given number of worker threads,
// and a pool for blocking work. The caller picks the count: the program one thread per CPU
// it may use (its affinity mask, not the machine's count), the tests a few.
//
// More workers than usable CPUs only hand the reactor back and forth: while one runs the
// engine another waits in epoll and wakes on every datagram, costing a context switch and a
// futex call per packet. Pinned to one CPU, the process runs one worker and the engine's
// datagram path never leaves its thread. From two workers on, one of them runs a context of
// its own (`dedicated()`) for the engine, so its socket, its timers and its turns stay on one
// thread and never queue behind the tasks of the others.
//
// Its end is bounded: the contexts run on until every task has ended (a task whose handle was
// dropped was aborted and unwinds at its next wait), at most a time limit; then what is left is
// logged and dropped unrun.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace hollimar::async {

class Runtime {
 public:
  // How long the end waits for the tasks still running: a dropped task ends at once, a stable
  // asked to stop within a second or two.
  static constexpr std::chrono::milliseconds END_LIMIT{3000};

  // Starts `workers` threads (at least one): with one, it runs the io_context; with more, one
  // runs the dedicated context and the rest the io_context. `end_limit` bounds the end's wait.
  explicit Runtime(unsigned workers) : Runtime(workers, END_LIMIT) {}
  Runtime(unsigned workers, std::chrono::milliseconds end_limit);
  // Waits up to the end limit for every task to end, then stops the contexts, drops what is
  // left (logging it) and waits for the work running on the blocking pool.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  // Every worker, the dedicated one included.
  std::size_t worker_count() const { return workers_.size() + (dedicated_ ? 1 : 0); }

  // The executor of the context that one worker runs alone; none with a single worker.
  std::optional<boost::asio::any_io_executor> dedicated();

  // Keeps `held` until the runtime has stopped and dropped every task: for what must outlast
  // whatever a task may still do (the data folder's stable lock).
  void keep_until_stopped(std::shared_ptr<void> held) { kept_.push_back(std::move(held)); }

 private:
  // An io_context whose services the runtime can shut down before it destroys any context.
  class Context : public boost::asio::io_context {
   public:
    using io_context::io_context;
    void shut_down() { shutdown(); }
  };
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  struct Dedicated {
    Dedicated();
    Context context;
    Guard guard;
    std::jthread thread;
  };
  // The worker threads still running each context: one runs until its context has no work
  // left (once the guard is gone) or is stopped.
  struct Running {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t shared = 0;
    std::size_t dedicated = 0;
  };

  std::jthread start_worker(Context& context, std::size_t Running::*count);
  // Waits until every worker counted in `count` has run out of work; false when `deadline`
  // came first.
  bool wait_until_idle(std::size_t Running::*count, std::chrono::steady_clock::time_point deadline);
  void report_left();

  // The first member, so that it goes last.
  std::vector<std::shared_ptr<void>> kept_;
  std::chrono::milliseconds end_limit_;
  Running running_;
  Context context_;
  Guard guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::jthread> workers_;
  std::unique_ptr<Dedicated> dedicated_;
};

namespace detail {

// Spawns `step` on the runtime; its result arrives through the future. co_spawn hands a
// default-constructed value along with a failure, so a value that has no default travels in
// an optional.
template <typename T>
auto spawn_for_future(Runtime& runtime, boost::asio::awaitable<T> step) {
  if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
    return boost::asio::co_spawn(runtime.context(), std::move(step), boost::asio::use_future);
  } else {
    auto held = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    return boost::asio::co_spawn(runtime.context(), held(std::move(step)), boost::asio::use_future);
  }
}

template <typename T, typename Future>
T take(Future& future) {
  if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
    return future.get();
  } else {
    return std::move(*future.get());
  }
}

}  // namespace detail

// Runs `step` on the runtime from a thread outside it, which parks until the step ends. An
// exception leaving the step is rethrown here, its chain of causes intact.
template <typename T>
T block_on(Runtime& runtime, boost::asio::awaitable<T> step) {
  auto future = detail::spawn_for_future(runtime, std::move(step));
  return detail::take<T>(future);
}

// The same, giving up after `limit`: throws error::Error when the step has not ended by then
// (for tests, so that a hang fails the test instead of stalling the suite).
template <typename T>
T block_on(Runtime& runtime, boost::asio::awaitable<T> step,
           std::chrono::steady_clock::duration limit) {
  auto future = detail::spawn_for_future(runtime, std::move(step));
  if (future.wait_for(limit) != std::future_status::ready) {
    throw error::Error("the task did not finish in time");
  }
  return detail::take<T>(future);
}

}  // namespace hollimar::async
