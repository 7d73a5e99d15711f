// A task on the runtime that its owner joins, waits for with a time limit, or aborts: for
// tasks that are asked to stop by a signal of their own and must not hold their owner up for
// ever. A task that fails, or that its runtime drops unrun, counts as ended, and its join
// rethrows the failure; a task whose handle is dropped before it ended is aborted.
#pragma once

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async/watch.hpp"

namespace hollimar::async {

namespace detail {

// Whether a task's failure is the cancellation its abort emitted: an abort ends a task so, and
// that is no failure.
inline bool is_cancellation(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The tasks of one context that have not ended, which the runtime names when its end gives up
// waiting for them. Shared with the tasks' handlers, which may go after the context.
class TaskCount final : public asio::execution_context::service {
 public:
  using key_type = TaskCount;
  static inline asio::execution_context::id id;

  explicit TaskCount(asio::execution_context& ctx)
      : asio::execution_context::service(ctx),
        running_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  std::size_t running() const { return running_->load(); }

  // Counts one task of `ex`'s context for as long as the returned token lives.
  static std::shared_ptr<void> count(const Executor& ex) {
    auto running = asio::use_service<TaskCount>(asio::query(ex, asio::execution::context)).running_;
    ++*running;
    return std::shared_ptr<void>(nullptr, [running](void*) { --*running; });
  }

 private:
  void shutdown() override {}
  std::shared_ptr<std::atomic<std::size_t>> running_;
};

}  // namespace detail

class Task {
 public:
  // Starts `body` on a strand of its own on `ex`.
  Task(Executor ex, asio::awaitable<void> body)
      : Task(Executor(asio::make_strand(ex)), std::move(body), Serial{}) {}

  // Starts `body` on `serial` as it is: an executor that already runs one handler at a time
  // (a strand, or a runtime of one worker), where a strand of its own would only add a
  // hand-over to every step.
  static Task on_serial(Executor serial, asio::awaitable<void> body) {
    return Task(std::move(serial), std::move(body), Serial{});
  }

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) = delete;
  // Dropping the handle aborts a task that has not ended: nobody would join it any more, and a
  // body left running on its own would hold its runtime's end.
  ~Task() {
    if (state_ && !ended()) abort();
  }

  // Whether the task has ended: finished, failed or aborted.
  bool ended() const { return done_.borrow() || done_.sender_gone(); }

  // Waits until the task has ended, then rethrows its failure, once: none when it finished,
  // when its abort's own cancellation ended it, or when its runtime dropped it unrun.
  asio::awaitable<void> join() {
    co_await wait_ended();
    if (std::exception_ptr failure = state_->take_failure()) std::rethrow_exception(failure);
  }

  // Waits until the task has ended, taking nothing: a readiness wait, safe to race (`||`)
  // against other waits. A `join` after it hears the failure.
  asio::awaitable<void> wait_ended() {
    while (!ended()) co_await done_.wait_changed_or_closed();
  }

  // Waits at most `limit` for the task to end; whether it has. Takes no failure.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    if (!ended()) co_await (wait_ended() || timer.async_wait(asio::use_awaitable));
    co_return ended();
  }

  // Cancels the wait the task is in (or its next one); the task then unwinds.
  void abort() {
    state_->aborted = true;
    asio::post(state_->serial,
               [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
  }

 private:
  friend class TaskGroup;

  // Told once how the task ended: its failure (none when it finished, or when its runtime
  // dropped it unrun) and whether it had been aborted.
  using OnEnd = std::function<void(std::exception_ptr failure, bool aborted)>;

  struct Serial {};
  struct State {
    explicit State(Executor s) : serial(std::move(s)) {}

    // Set as the body ends, before the end is told.
    void set_failure(std::exception_ptr f) {
      std::lock_guard lock(mutex);
      failure = std::move(f);
    }
    std::exception_ptr failure_seen() const {
      std::lock_guard lock(mutex);
      return failure;
    }
    // The failure not yet reported, unless it is the abort's own cancellation.
    std::exception_ptr take_failure() {
      std::lock_guard lock(mutex);
      std::exception_ptr f = std::exchange(failure, nullptr);
      if (f && aborted.load() && detail::is_cancellation(f)) return nullptr;
      return f;
    }

    Executor serial;  // where the body runs, and where its cancellation is emitted
    asio::cancellation_signal signal;
    std::atomic<bool> aborted{false};  // set by whichever thread aborts
    mutable std::mutex mutex;
    std::exception_ptr failure;  // the body's, until a join takes it
  };

  // Rides with the completion handler and goes with it: after the handler ran, or unrun when
  // the runtime drops the task. Either way the task has ended before its end is reported.
  struct Ending {
    Ending(WatchSender<bool> d, std::shared_ptr<State> s, OnEnd r)
        : done(std::move(d)), state(std::move(s)), report(std::move(r)) {}
    Ending(const Ending&) = delete;
    Ending& operator=(const Ending&) = delete;
    ~Ending() {
      { auto closed = std::move(done); }
      if (report) report(state->failure_seen(), state->aborted.load());
    }
    WatchSender<bool> done;
    std::shared_ptr<State> state;
    OnEnd report;
  };

  Task(Executor serial, asio::awaitable<void> body, Serial, OnEnd on_end = {})
      : state_(std::make_shared<State>(std::move(serial))), done_([&] {
          auto [tx, rx] = watch<bool>(state_->serial, false);
          // The count and the ending go with the completion handler: a task dropped unrun (its
          // runtime shut down) also counts as ended.
          asio::co_spawn(
              state_->serial, std::move(body),
              asio::bind_cancellation_slot(
                  state_->signal.slot(),
                  // The signal lives as long as the task, also past its owner.
                  [keep = state_, running = detail::TaskCount::count(state_->serial),
                   end = std::make_shared<Ending>(std::move(tx), state_, std::move(on_end))](
                      std::exception_ptr failure) {
                    end->state->set_failure(std::move(failure));
                    end->done.send(true);
                  }));
          return std::move(rx);
        }()) {}

  std::shared_ptr<State> state_;
  WatchReceiver<bool> done_;
};

}  // namespace hollimar::async
