// The bystander: a second rider in the world beside a flood, served over a slow link, whose
// pongs and relayed messages show what the flood costs a rider who only plays.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/flood_run.hpp"

namespace hollimar::bench::flood {

inline constexpr auto BYSTANDER_ACK_DELAY = 100ms;   // its round trip
inline constexpr auto BYSTANDER_PING_EVERY = 500ms;  // twice a second
inline constexpr auto BYSTANDER_LAST_PING =
    5s;  // the wait for the pong of its ping after the flood

// A message kind and bytes its body holds, by which the bystander tells one sender's messages
// of that kind from the others'.
using Mark = std::pair<std::uint8_t, Bytes>;

// A second rider in the world beside a rider kind's flood, on a thread of its own: it
// acknowledges every datagram BYSTANDER_ACK_DELAY after it came, pings every
// BYSTANDER_PING_EVERY and counts what is relayed to it; after the flood one more ping shows
// whether the stable still serves it.
class Bystander {
 public:
  // Returns once the bystander is in the world (or has failed). `kind`: the message whose
  // relays it reports; `marks`: the messages it counts by their bodies, read with marked().
  Bystander(const Settings& s, std::uint8_t kind, std::vector<Mark> marks = {});
  ~Bystander() { stop(); }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;

  // The flood begins: when the bystander last heard the stable is counted from here.
  void start() { begin_ = Clock::now(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // Once stopped: the messages of the mark `index` that reached it.
  std::uint64_t marked(std::size_t index) const {
    return index < marked_.size() ? marked_[index] : 0;
  }
  bool failed() const { return !failure_.empty(); }

  // The figures, once stopped, in `f`'s tally and notes.
  void report(Flood& f) const;

 private:
  void body();

  Settings s_;
  const std::uint8_t kind_;
  const std::vector<Mark> marks_;
  std::promise<void> in_world_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
  Clock::time_point begin_ = Clock::now();
  // Written by the thread, read after it ended.
  std::string failure_;
  std::uint64_t pings_ = 0, pongs_ = 0, relayed_ = 0;
  std::vector<std::uint64_t> marked_;
  std::string pong_row_;
  double last_heard_s_ = 0;  // into the flood
  std::optional<double> last_pong_ms_;
};

}  // namespace hollimar::bench::flood
