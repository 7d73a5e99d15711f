/*
 * Turns an experience total into a level and its bounds.
 */
#include "server/world/levels.hpp"

namespace hollimar::world {

LevelInfo level_for_thresholds(std::span<const std::uint32_t> thresholds, std::uint32_t xp) {
  // With thresholds 0, 100, 250 and xp 120, count reaches 2: level 2, floor 100, next 250.
  std::size_t count = 0;
  while (count < thresholds.size() && thresholds[count] <= xp) ++count;
  const std::size_t level = count == 0 ? 1 : count;
  LevelInfo info;
  info.level = static_cast<std::uint32_t>(level);
  info.floor = level - 1 < thresholds.size() ? thresholds[level - 1] : 0;
  info.next = level < thresholds.size() ? thresholds[level] : info.floor;
  return info;
}

}  // namespace hollimar::world
