// Riders and their horses: creating, loading, resetting, and saving poses, looks and care.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/db/handle.hpp"
#include "server/db/json_records.hpp"
#include "server/db/sqlite.hpp"

namespace hollimar::db {

struct CharacterRow {
  std::uint32_t id = 0;
  std::uint32_t account_id = 0;
  std::string first_name;
  std::string last_name;
  std::uint32_t level = 0;
  std::uint32_t xp = 0;
  std::uint32_t stars = 0;
  std::int32_t money = 0;
  std::int32_t star_money = 0;
  PlayerLook look;
  std::optional<StoredPose> pose;
  std::int64_t stable_care_until = 0;
  bool operator==(const CharacterRow&) const = default;
};

struct HorseRow {
  std::uint32_t id = 0;
  std::uint32_t character_id = 0;
  std::string name;
  std::uint32_t level = 0;
  std::uint32_t xp = 0;
  std::uint32_t type_id = 0;
  HorseLook look;
  std::optional<StoredPose> pose;
  CareValues care{};
  std::uint8_t stall = 0;
  bool at_island = false;
  bool original = false;
  bool is_main = false;
  std::uint8_t care_flags = 0;
  std::int64_t care_day = 0;
  std::uint8_t wellbeing = 0;
  bool operator==(const HorseRow&) const = default;
};

// What the launcher hands over to create a rider with the first horse.
struct NewCharacter {
  std::string first_name;
  std::string last_name;
  nlohmann::json labels = nlohmann::json::object();
  std::string language_code;
  PlayerLook look;
  std::int32_t money = 0;
  std::int32_t star_money = 0;
  std::string horse_name;
  nlohmann::json horse_labels = nlohmann::json::object();
  std::uint32_t horse_type_id = 0;
  HorseLook horse_look;
};

// The horse column list, in HorseRow's reading order.
inline constexpr std::string_view horse_columns =
    "id, character_id, name, level, xp, type_id, items_json, pose_json, care_json, stall, "
    "at_island, original, is_main, care_flags, care_day, wellbeing";

// The new rider's id; throws "this account already has a character" or SQLite's error.
std::uint32_t create_character(const Db& db, std::uint32_t account_id,
                               const NewCharacter& character);
std::optional<CharacterRow> load_character(const Db& db, std::uint32_t account_id);
// True when a rider was deleted (with all its rows); the account and its tokens stay.
bool reset_character(const Db& db, std::uint32_t account_id);
std::optional<HorseRow> load_horse(const Db& db, std::uint32_t horse_id);
// Main horse first, then horses at home before those on Horse Island, by stall, then id.
std::vector<HorseRow> load_horses(const Db& db, std::uint32_t character_id);
// Stores the level (never lowering it) and the poses (none keeps the stored one).
void save_position(const Db& db, std::uint32_t character_id, std::uint32_t level,
                   const std::optional<StoredPose>& pose, std::uint32_t horse_id,
                   const std::optional<StoredPose>& horse_pose, BusyWait wait = BusyWait::timeout);
void save_player_look(const Db& db, std::uint32_t character_id, const PlayerLook& look);
void save_horse_look(const Db& db, std::uint32_t horse_id, const HorseLook& look);
void save_horse_care(const Db& db, const HorseRow& horse);
// Writes the care state of `horse` on an open connection or transaction; true when the
// horse's row exists and, when `character_id` is given, belongs to that rider (a paid write
// must never reach another rider's horse).
bool write_horse_care(sqlite::Connection& connection, const HorseRow& horse,
                      std::optional<std::uint32_t> character_id = std::nullopt);
// One row of the horse column list.
HorseRow horse_from_row(const sqlite::Statement& row);

}  // namespace hollimar::db
