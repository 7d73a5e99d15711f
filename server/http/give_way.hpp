// The relay gate's word to one relay it admitted that the relay must give its place way: fired
// once, by the gate, from any strand; the relay watches it as it watches the invite and then
// ends as any ended relay does.
#pragma once

#include <functional>
#include <mutex>

namespace hollimar::share {

class GiveWay {
 public:
  // Calls `on_fire` when the signal fires, at once if it already has; one watcher, which may
  // be called on any thread while the signal's lock is held, so it must only wake its relay.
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
