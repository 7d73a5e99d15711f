// The tasks of one owner: it starts them, cancels them all, waits for them with or without a
// time limit, and hears of their failures (the first one when it joins, or each one as it
// happens through a handler of its own), so that no task runs unowned and no failure goes
// unheard. Each task is a `Task`; dropping the group aborts the tasks that have not ended, as
// dropping a Task does.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/notify.hpp"
#include "base/async/task.hpp"

namespace hollimar::async {

class TaskGroup {
 public:
  // Told of each failure as its task ends, on that task's executor; it must not throw.
  using FailureHandler = std::function<void(std::exception_ptr)>;

  // The first failure is kept for `join` to rethrow.
  TaskGroup() : core_(std::make_shared<Core>()) {}
  // Every failure goes to `on_failure` instead, as it happens: for an owner that lives long
  // and keeps its tasks apart (a server and its connections).
  explicit TaskGroup(FailureHandler on_failure) : TaskGroup() {
    core_->on_failure = std::move(on_failure);
  }
  TaskGroup(TaskGroup&&) noexcept = default;
  TaskGroup& operator=(TaskGroup&&) = delete;
  ~TaskGroup() {
    if (core_) cancel();
  }

  // Starts `body` on a strand of its own on `ex`.
  void spawn(const Executor& ex, asio::awaitable<void> body) {
    spawn_on_serial(Executor(asio::make_strand(ex)), std::move(body));
  }

  // Starts `body` on `serial` as it is: an executor that already runs one handler at a time.
  void spawn_on_serial(Executor serial, asio::awaitable<void> body) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(core_->mutex);
      // A cancelled group takes no more work: the body goes unrun.
      if (core_->cancelled) return;
      id = core_->next_id++;
      core_->tasks.emplace(id, std::nullopt);
    }
    Task task(std::move(serial), std::move(body), Task::Serial{},
              [core = core_, id](std::exception_ptr failure, bool aborted) {
                core->ended(id, std::move(failure), aborted);
              });
    std::lock_guard lock(core_->mutex);
    // A task that has ended already was forgotten; `task` then goes here.
    const auto it = core_->tasks.find(id);
    if (it == core_->tasks.end()) return;
    it->second.emplace(std::move(task));
    if (core_->cancelled) it->second->abort();
  }

  // Aborts every task that has not ended: each is cancelled in the wait it is in (or its next
  // one) and unwinds. A task ended so is no failure. The group takes no more tasks after it.
  void cancel() {
    std::lock_guard lock(core_->mutex);
    core_->cancelled = true;
    for (auto& [id, task] : core_->tasks) {
      if (task) task->abort();
    }
  }

  // The tasks that have not ended.
  std::size_t running() const { return core_->running(); }

  // Waits until every task has ended, then rethrows the first failure not yet reported (none
  // with a failure handler).
  asio::awaitable<void> join() {
    co_await wait_ended();
    std::exception_ptr failure;
    {
      std::lock_guard lock(core_->mutex);
      failure = std::exchange(core_->first_failure, nullptr);
    }
    if (failure) std::rethrow_exception(failure);
  }

  // Waits at most `limit` for every task to end; whether they have. Takes no failure.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    if (running() != 0) co_await (wait_ended() || timer.async_wait(asio::use_awaitable));
    co_return running() == 0;
  }

  // Waits at most `limit` for every task to end, then cancels those left and waits for them to
  // unwind; rethrows as `join` does. Whether every task had ended within the limit.
  asio::awaitable<bool> join_for(std::chrono::steady_clock::duration limit) {
    const bool in_time = co_await wait_for(limit);
    if (!in_time) cancel();
    co_await join();
    co_return in_time;
  }

  // Waits until every task has ended, taking nothing: a readiness wait, safe to race (`||`)
  // against a time limit of the owner's own clock.
  asio::awaitable<void> wait_ended() {
    // The core, not the handle: a wait dropped unrun at the runtime's end may outlive both.
    const std::shared_ptr<Core> core = core_;
    Notify wake{co_await asio::this_coro::executor};
    const Joiner joiner(core, wake);
    while (core->running() != 0) co_await wake.notified();
  }

 private:
  struct Core {
    // Counts a task's end: its failure, unless it is the abort's own cancellation.
    void ended(std::uint64_t id, std::exception_ptr failure, bool aborted) {
      if (failure && aborted && detail::is_cancellation(failure)) failure = nullptr;
      if (failure && on_failure) {
        try {
          on_failure(failure);
        } catch (...) {
          // A handler that fails has told what it could.
        }
        failure = nullptr;
      }
      std::optional<Task> gone;
      std::lock_guard lock(mutex);
      if (failure && !first_failure) first_failure = std::move(failure);
      const auto it = tasks.find(id);
      if (it != tasks.end()) {
        if (it->second) gone.emplace(std::move(*it->second));
        tasks.erase(it);
      }
      if (tasks.empty()) {
        for (Notify* joiner : joiners) joiner->notify_one();
      }
      // `gone` has ended, so dropping it aborts nothing.
    }

    std::size_t running() const {
      std::lock_guard lock(mutex);
      return tasks.size();
    }

    mutable std::mutex mutex;
    std::uint64_t next_id = 0;
    // The tasks that have not ended; a task's handle is filled in just after its start.
    std::map<std::uint64_t, std::optional<Task>> tasks;
    bool cancelled = false;
    std::exception_ptr first_failure;
    FailureHandler on_failure;  // set before any task starts
    std::vector<Notify*> joiners;
  };

  // A joining task's wake-up, known to the group while it waits.
  class Joiner {
   public:
    Joiner(std::shared_ptr<Core> core, Notify& wake) : core_(std::move(core)), wake_(wake) {
      std::lock_guard lock(core_->mutex);
      core_->joiners.push_back(&wake_);
    }
    ~Joiner() {
      std::lock_guard lock(core_->mutex);
      std::erase(core_->joiners, &wake_);
    }
    Joiner(const Joiner&) = delete;
    Joiner& operator=(const Joiner&) = delete;

   private:
    std::shared_ptr<Core> core_;
    Notify& wake_;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace hollimar::async
