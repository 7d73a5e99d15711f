// Runs one asynchronous step of a driver to its end from the main thread, which parks while
// the runtime's worker threads do the work. An exception leaving the step is rethrown here,
// its chain of causes intact.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "cli/runtime.hpp"

namespace hollimar::cli {

template <typename T>
T block_on(Runtime& runtime, boost::asio::awaitable<T> step) {
  return boost::asio::co_spawn(runtime.context(), std::move(step), boost::asio::use_future).get();
}

}  // namespace hollimar::cli
