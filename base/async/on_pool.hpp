// Work awaited from a task on another executor: `co_await async::on_pool(pool, f)` runs `f` on
// the blocking pool, `co_await async::run_on(ex, f)` on any executor (another context's), and
// either passes its value, or its failure, back to the awaiting task, which parks on its own
// executor meanwhile.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/one_by_one.hpp"
#include "base/async/oneshot.hpp"
#include "base/error.hpp"

namespace hollimar::async {

using BlockingExecutor = asio::thread_pool::executor_type;

namespace detail {

template <typename Ex, typename Work>
void post_work(Ex& ex, Work work) {
  asio::post(ex, std::move(work));
}

template <typename Work>
void post_work(std::shared_ptr<OneByOne>& queue, Work work) {
  queue->post(std::move(work));
}

}  // namespace detail

// Runs `f()` on `ex` (an executor, or a OneByOne queue); its value, or its exception rethrown here.
// Pass `f` as a named value (see the coroutine rule in README.md). Throws error::Error when `ex`'s
// context is shut down before `f` ran.
template <typename Ex, typename F>
asio::awaitable<std::invoke_result_t<F&>> run_on(Ex ex, F f) {
  using Result = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  using Outcome = std::variant<Value, std::exception_ptr>;
  auto [sender, receiver] = oneshot<Outcome>(co_await asio::this_coro::executor);
  detail::post_work(ex, [f = std::move(f), sender = std::move(sender)]() mutable {
    std::optional<Outcome> outcome;
    try {
      if constexpr (std::is_void_v<Result>) {
        f();
        outcome.emplace(std::in_place_index<0>);
      } else {
        outcome.emplace(std::in_place_index<0>, f());
      }
    } catch (...) {
      outcome.emplace(std::in_place_index<1>, std::current_exception());
    }
    sender.send(std::move(*outcome));
  });
  std::optional<Outcome> outcome = co_await receiver.recv();
  if (!outcome) throw error::Error("the executor shut down before the work ran");
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  if constexpr (std::is_void_v<Result>) {
    co_return;
  } else {
    co_return std::move(std::get<0>(*outcome));
  }
}

// Runs `f()` on `pool` (see run_on).
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(BlockingExecutor pool, F f) {
  return run_on(std::move(pool), std::move(f));
}

}  // namespace hollimar::async
