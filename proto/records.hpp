// The rider and horse records as the game client receives them (message 23 and the stable
// messages), in an own shape (full detail, for the rider it describes) and an other shape.
// The records hold wire values; the world builds them from its rows and settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"
#include "proto/stream.hpp"

namespace hollimar::messages {

// The rider's worn items: face, hair, eyes, top, pants, shoes, hands, hat, decoration_head.
using PlayerLookTexts = std::array<std::string, 9>;
// The horse's gear: body, hair, saddle, blanket, reins, shoes, decoration_tail,
// decoration_head, leggings, saddle_bag_left, saddle_bag_left_content, saddle_bag_right,
// saddle_bag_right_content.
using HorseLookTexts = std::array<std::string, 13>;

// Shape tag of a horse record: 0 and 1 are the own shape (the value is the layout byte,
// the horse's `original` flag), HORSE_OTHER_SHAPE the other shape.
inline constexpr std::uint8_t HORSE_OTHER_SHAPE = 2;
// Highest wellbeing the wire carries.
inline constexpr std::uint8_t MAX_WIRE_WELLBEING = 7;

struct HorseRecord {
  std::uint8_t shape = 0;
  // Own-shape prefix.
  std::uint8_t stall = 0;  // 0 at Horse Island or for the main horse
  std::uint32_t level_floor = 0;
  std::uint32_t next_level = 0;
  std::array<float, 4> care{};  // sent as 0 when negative, infinite or NaN
  // Other-shape prefix.
  std::uint32_t owner_character_id = 0;
  // Common part.
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t xp = 0;
  std::uint32_t level = 0;
  Pose pose;
  HorseLookTexts look;
  std::uint8_t wellbeing = 0;         // sent as min(wellbeing, 7)
  std::uint8_t care_flags_today = 0;  // the care flags when care_day is today, else 0
  std::uint32_t type_id = 0;

  bool own_shape() const { return shape != HORSE_OTHER_SHAPE; }
};

struct ItemEntry {
  std::uint16_t item = 0;
  std::uint8_t container = 0;
  std::uint8_t slot = 0;
  std::uint16_t count = 0;
};
struct AchievementEntry {
  std::uint16_t id = 0;
  std::uint16_t progress = 0;
};
struct FactionEntry {
  std::uint16_t faction = 0;
  std::uint16_t reputation = 0;
  std::uint8_t tier = 0;
};
struct QuestEntry {
  std::uint16_t quest = 0;
  std::uint8_t state = 0;
  std::uint8_t data = 0;
  std::uint16_t days = 0;  // the time-lock value
};
struct LocationEntry {
  std::uint16_t location = 0;
  std::uint16_t visits = 0;
  std::uint32_t star_mask = 0;
};
struct RaceBestEntry {
  std::uint16_t competition = 0;
  float seconds = 0;
};

// What only the rider's own record carries: the own block after the level fields and the
// own tail after the horse.
struct PlayerOwnPart {
  // Own block.
  std::uint32_t account_id = 0;
  std::int32_t money = 0;       // written as the i32's bits
  std::int32_t star_money = 0;  // written as the i32's bits
  std::uint32_t server_ms = 0;  // milliseconds since the server started
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  float hour_fraction = 0;    // local hour + minute / 60
  std::uint32_t weekday = 0;  // Monday 1 .. Sunday 7
  std::uint32_t day_of_month = 0;
  std::uint32_t release_version = 0;
  // Own tail.
  std::string original_horse_name;
  std::vector<ItemEntry> items;
  std::vector<AchievementEntry> achievements;
  std::vector<FactionEntry> factions;
  std::vector<QuestEntry> quests;
  std::uint32_t home_location = 0;
  std::vector<LocationEntry> locations;
  std::vector<RaceBestEntry> race_bests;
};

// Message 23.
struct PlayerRecord {
  static constexpr std::uint8_t ID = server_id::PLAYER_RECORD;
  std::uint16_t entity_id = 0;
  std::uint8_t subscription = 0;
  std::uint32_t character_id = 0;
  std::string first_name;
  std::string last_name;
  std::uint32_t xp = 0;
  std::uint32_t level = 0;
  std::uint32_t stars = 0;
  std::uint32_t level_floor = 0;
  std::uint32_t next_level = 0;
  PlayerLookTexts look;
  Pose pose;
  HorseRecord horse;
  // Present exactly in the own shape.
  std::optional<PlayerOwnPart> own;
};

// Appends a horse record in the shape its tag names.
void encode_horse(const HorseRecord& horse, stream::Bytes& out);
// Body of message 23.
stream::Bytes encode(const PlayerRecord& player);
// u32 count; the horse records.
stream::Bytes encode_stable_horses(std::span<const HorseRecord> horses);
// One horse record.
stream::Bytes encode_horse_body(const HorseRecord& horse);

// 161, bought: u32 0; the horse record.
struct BoughtHorse {
  static constexpr std::uint8_t ID = server_id::BOUGHT_HORSE;
  HorseRecord horse;
};
stream::Bytes encode(const BoughtHorse& m);

// 161, refused: u32 1.
struct HorsePurchaseRefused {
  static constexpr std::uint8_t ID = server_id::BOUGHT_HORSE;
};
stream::Bytes encode(const HorsePurchaseRefused& m);

// 164 (at home), 174 (on Horse Island): u32 count; the horse records.
template <std::uint8_t Id>
requires(Id == server_id::STABLE_REPORT || Id == server_id::ISLAND_REPORT) struct HorseReport {
  static constexpr std::uint8_t ID = Id;
  std::vector<HorseRecord> horses;
};
template <std::uint8_t Id>
stream::Bytes encode(const HorseReport<Id>& m) {
  return encode_stable_horses(m.horses);
}
using StableReport = HorseReport<server_id::STABLE_REPORT>;
using IslandReport = HorseReport<server_id::ISLAND_REPORT>;

// 165 (another rider's new horse, in the other shape), 175 (sent to Horse Island), 176
// (brought home): one horse record.
template <std::uint8_t Id>
requires(Id == server_id::OTHER_RIDERS_HORSE || Id == server_id::HORSE_TO_ISLAND ||
         Id == server_id::HORSE_FROM_ISLAND) struct OneHorse {
  static constexpr std::uint8_t ID = Id;
  HorseRecord horse;
};
template <std::uint8_t Id>
stream::Bytes encode(const OneHorse<Id>& m) {
  return encode_horse_body(m.horse);
}
using OtherRidersHorse = OneHorse<server_id::OTHER_RIDERS_HORSE>;
using HorseToIsland = OneHorse<server_id::HORSE_TO_ISLAND>;
using HorseFromIsland = OneHorse<server_id::HORSE_FROM_ISLAND>;

}  // namespace hollimar::messages
