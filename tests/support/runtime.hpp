// The program's runtime as tests run it: a few workers (three unless a test asks for another
// count), so tasks meet other threads as they do in the program, and a time limit on every
// block_on, so a hang fails its test instead of stalling the suite.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

namespace hollimar::testsupport {

// How long a test waits for a step of its own before it gives up; only reached when something
// is broken.
inline constexpr std::chrono::seconds DEADLINE{20};

class TestRuntime : public async::Runtime {
 public:
  explicit TestRuntime(unsigned workers = 3) : async::Runtime(workers) {}

  // Runs `task` on the runtime and waits for it (rethrowing its failure); throws when it has
  // not ended within DEADLINE.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    return async::block_on(*this, std::move(task), DEADLINE);
  }
  // The same with a limit of the test's own, for a step that is slow by nature under load.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
    return async::block_on(*this, std::move(task), limit);
  }

  // The kit's tasks on the shared context that have not ended (those the runtime's end would
  // name).
  std::size_t tasks_running() {
    return boost::asio::use_service<async::detail::TaskCount>(context()).running();
  }
};

// Destroys `runtime` on a thread of its own; false when that has not finished within DEADLINE
// (a hang, whose thread is left behind so that the test fails instead of stalling).
inline bool ends_in_time(std::unique_ptr<async::Runtime> runtime) {
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  std::thread([runtime = std::move(runtime), ended]() mutable {
    runtime.reset();
    ended->set_value();
  }).detach();
  return done.wait_for(DEADLINE) == std::future_status::ready;
}

// Runs the coroutine `body(executor)` alone on a fresh io_context of the calling thread until it
// ends, rethrowing its failure; throws when it has not ended within DEADLINE.
template <typename F>
void run_alone(F body) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    done = true;
    failure = e;
    io.stop();
  });
  boost::asio::steady_timer watchdog(io, DEADLINE);
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  io.run();
  if (!done) throw std::runtime_error("the coroutine did not finish within the test's deadline");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hollimar::testsupport
