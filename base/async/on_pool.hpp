// Blocking work awaited from a task: `co_await async::on_pool(pool, f)` runs `f` on the
// blocking pool and passes its value, or its failure, back to the awaiting task, which parks
// on its own executor meanwhile.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/async/oneshot.hpp"
#include "base/error.hpp"

namespace hollimar::async {

using BlockingExecutor = asio::thread_pool::executor_type;

// Runs `f()` on `pool`; its value, or its exception rethrown here. Pass `f` as a named value
// (see the coroutine rule in README.md). Throws error::Error when the pool is shut down before
// `f` ran.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(BlockingExecutor pool, F f) {
  using Result = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  using Outcome = std::variant<Value, std::exception_ptr>;
  auto [sender, receiver] = oneshot<Outcome>(co_await asio::this_coro::executor);
  asio::post(pool, [f = std::move(f), sender = std::move(sender)]() mutable {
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
  if (!outcome) throw error::Error("the blocking pool shut down before the work ran");
  if (outcome->index() == 1) std::rethrow_exception(std::get<1>(*outcome));
  if constexpr (std::is_void_v<Result>) {
    co_return;
  } else {
    co_return std::move(std::get<0>(*outcome));
  }
}

}  // namespace hollimar::async
