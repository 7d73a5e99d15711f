// The tasks an owner cannot go on without, each meant to run until the owner stops it (a
// stable's game server and HTTP server, a friend link's relay and local launcher endpoint).
// Each runs in a TaskGroup of its own, whose failure handler logs the failure as an error under
// the task's name and keeps the first one: the owner hears of it as it happens (`failed`, a
// signal it waits on beside its other waits) and again once it has stopped them (`failure`).
// Dropping it aborts the tasks that have not ended.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/async/stop.hpp"
#include "base/async/task_group.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace hollimar::async {

class VitalTasks {
 public:
  // Failures are logged to `log`, which outlives the tasks (one of the program's targets);
  // `ex` is where a wait for the first failure is woken from.
  VitalTasks(Executor ex, const log::Target& log)
      : log_(&log), failed_(std::make_shared<Failed>(std::move(ex))) {}
  VitalTasks(VitalTasks&&) noexcept = default;
  VitalTasks& operator=(VitalTasks&&) = delete;

  // Starts `body` on a strand of its own on `ex`. `name` says what it is to the user ("the
  // game server"): a failure is logged and kept as "`name` failed", caused by what it threw.
  void spawn(std::string name, const Executor& ex, asio::awaitable<void> body) {
    group(std::move(name)).spawn(ex, std::move(body));
  }

  // The same on `serial` as it is: an executor that already runs one handler at a time.
  void spawn_on_serial(std::string name, Executor serial, asio::awaitable<void> body) {
    group(std::move(name)).spawn_on_serial(std::move(serial), std::move(body));
  }

  // The tasks started.
  std::size_t size() const { return groups_.size(); }

  // Raised by the first failure; a readiness wait (`wait()`) that takes nothing, safe to race.
  StopToken failed() const { return failed_->signal.token(); }

  // The first failure, "`name` failed" caused by what the task threw; none while none failed.
  std::exception_ptr failure() const {
    std::lock_guard lock(failed_->mutex);
    return failed_->first;
  }

  // Waits for each task in the order they started.
  asio::awaitable<void> join() {
    for (TaskGroup& group : groups_) co_await group.join();
  }

  // Waits for each task in the order they started, at most `limit` each; one that has not
  // ended by then is aborted and waited for until it has unwound.
  asio::awaitable<void> join_each_for(std::chrono::steady_clock::duration limit) {
    for (TaskGroup& group : groups_) co_await group.join_for(limit);
  }

 private:
  struct Failed {
    explicit Failed(Executor ex) : signal(std::move(ex)) {}
    std::mutex mutex;
    std::exception_ptr first;
    StopSource signal;
  };

  TaskGroup& group(std::string name) {
    return groups_.emplace_back(
        [log = log_, failed = failed_, what = std::move(name) + " failed"](std::exception_ptr e) {
          log->failure(log::Level::error, what, e);
          std::exception_ptr named;
          try {
            std::rethrow_exception(e);
          } catch (...) {
            try {
              error::throw_context(what);
            } catch (...) {
              named = std::current_exception();
            }
          }
          {
            std::lock_guard lock(failed->mutex);
            if (!failed->first) failed->first = std::move(named);
          }
          failed->signal.request_stop();
        });
  }

  const log::Target* log_;
  std::shared_ptr<Failed> failed_;
  std::vector<TaskGroup> groups_;  // one task each, in the order started
};

}  // namespace hollimar::async
