// The first failure of a run, kept while the run's later steps (its stop) still run: the run
// ends with it once they are done.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <utility>

namespace hollimar::cli {

// Runs `step`; its failure goes to `failure` unless that holds one already.
inline boost::asio::awaitable<void> keep_first_failure(boost::asio::awaitable<void> step,
                                                       std::exception_ptr& failure) {
  try {
    co_await std::move(step);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

}  // namespace hollimar::cli
