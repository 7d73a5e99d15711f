/*
 * Keeps a fired flag and one watcher under one lock, so a watcher is called whether it is set
 * before or after the firing.
 */
#include "server/http/give_way.hpp"

#include <utility>

namespace hollimar::share {

void GiveWay::watch(std::function<void()> on_fire) {
  std::lock_guard lock(mutex_);
  on_fire_ = std::move(on_fire);
  if (fired_ && on_fire_) on_fire_();
}

bool GiveWay::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void GiveWay::fire() {
  std::lock_guard lock(mutex_);
  fired_ = true;
  if (on_fire_) on_fire_();
}

}  // namespace hollimar::share
