#include "cli/runtime.hpp"

namespace hollimar::cli {

Runtime::Runtime()
    : context_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))),
      guard_(boost::asio::make_work_guard(context_)),
      blocking_(std::max<std::size_t>(4, std::thread::hardware_concurrency())) {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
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
