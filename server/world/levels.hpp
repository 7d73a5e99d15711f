// Levels from experience: a table of thresholds, the i-th being the experience at which level
// i+1 begins.
#pragma once

#include <cstdint>
#include <span>

namespace hollimar::world {

struct LevelInfo {
  std::uint32_t level = 1;
  std::uint32_t floor = 0;  // threshold of the current level
  std::uint32_t next = 0;   // threshold of the next level; the floor again at the top
  bool operator==(const LevelInfo&) const = default;
};

// The level of `xp` over a threshold table: the count of leading thresholds not above xp (at
// least 1), with the thresholds of that level and of the next.
LevelInfo level_for_thresholds(std::span<const std::uint32_t> thresholds, std::uint32_t xp);

}  // namespace hollimar::world
