#include "base/async/runtime.hpp"

#include <algorithm>

namespace hollimar::async {

Runtime::Runtime(unsigned workers)
    : context_(static_cast<int>(std::max(workers, 1u))),
      guard_(boost::asio::make_work_guard(context_)),
      // Blocking work waits more than it computes: its pool keeps the machine's size.
      blocking_(std::max<std::size_t>(4, std::thread::hardware_concurrency())) {
  const unsigned n = std::max(workers, 1u);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  // Pending tasks are dropped; work already running on the blocking pool is waited for.
  guard_.reset();
  context_.stop();
  workers_.clear();
  blocking_.join();
}

}  // namespace hollimar::async
