// Levels from experience: the rider and horse level tables of the game settings, and the rule
// that reads a level, its floor and the next threshold from them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

namespace hollimar::levels {

// Whose table a level is read from.
enum class LevelOf { rider, horse };

struct LevelInfo {
  std::uint32_t level = 1;
  std::uint32_t floor = 0;  // threshold of the current level
  std::uint32_t next = 0;   // threshold of the next level; the floor again at the top
  bool operator==(const LevelInfo&) const = default;
};

// A table of thresholds, the i-th being the experience at which level i+1 begins. Any length
// (also none) and any order is a valid table.
class LevelTable {
 public:
  LevelTable() = default;
  LevelTable(std::initializer_list<std::uint32_t> thresholds) : thresholds_(thresholds) {}
  explicit LevelTable(std::vector<std::uint32_t> thresholds) : thresholds_(std::move(thresholds)) {}

  // The game's 20 levels, from 0 to 92000 experience.
  static LevelTable defaults();

  // The count of leading thresholds not above xp (at least 1; counting stops at the first
  // threshold above xp), with the thresholds of that level and of the next.
  LevelInfo for_xp(std::uint32_t xp) const;
  std::uint32_t level(std::uint32_t xp) const { return for_xp(xp).level; }

  const std::vector<std::uint32_t>& thresholds() const { return thresholds_; }

  bool operator==(const LevelTable&) const = default;

 private:
  std::vector<std::uint32_t> thresholds_;
};

// A level rule that callers below the settings receive: (xp, whose table) to level.
using LevelFunction = std::function<std::uint32_t(std::uint32_t xp, LevelOf table)>;

}  // namespace hollimar::levels
