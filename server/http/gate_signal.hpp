// A word from the relay gate to one relay it admitted: that the relay has its place, or that it
// must give its place way. Fired once, by the gate, from any strand; the relay (or the route
// that waits for its place) watches it and wakes on its own strand.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace hollimar::share {

// A relay made to give its place way ends within this, however its friend behaves: its place
// is another friend's, who waits for it. A friend that reads answers the close in a round trip.
inline constexpr std::chrono::milliseconds RELAY_GIVE_WAY_LIMIT{2'000};

class GateSignal {
 public:
  // Calls `on_fire` when the signal fires, at once if it already has; one watcher, which takes
  // the place of the one before (none: nobody is called). It may be called on any thread while
  // the signal's lock is held, so it must only wake its relay; once `watch` has returned, the
  // watcher it replaced is not running and is never called again.
  void watch(std::function<void()> on_fire);
  bool fired() const;
  // Done by the gate that admitted the relay.
  void fire();

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::function<void()> on_fire_;
};

}  // namespace hollimar::share
