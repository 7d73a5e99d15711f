#include "cli/runtime.hpp"

#include <algorithm>

#include "platform/platform.hpp"

namespace hollimar::cli {

Runtime::Runtime()
    : context_(static_cast<int>(platform::usable_cpu_count())),
      guard_(boost::asio::make_work_guard(context_)),
      // Blocking work waits more than it computes: its pool keeps the machine's size.
      blocking_(std::max<std::size_t>(4, std::thread::hardware_concurrency())) {
  const unsigned n = platform::usable_cpu_count();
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

}  // namespace hollimar::cli
