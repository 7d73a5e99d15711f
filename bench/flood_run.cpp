#include "bench/flood_run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iostream>

namespace hollimar::bench::flood {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

asio::awaitable<void> log_settled(fs::path log) {
  const auto limit = Clock::now() + 120s;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto size = size_or_0(log);
  while (Clock::now() < limit) {
    timer.expires_after(1s);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = size_or_0(log);
    if (now == size) co_return;
    size = now;
  }
}

std::string Tally::text(double seconds) const {
  std::string out;
  for (const auto& [name, count] : counts_) {
    out += fmt::format("  {:<34}{:>12}{:>14.1f} a second\n", name, count,
                       seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
  }
  return out;
}

asio::awaitable<void> Flood::repeat(unsigned seconds, const Step& start, const Step& step) {
  co_await start();
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);
  auto next_line = begin + PROGRESS_EVERY;
  while (Clock::now() < end) {
    bool gone = false;
    try {
      co_await step();
    } catch (const SessionGone&) {
      gone = true;
    }
    if (gone) {
      notes_ += fmt::format("  the stable ended the session {:.1f} s in; a new one started\n",
                            seconds_since(begin));
      ++tally_["sessions ended by the stable"];
      co_await start();
    }
    if (Clock::now() >= next_line && Clock::now() < end) {
      progress(begin);
      next_line += PROGRESS_EVERY;
    }
  }
  seconds_ = seconds_since(begin);
  progress(begin);
}

void Flood::progress(Clock::time_point begin) const {
  const Outside now = Outside::look(s_, pid_);
  std::cout << fmt::format("  {:5.1f} s: RSS {:.1f} MB, server.log +{:.1f} KiB, load {}\n",
                           seconds_since(begin), static_cast<double>(now.rss_kb.value_or(0)) / 1024,
                           static_cast<double>(now.log - before_.log) / 1024, load_average())
            << std::flush;
}

unsigned seconds_of(const Settings& s, unsigned fallback) { return s.seconds.value_or(fallback); }

}  // namespace hollimar::bench::flood
