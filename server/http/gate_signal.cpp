/*
 * Latches the first firing and calls the watcher under the lock, so a late watcher still hears it
 * and later firings do nothing.
 */
#include "server/http/gate_signal.hpp"

#include <utility>

namespace hollimar::share {

void GateSignal::watch(std::function<void()> on_fire) {
  std::lock_guard lock(mutex_);
  on_fire_ = std::move(on_fire);
  if (fired_ && on_fire_) on_fire_();
}

bool GateSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void GateSignal::fire() {
  std::lock_guard lock(mutex_);
  if (fired_) return;
  fired_ = true;
  if (on_fire_) on_fire_();
}

}  // namespace hollimar::share
