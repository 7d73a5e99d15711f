// Race results: a rider's finished races, the bests that stood before them, and the rankings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/db/handle.hpp"
#include "server/db/sqlite.hpp"

namespace hollimar::db {

// The best times that stood before a result was stored.
struct RaceBests {
  std::optional<float> own;    // the rider's best in the competition
  std::optional<float> day;    // the competition's best since the start of the local day
  std::optional<float> week;   // ... of the local week
  std::optional<float> month;  // ... of the local month
  bool operator==(const RaceBests&) const = default;
};

struct RankingRow {
  std::string name;  // first name, one space, last name
  std::uint32_t character_id = 0;
  float best = 0;
  bool operator==(const RankingRow&) const = default;
};

RaceBests record_race_result(const Db& db, std::uint32_t character_id, std::uint16_t competition_id,
                             float seconds, std::int64_t finished_at, std::int64_t day_start,
                             std::int64_t week_start, std::int64_t month_start);
// Every rider's best in the competition, fastest first, equal bests by character id.
std::vector<RankingRow> race_ranking(const Db& db, std::uint16_t competition_id);
// A row of (character_id, first_name, last_name, best).
RankingRow ranking_from_row(const sqlite::Statement& row);

}  // namespace hollimar::db
