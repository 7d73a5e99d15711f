// A task on the runtime that its owner can wait for with a time limit and abort: for tasks
// that are asked to stop by a signal of their own and must not hold their owner up for ever.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "base/async/watch.hpp"

namespace hollimar::async {

class Task {
 public:
  // Starts `body` on a strand of its own on `ex`.
  Task(Executor ex, asio::awaitable<void> body)
      : state_(std::make_shared<State>(asio::make_strand(ex))), done_([&] {
          auto [tx, rx] = watch<bool>(ex, false);
          // The sender goes with the completion handler: a task dropped unrun (its runtime
          // shut down) also counts as ended.
          asio::co_spawn(state_->strand, std::move(body),
                         asio::bind_cancellation_slot(
                             state_->signal.slot(),
                             // The signal lives as long as the task, also past its owner.
                             [keep = state_, tx = std::make_shared<WatchSender<bool>>(std::move(
                                                 tx))](std::exception_ptr) { tx->send(true); }));
          return std::move(rx);
        }()) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) = delete;

  // Whether the task has ended: finished, failed or aborted.
  bool ended() const { return done_.borrow() || done_.sender_gone(); }

  // Waits until the task has ended.
  asio::awaitable<void> wait() {
    while (!ended()) co_await done_.wait_changed_or_closed();
  }

  // Waits at most `limit` for the task to end; whether it has.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    if (!ended()) co_await (wait() || timer.async_wait(asio::use_awaitable));
    co_return ended();
  }

  // Cancels the wait the task is in (or its next one); the task then unwinds.
  void abort() {
    asio::post(state_->strand,
               [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
  }

 private:
  struct State {
    explicit State(asio::strand<Executor> s) : strand(std::move(s)) {}
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
  };
  std::shared_ptr<State> state_;
  WatchReceiver<bool> done_;
};

}  // namespace hollimar::async
