// The game rules a stable's operator may tune, with their defaults and the strict reader of
// the JSON settings file given by `--game-config`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string_view>
#include <vector>

#include "server/gamedata/levels.hpp"

namespace hollimar::server {

struct GameConfig {
  std::uint8_t subscription_level = 70;
  std::uint32_t release_version = 225;
  std::int32_t starting_money = 500;
  std::int32_t starting_star_money = 0;
  std::uint64_t spawn_delay_ms = 1500;
  std::uint32_t horse_type_id = 1;
  bool open_logins = false;
  std::uint64_t autosave_secs = 30;
  bool new_character_intro = false;
  levels::LevelTable player_level_xp = levels::LevelTable::defaults();
  levels::LevelTable horse_level_xp = levels::LevelTable::defaults();
  bool quest_time_locks = true;
  std::int32_t quest_unlock_star_coins = 0;
  std::int32_t faction_level_star_coins = 0;
  std::int32_t horse_trainer_star_coins = 25;
  std::int32_t horse_care_star_coins = 100;
  std::int32_t stable_care_star_coins = 7;

  // Reads one JSON value: an object keyed by the field names, or an array giving the fields
  // in declared order. Absent fields keep their defaults and unknown keys are skipped; a
  // duplicate key, a byte-order mark, null, a fraction, an out-of-range integer, more than 17
  // array elements or anything but white space after the value is refused. Throws
  // error::Error whose message names line and column.
  static GameConfig deserialize(std::string_view json);

  // The spawn delay and the autosave interval as durations (the interval at least 5 s),
  // capped at what the duration type holds.
  std::chrono::milliseconds spawn_delay() const;
  std::chrono::seconds autosave_interval() const;

  // The rider or the horse level table.
  const levels::LevelTable& level_table(levels::LevelOf table) const {
    return table == levels::LevelOf::rider ? player_level_xp : horse_level_xp;
  }

  bool operator==(const GameConfig&) const = default;
};

inline constexpr std::uint64_t MIN_AUTOSAVE_SECS = 5;

// Reads and parses the settings file: "reading {path}" when the file cannot be read or is
// not UTF-8, "parsing {path}" when the reader refuses it; the cause follows in the chain.
GameConfig load_game_config(const std::filesystem::path& path);

// `start + delay`, or the latest representable instant when that sum would not fit, so a
// huge configured delay means "never" instead of wrapping into the past.
template <typename TimePoint, typename Rep, typename Period>
TimePoint saturating_deadline(TimePoint start, std::chrono::duration<Rep, Period> delay) {
  using Delay = std::chrono::duration<Rep, Period>;
  using Duration = typename TimePoint::duration;
  if (delay <= Delay::zero()) return start;
  // Room left before the clock's end; from a negative start the whole positive range fits.
  const Duration room =
      start.time_since_epoch() < Duration::zero() ? Duration::max() : TimePoint::max() - start;
  if (std::chrono::floor<Delay>(room) < delay) return TimePoint::max();
  return start + std::chrono::duration_cast<Duration>(delay);
}

}  // namespace hollimar::server
