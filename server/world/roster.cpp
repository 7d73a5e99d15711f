#include "server/world/roster.hpp"

#include <utility>

namespace hollimar::world {

void Roster::replace(std::vector<RosterEntry> entries) {
  std::vector<RosterEntry> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(entries_, std::move(entries));
  }
  // The old list is freed outside the lock.
}

std::vector<RosterEntry> Roster::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace hollimar::world
