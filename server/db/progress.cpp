/*
 * Reads a rider's stored progress in one go and updates single parts of it. Functions that take a
 * Db do their work inside one db.locked callback; home_location takes the connection instead, so
 * that load_progress can call it from within such a callback. Counters are added up in SQL by a
 * single statement, with no separate read and write back.
 */
#include "server/db/progress.hpp"

namespace hollimar::db {

std::uint32_t home_location(sqlite::Connection& connection, std::uint32_t character_id) {
  return connection.single_value<std::uint32_t>(
      "SELECT home_location FROM characters WHERE id = ?1", character_id);
}

StoredProgress load_progress(const Db& db, std::uint32_t character_id) {
  return db.locked([&](sqlite::Connection& connection) {
    StoredProgress progress;
    {
      auto s = connection.query(
          "SELECT item_id, container, slot, count FROM items WHERE character_id = ?1 AND count > "
          "0\n"
          "ORDER BY container, slot",
          character_id);
      while (s.step()) {
        const auto [item, container, slot, count] =
            s.row<std::uint16_t, std::uint8_t, std::uint8_t, std::uint16_t>();
        progress.items.push_back(StoredItem{item, container, slot, count});
      }
    }
    {
      auto s = connection.query(
          "SELECT achievement_id, progress FROM achievements WHERE character_id = ?1",
          character_id);
      while (s.step()) {
        const auto [id, amount] = s.row<std::uint16_t, std::uint16_t>();
        progress.achievements.push_back(StoredAchievement{id, amount});
      }
    }
    // A rider without a row makes this throw, and the lists read so far are dropped with progress.
    // Without it an unknown id would look like a rider who has no progress yet.
    progress.home_location = home_location(connection, character_id);
    {
      auto s = connection.query(
          "SELECT location_id, visits, star_mask FROM locations WHERE character_id = ?1",
          character_id);
      while (s.step()) {
        const auto [id, visits, mask] = s.row<std::uint16_t, std::uint16_t, std::uint32_t>();
        progress.locations.push_back(StoredLocation{id, visits, mask});
      }
    }
    {
      // One row per competition with the lowest time: results of 62.5 and 60.1 seconds give 60.1.
      auto s = connection.query(
          "SELECT competition_id, MIN(seconds) FROM race_results WHERE character_id = ?1\n"
          "GROUP BY competition_id ORDER BY competition_id",
          character_id);
      while (s.step()) {
        const auto [id, seconds] = s.row<std::uint16_t, double>();
        progress.race_bests.push_back(RaceBest{id, seconds});
      }
    }
    return progress;
  });
}

// The cap is needed only on conflict, as a first amount fits sixteen bits anyway. A stored 65000
// plus 1000 is kept and returned as 65535, which still fits the return type.
std::uint16_t add_achievement_progress(const Db& db, std::uint32_t character_id,
                                       std::uint16_t achievement_id, std::uint16_t amount) {
  return db.locked([&](sqlite::Connection& connection) {
    return connection.single_value<std::uint16_t>(
        "INSERT INTO achievements (character_id, achievement_id, progress) VALUES (?1, ?2, ?3)\n"
        "ON CONFLICT(character_id, achievement_id) DO UPDATE SET progress = MIN(progress + ?3, "
        "65535)\n"
        "RETURNING progress",
        character_id, achievement_id, amount);
  });
}

// Adds to visits only, so the star mask of a known location stays as it is.
std::uint16_t visit_location(const Db& db, std::uint32_t character_id, std::uint16_t location_id,
                             std::uint16_t count) {
  return db.locked([&](sqlite::Connection& connection) {
    return connection.single_value<std::uint16_t>(
        "INSERT INTO locations (character_id, location_id, visits, star_mask) VALUES (?1, ?2, "
        "?3, 0)\n"
        "ON CONFLICT(character_id, location_id) DO UPDATE SET visits = MIN(visits + ?3, 65535)\n"
        "RETURNING visits",
        character_id, location_id, count);
  });
}

// The mask is overwritten, not merged: setting 4 over a stored 3 leaves 4, so a caller that wants
// to keep earlier bits must pass them too. The visit count of a known location does not change.
void set_location_stars(const Db& db, std::uint32_t character_id, std::uint16_t location_id,
                        std::uint32_t star_mask) {
  db.locked([&](sqlite::Connection& connection) {
    connection.execute(
        "INSERT INTO locations (character_id, location_id, visits, star_mask) VALUES (?1, ?2, 1, "
        "?3)\n"
        "ON CONFLICT(character_id, location_id) DO UPDATE SET star_mask = ?3",
        character_id, location_id, star_mask);
  });
}

// Updates an existing row only; an unknown id creates no rider.
void set_home_location(const Db& db, std::uint32_t character_id, std::uint32_t location) {
  db.locked([&](sqlite::Connection& connection) {
    connection.execute("UPDATE characters SET home_location = ?2 WHERE id = ?1", character_id,
                       location);
  });
}

}  // namespace hollimar::db
