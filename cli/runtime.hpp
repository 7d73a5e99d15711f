// The async runtime of the process: one io_context run by one thread per CPU the process may
// use (its affinity mask, not the machine's count), and a pool for blocking work. The
// command-line body runs on the main thread and waits on it.
//
// More workers than usable CPUs only hand the reactor back and forth: while one runs the
// engine another waits in epoll and wakes on every datagram, costing a context switch and a
// futex call per packet. Pinned to one CPU, the process runs one worker and the engine's
// datagram path never leaves its thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace hollimar::cli {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  boost::asio::thread_pool& blocking() { return blocking_; }
  std::size_t worker_count() const { return workers_.size(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool blocking_;
  std::vector<std::jthread> workers_;
};

}  // namespace hollimar::cli
