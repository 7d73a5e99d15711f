#include "base/async/runtime.hpp"

#include <algorithm>

#include "base/async/notify.hpp"
#include "base/async/task.hpp"
#include "base/log.hpp"

namespace hollimar::async {

Runtime::Dedicated::Dedicated() : context(1), guard(boost::asio::make_work_guard(context)) {}

Runtime::Runtime(unsigned workers, std::chrono::milliseconds end_limit)
    : end_limit_(end_limit),
      context_(static_cast<int>(std::max(workers, 2u) - 1)),
      guard_(boost::asio::make_work_guard(context_)),
      // Blocking work waits more than it computes: its pool keeps the machine's size.
      blocking_(std::max<std::size_t>(4, std::thread::hardware_concurrency())) {
  const unsigned shared = std::max(workers, 2u) - 1;
  workers_.reserve(shared);
  for (unsigned i = 0; i < shared; ++i)
    workers_.push_back(start_worker(context_, &Running::shared));
  if (workers >= 2) {
    dedicated_ = std::make_unique<Dedicated>();
    dedicated_->thread = start_worker(dedicated_->context, &Running::dedicated);
  }
}

std::jthread Runtime::start_worker(Context& context, std::size_t Running::*count) {
  {
    std::lock_guard lock(running_.mutex);
    ++(running_.*count);
  }
  return std::jthread([this, &context, count] {
    context.run();
    {
      std::lock_guard lock(running_.mutex);
      --(running_.*count);
    }
    running_.changed.notify_all();
  });
}

Runtime::~Runtime() {
  // Without its guard a context runs until its tasks have ended, so a dropped task unwinds on
  // its own thread (its sockets and timers closed, its waits completed) instead of being
  // destroyed mid-wait by a shutdown, which on Windows waits for ever for a task parked on the
  // other context. The shared context goes first: its tasks may wait on the dedicated one (a
  // launcher call run there), which keeps serving them meanwhile; the engine there waits on
  // nothing of the shared context but the kit's primitives.
  const auto deadline = std::chrono::steady_clock::now() + end_limit_;
  guard_.reset();
  bool ended = wait_until_idle(&Running::shared, deadline);
  if (dedicated_) {
    dedicated_->guard.reset();
    ended = wait_until_idle(&Running::dedicated, deadline) && ended;
  }
  if (!ended) report_left();
  context_.stop();
  if (dedicated_) {
    dedicated_->context.stop();
    dedicated_->thread.join();
  }
  workers_.clear();
  // Work already running on the blocking pool is waited for.
  blocking_.join();
  // What is left is dropped unrun. A task parked on one context may hold objects of the other
  // (the engine's park waits on the host's queue there while holding its tick timers here): both
  // contexts drop what waits on them before either is destroyed, so every such object still
  // finds its service. On Windows a context's shutdown also waits for every task of its own,
  // wherever it is parked: the waits on the kit's primitives are dropped on both contexts first,
  // then the dedicated context goes, whose timers and socket a leftover task of the shared one
  // may still wait on (the reverse does not happen: see above).
  boost::asio::use_service<detail::WaitService>(context_).abandon_waiters();
  if (dedicated_) {
    boost::asio::use_service<detail::WaitService>(dedicated_->context).abandon_waiters();
    dedicated_->context.shut_down();
  }
  context_.shut_down();
}

bool Runtime::wait_until_idle(std::size_t Running::*count,
                              std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(running_.mutex);
  return running_.changed.wait_until(lock, deadline, [&] { return running_.*count == 0; });
}

void Runtime::report_left() {
  std::size_t tasks = boost::asio::use_service<detail::TaskCount>(context_).running();
  if (dedicated_)
    tasks += boost::asio::use_service<detail::TaskCount>(dedicated_->context).running();
  static const log::Target target("hollimar");
  target.warn("the runtime ended with work still running, which is dropped",
              {{"waited_ms", static_cast<long long>(end_limit_.count())}, {"tasks", tasks}});
}

std::optional<boost::asio::any_io_executor> Runtime::dedicated() {
  if (!dedicated_) return std::nullopt;
  return dedicated_->context.get_executor();
}

}  // namespace hollimar::async
