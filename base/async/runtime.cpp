#include "base/async/runtime.hpp"

#include <algorithm>

namespace hollimar::async {

Runtime::Dedicated::Dedicated()
    : context(1), guard(boost::asio::make_work_guard(context)), thread([this] { context.run(); }) {}

Runtime::Runtime(unsigned workers)
    : context_(static_cast<int>(std::max(workers, 2u) - 1)),
      guard_(boost::asio::make_work_guard(context_)),
      // Blocking work waits more than it computes: its pool keeps the machine's size.
      blocking_(std::max<std::size_t>(4, std::thread::hardware_concurrency())) {
  const unsigned shared = std::max(workers, 2u) - 1;
  workers_.reserve(shared);
  for (unsigned i = 0; i < shared; ++i) workers_.emplace_back([this] { context_.run(); });
  if (workers >= 2) dedicated_ = std::make_unique<Dedicated>();
}

Runtime::~Runtime() {
  // Pending tasks are dropped; work already running on the blocking pool is waited for.
  guard_.reset();
  context_.stop();
  if (dedicated_) {
    dedicated_->guard.reset();
    dedicated_->context.stop();
    dedicated_->thread.join();
  }
  workers_.clear();
  blocking_.join();
  // A task parked on one context may hold objects of the other (the engine's park waits on the
  // host's queue here while holding its tick timers there): both contexts drop what waits on
  // them before either is destroyed, so every such object still finds its service.
  context_.shut_down();
  if (dedicated_) dedicated_->context.shut_down();
}

std::optional<boost::asio::any_io_executor> Runtime::dedicated() {
  if (!dedicated_) return std::nullopt;
  return dedicated_->context.get_executor();
}

}  // namespace hollimar::async
