// An honest client beside a flood of the session table: it signs in and logs in as the
// self-test client does, trying once a second until it is in, and starts again a second after
// each time it got in, so the run shows how long a client that plays fair waits to get in.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/flood_run.hpp"

namespace hollimar::bench::flood {

// The self-test's sign-in with launcher token `token` and its login on a session of its own,
// ended with a goodbye; the refusal's text when it fails, and the session's port in `port`.
asio::awaitable<std::string> self_test(const Settings& s, std::string token, std::uint16_t& port);

class HonestClient {
 public:
  // Starts `after` from now, on a thread of its own, with the launcher token `token`.
  HonestClient(const Settings& s, std::string token, Clock::duration after);
  ~HonestClient() { stop(); }
  HonestClient(const HonestClient&) = delete;
  HonestClient& operator=(const HonestClient&) = delete;

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Once stopped: its figures in `f`'s tally and notes, and its sessions' ports among the
  // honest ports whose starts the log must hold.
  void report(Flood& f) const;

 private:
  void body();

  // One wait to get in: seconds from its first try to the try that got in (or to the end).
  struct Wait {
    double seconds = 0;
    unsigned tries = 0;
    bool in = false;
  };

  const Settings s_;
  const std::string token_;
  const Clock::time_point start_;
  std::atomic<bool> done_{false};
  // Written by the thread, read after it ended.
  std::vector<Wait> waits_;
  std::map<std::string, std::uint64_t> refusals_;
  std::vector<std::uint16_t> ports_;
  std::string failure_;
  std::jthread thread_;  // last: it starts once the rest is made
};

}  // namespace hollimar::bench::flood
