// What the load tools share: latency samples with their percentiles, riders prepared in a
// running stable's own database, the sessions' receive buffer, and a pool of threads that runs
// a set of tasks to their end.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/db/handle.hpp"

namespace hollimar::bench {

using Duration = std::chrono::steady_clock::duration;

// Latencies of one step, added from any thread.
class Samples {
 public:
  void add(Duration d);
  // "count p50 p90 p99 max" in milliseconds, nearest-rank percentiles, under TABLE_HEAD.
  std::string row(std::string_view name);
  std::optional<double> median();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::vector<Duration> values_;
};

inline constexpr const char* TABLE_HEAD =
    "  step            count     p50 ms     p90 ms     p99 ms     max ms\n";

// A launcher token (valid `lifetime_seconds`) for the account `user_name` in a stable's
// database; the account and its rider ("Load Rider<n>" with a horse) are made when missing and
// stay afterwards.
std::string prepare_rider(const db::Db& database, std::string_view user_name, std::size_t n,
                          std::int64_t lifetime_seconds);

// What each session's game socket asks for as its receive buffer, as the stable's does, so the
// tool is not the one that drops the stable's bursts.
inline constexpr std::size_t RECEIVE_BUFFER = std::size_t{4} << 20;
// Warns once when the system gives a socket less than RECEIVE_BUFFER.
void check_receive_buffer();

// Runs what `spawn` starts on the context on one thread per CPU until every task has ended.
template <typename F>
void run_on_threads(F&& spawn) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context context(static_cast<int>(threads));
  spawn(context);
  std::vector<std::jthread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { context.run(); });
  context.run();
}

}  // namespace hollimar::bench
