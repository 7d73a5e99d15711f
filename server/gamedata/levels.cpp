/*
 * Supplies the default thresholds and finds a level by counting thresholds from the front of the
 * table.
 */
#include "server/gamedata/levels.hpp"

namespace hollimar::levels {

LevelTable LevelTable::defaults() {
  return {0,     300,   900,   1800,  3000,  4500,  6500,  9000,  12000, 15500,
          19500, 24000, 29000, 35000, 42000, 50000, 59000, 69000, 80000, 92000};
}

// With the defaults, 1000 xp passes 0, 300 and 900: level 3, floor 900, next 1800.
LevelInfo LevelTable::for_xp(std::uint32_t xp) const {
  std::size_t count = 0;
  while (count < thresholds_.size() && thresholds_[count] <= xp) ++count;
  const std::size_t level = count == 0 ? 1 : count;
  LevelInfo info;
  info.level = static_cast<std::uint32_t>(level);
  info.floor = level - 1 < thresholds_.size() ? thresholds_[level - 1] : 0;
  info.next = level < thresholds_.size() ? thresholds_[level] : info.floor;
  return info;
}

}  // namespace hollimar::levels
