// The run of one flood kind: its counters, the loop that repeats its step with a progress line,
// and the helpers the kinds run and time their tasks with.
#pragma once

#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/flood_outside.hpp"
#include "bench/flood_settings.hpp"
#include "bench/probe_session.hpp"

namespace hollimar::bench::flood {

using Step = std::function<asio::awaitable<void>()>;

inline constexpr auto PROGRESS_EVERY = 10s;  // a progress line

// Runs one task to its end on a context of its own, on this thread.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

double seconds_since(Clock::time_point start);

// Waits until the log has not grown for a second, as settle_log does, while the context's other
// tasks (relays' reads) go on.
asio::awaitable<void> log_settled(fs::path log);

// Counters of a kind, in the order they were first named.
class Tally {
 public:
  std::uint64_t& operator[](std::string_view name) {
    for (auto& [n, count] : counts_) {
      if (n == name) return count;
    }
    return counts_.emplace_back(std::string(name), 0).second;
  }
  std::string text(double seconds) const;

 private:
  std::vector<std::pair<std::string, std::uint64_t>> counts_;
};

// The run of one kind: its counters, and the loop that repeats its step.
class Flood {
 public:
  Flood(const Settings& s, int pid, Outside before) : s_(s), pid_(pid), before_(before) {}

  const Settings& settings() const { return s_; }
  int pid() const { return pid_; }
  Tally& tally() { return tally_; }
  double seconds() const { return seconds_; }
  void set_seconds(double seconds) { seconds_ = seconds; }
  std::string& notes() { return notes_; }
  // The ports of honest sessions among the flood (the relays' self-tests), whose starts the
  // log must hold whole.
  std::vector<std::uint16_t>& honest_ports() { return honest_ports_; }
  // The accounts of the kind's honest riders, whose counts of records left out the log must
  // not hold.
  std::vector<std::string>& riders() { return riders_; }

  // Runs `step` again and again for `seconds`: `start` first, and again whenever the stable
  // ended the session (SessionGone); a progress line every PROGRESS_EVERY.
  asio::awaitable<void> repeat(unsigned seconds, const Step& start, const Step& step);

  void progress(Clock::time_point begin) const;

 private:
  const Settings& s_;
  int pid_;
  Outside before_;
  Tally tally_;
  double seconds_ = 0;
  std::string notes_;
  std::vector<std::uint16_t> honest_ports_;
  std::vector<std::string> riders_;
};

// --seconds, or the kind's own length when it is not given.
unsigned seconds_of(const Settings& s, unsigned fallback);

}  // namespace hollimar::bench::flood
