// Races against the clock: a finished race's time is checked, stored and answered with the
// records it beat (message 80, reply 81); a competition's highscore list is the ten fastest
// riders plus the asker's own place further down (message 83, reply 84).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "proto/client_messages.hpp"
#include "server/db/races.hpp"
#include "server/world/world.hpp"

namespace hollimar::races {

// Competition ids the store keeps (they are stored as u16).
inline constexpr std::uint32_t COMPETITION_LIMIT = 65536;
// A time is plausible when it is above 0 and below this many seconds.
inline constexpr float TIME_LIMIT = 3600.0f;
// Rows of the highscore list before the asker's own row.
inline constexpr std::size_t TOP_ROWS = 10;

// Record flags of a stored result: which bests it beat.
inline constexpr std::uint32_t PERSONAL_BEST = 16;
inline constexpr std::uint32_t BEST_OF_DAY = 2;
inline constexpr std::uint32_t BEST_OF_WEEK = 4;
inline constexpr std::uint32_t BEST_OF_MONTH = 8;

// A finite time above 0 and below TIME_LIMIT. This check is the store's only guard: a NaN
// fails its column and an infinite or negative time would lead every list.
bool plausible_time(float seconds);

// The flags of a result against the bests that stood before it: each best beaten strictly, or
// absent.
std::uint32_t record_flags(const db::RaceBests& bests, float seconds);

// The local midnight that starts a local day (a day number); the earlier one where it occurs
// twice, `now` where it does not occur.
std::int64_t local_midnight(const clock::Clock& clock, std::int64_t day, std::int64_t now);

// The starts of the local day, of its week (from Monday) and of its month that hold `now`.
struct PeriodStarts {
  std::int64_t day = 0;
  std::int64_t week = 0;
  std::int64_t month = 0;
  bool operator==(const PeriodStarts&) const = default;
};
PeriodStarts period_starts(const clock::Clock& clock, std::int64_t now);

// A ranking query's result for the list: its rows, or (logged as a warning) none.
std::vector<db::RankingRow> highscore_reply(
    std::expected<std::vector<db::RankingRow>, std::string> ranking, world::SessionId sid);

// The rows shown to a rider: the first TOP_ROWS, and the rider's own row as one more when it
// lies further down (own_row 0 then, else 1).
struct Highscores {
  std::uint8_t own_row = 1;
  std::vector<db::RankingRow> rows;
};
Highscores highscore_rows(std::span<const db::RankingRow> ranking, std::uint32_t character_id);

// Message 80: refusals and store errors answer u32 0; a stored time answers its flags.
void handle_race_finished(world::World& world, world::SessionId sid,
                          const messages::RaceFinished& race);
// Message 83: the all-time list of the competition (scope and filter are only logged).
void handle_highscore_list(world::World& world, world::SessionId sid,
                           const messages::HighscoreRequest& request);

const log::Target& races_log();

}  // namespace hollimar::races
