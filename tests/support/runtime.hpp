// The program's runtime as tests run it: a few workers (three unless a test asks for another
// count), so tasks meet other threads as they do in the program, and a time limit on every
// block_on, so a hang fails its test instead of stalling the suite.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <utility>

#include "base/async/runtime.hpp"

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
};

}  // namespace hollimar::testsupport
