// Records kept in the database as JSON text: a rider's look, a horse's look, a saved pose and
// a horse's five care values. The writers produce one exact compact form; the readers never
// fail and turn anything unusable into an empty look or no value.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hollimar::db {

// What a rider wears: the client's identifier text per slot, empty when nothing is recorded.
struct PlayerLook {
  std::string face;
  std::string hair;
  std::string eyes;
  std::string top;
  std::string pants;
  std::string shoes;
  std::string hands;
  std::string hat;
  std::string decoration_head;

  bool operator==(const PlayerLook&) const = default;
};

// A horse's gear, same kind of values as PlayerLook.
struct HorseLook {
  std::string body;
  std::string hair;
  std::string saddle;
  std::string blanket;
  std::string reins;
  std::string shoes;
  std::string decoration_tail;
  std::string decoration_head;
  std::string leggings;
  std::string saddle_bag_left;
  std::string saddle_bag_left_content;
  std::string saddle_bag_right;
  std::string saddle_bag_right_content;

  bool operator==(const HorseLook&) const = default;
};

// A saved position (x, y, z) and rotation (four components in the movement messages' order).
struct StoredPose {
  std::array<float, 3> pos{};
  std::array<float, 4> rot{};

  bool operator==(const StoredPose&) const = default;
};

using CareValues = std::array<float, 5>;

// The fields of each look in declared order; the JSON keys and the array form follow it.
struct PlayerLookField {
  std::string_view name;
  std::string PlayerLook::*member;
};
struct HorseLookField {
  std::string_view name;
  std::string HorseLook::*member;
};
extern const std::array<PlayerLookField, 9> player_look_fields;
extern const std::array<HorseLookField, 13> horse_look_fields;

// Writers. Texts must be valid UTF-8 (an error is thrown otherwise, as the JSON writer would).
std::string player_look_to_json(const PlayerLook& look);
std::string horse_look_to_json(const HorseLook& look);
std::string pose_to_json(const StoredPose& pose);
std::string care_to_json(const CareValues& care);
// One number as the records write it: the shortest text that reads back as the same float,
// "3.0" for a whole value, "null" for NaN and infinities.
std::string json_number(float value);

// Lenient readers: none (NULL) or unusable text give the empty look or none.
PlayerLook parse_player_look_json(const std::optional<std::string>& text);
HorseLook parse_horse_look_json(const std::optional<std::string>& text);
std::optional<StoredPose> parse_pose_json(std::string_view text);
std::optional<CareValues> parse_care_json(const std::optional<std::string>& text);

// The log text of a look: the type name and every field in braces,
// `PlayerLook { face: "a", hair: "", ... }`.
std::string to_log_text(const PlayerLook& look);
std::string to_log_text(const HorseLook& look);

}  // namespace hollimar::db
