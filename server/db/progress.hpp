// A rider's progress as restored at spawn (items, achievements, locations, best race times,
// home location) and the counters the world adds to.
#pragma once

#include <cstdint>
#include <vector>

#include "server/db/handle.hpp"
#include "server/db/sqlite.hpp"

namespace hollimar::db {

struct StoredItem {
  std::uint16_t item_id = 0;
  std::uint8_t container = 0;
  std::uint8_t slot = 0;
  std::uint16_t count = 0;
  bool operator==(const StoredItem&) const = default;
};
struct StoredAchievement {
  std::uint16_t achievement_id = 0;
  std::uint16_t progress = 0;
  bool operator==(const StoredAchievement&) const = default;
};
struct StoredLocation {
  std::uint16_t location_id = 0;
  std::uint16_t visits = 0;
  std::uint32_t star_mask = 0;
  bool operator==(const StoredLocation&) const = default;
};
struct RaceBest {
  std::uint16_t competition_id = 0;
  double seconds = 0;
  bool operator==(const RaceBest&) const = default;
};
// One entry of the player record's quest list (filled by the world at spawn).
struct QuestListEntry {
  std::uint16_t quest_id = 0;
  std::uint8_t state = 0;
  std::uint8_t data = 0;
  std::uint16_t time_lock = 0;
  bool operator==(const QuestListEntry&) const = default;
};
// One entry of the player record's faction list (filled by the world at spawn).
struct FactionListEntry {
  std::uint16_t faction_id = 0;
  std::uint16_t reputation = 0;
  std::uint8_t tier = 0;
  bool operator==(const FactionListEntry&) const = default;
};

// A rider's progress as restored at spawn.
struct StoredProgress {
  std::vector<StoredItem> items;  // count above 0, by container, then slot
  std::vector<StoredAchievement> achievements;
  std::vector<QuestListEntry> quests;  // empty from load_progress
  std::vector<StoredLocation> locations;
  std::vector<RaceBest> race_bests;        // by competition id
  std::vector<FactionListEntry> factions;  // empty from load_progress
  std::uint32_t home_location = 0;
  bool operator==(const StoredProgress&) const = default;
};

inline constexpr std::uint16_t progress_cap = 65535;

// All of it or an error (no partial progress); a missing rider is an error.
StoredProgress load_progress(const Db& db, std::uint32_t character_id);
std::uint32_t home_location(sqlite::Connection& connection, std::uint32_t character_id);
// The stored progress, capped at 65535.
std::uint16_t add_achievement_progress(const Db& db, std::uint32_t character_id,
                                       std::uint16_t achievement_id, std::uint16_t amount);
// The stored visit count, capped at 65535; a new location starts with star mask 0.
std::uint16_t visit_location(const Db& db, std::uint32_t character_id, std::uint16_t location_id,
                             std::uint16_t count);
// Replaces the mask; a new location counts one visit.
void set_location_stars(const Db& db, std::uint32_t character_id, std::uint16_t location_id,
                        std::uint32_t star_mask);
void set_home_location(const Db& db, std::uint32_t character_id, std::uint32_t location);

}  // namespace hollimar::db
