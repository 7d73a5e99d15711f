// Bodies of the game messages the server sends, and the index of every server message id.
// Every encoder returns a fresh byte vector and cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/client_messages.hpp"
#include "proto/stream.hpp"

namespace hollimar::messages {

// Every message id the server sends (the datagram kind).
inline constexpr std::uint8_t MSG_LOGIN_RESULT = 15;
inline constexpr std::uint8_t MSG_NOTICE = 16;     // server stopped, logged in elsewhere
inline constexpr std::uint8_t MSG_HOST_TEXT = 17;  // banner, kick, message
inline constexpr std::uint8_t MSG_CHAT_LINE = 20;
inline constexpr std::uint8_t MSG_CHAT_ECHO = 21;
inline constexpr std::uint8_t MSG_RELAYED_VALUES = 22;
inline constexpr std::uint8_t MSG_PLAYER_RECORD = 23;
inline constexpr std::uint8_t MSG_ENTITY_STATES = 24;
inline constexpr std::uint8_t MSG_RIDER_LEFT = 25;
inline constexpr std::uint8_t MSG_QUEST_COMPLETION = 42;
inline constexpr std::uint8_t MSG_STAR_COINS_AFTER_CHARGE = 44;  // quest locks, host's gift
inline constexpr std::uint8_t MSG_ITEM_ACTION_ECHO = 46;
inline constexpr std::uint8_t MSG_VET_REPLY = 55;
inline constexpr std::uint8_t MSG_TRAINING_REPLY = 57;
inline constexpr std::uint8_t MSG_CARE_VALUES = 59;
inline constexpr std::uint8_t MSG_ACHIEVEMENT_REPLY = 62;
inline constexpr std::uint8_t MSG_FACTION_REPUTATION_REPLY = 65;
inline constexpr std::uint8_t MSG_FACTION_LEVEL_REPLY = 68;
inline constexpr std::uint8_t MSG_LOCATION_VISITED_REPLY = 70;
inline constexpr std::uint8_t MSG_LOCATION_STARS_REPLY = 73;
inline constexpr std::uint8_t MSG_TRANSPORT_REPLY = 75;
inline constexpr std::uint8_t MSG_LOOK_CHANGE_REPLY = 79;
inline constexpr std::uint8_t MSG_RACE_RESULT = 81;
inline constexpr std::uint8_t MSG_HIGHSCORES = 84;
inline constexpr std::uint8_t MSG_HOME_LOCATION_REPLY = 133;
inline constexpr std::uint8_t MSG_ACTOR_SYNC_A = 134;
inline constexpr std::uint8_t MSG_ACTOR_SYNC_B = 135;
inline constexpr std::uint8_t MSG_HOST_STAR_COINS = 141;
inline constexpr std::uint8_t MSG_BOUGHT_HORSE = 161;
inline constexpr std::uint8_t MSG_STABLE_REPORT = 164;
inline constexpr std::uint8_t MSG_OTHER_RIDERS_HORSE = 165;
inline constexpr std::uint8_t MSG_STABLE_CARE_HELP = 169;
inline constexpr std::uint8_t MSG_ISLAND_REPORT = 174;
inline constexpr std::uint8_t MSG_HORSE_TO_ISLAND = 175;
inline constexpr std::uint8_t MSG_HORSE_FROM_ISLAND = 176;
inline constexpr std::uint8_t MSG_STAR_COIN_BALANCE = 178;

// Message 16 reasons and their texts.
inline constexpr std::uint32_t NOTICE_SERVER_STOPPED = 2;
inline constexpr std::uint32_t NOTICE_LOGGED_IN_ELSEWHERE = 3;
inline constexpr std::string_view SERVER_STOPPED_TEXT = "The Hollimar server was stopped.";
inline constexpr std::string_view LOGGED_IN_ELSEWHERE_TEXT = "Logged in from another game window.";

// 15 and any other one-value body: the u32.
stream::Bytes encode_u32_body(std::uint32_t value);
// 16: u32 reason; text.
stream::Bytes encode_notice(std::uint32_t reason, std::string_view text);
// 17: u32 8; text; u8 0.
stream::Bytes encode_host_banner(std::string_view text);
// 17: u32 6; text; u32 3.
stream::Bytes encode_host_kick(std::string_view text);
// 17: u32 7; text.
stream::Bytes encode_host_message(std::string_view text);

// 24: u8 n = min(count, MAX_ENTITY_STATES), then n entries of u16 entity id and the record.
inline constexpr std::size_t MAX_ENTITY_STATES = 32;
struct EntityStateEntry {
  std::uint16_t entity_id = 0;
  EntityState state;
};
stream::Bytes encode_entity_states(std::span<const EntityStateEntry> entries);

// 42: the reply record of a paid quest completion, 25 u32 in this order (100 bytes).
struct QuestProgress {
  std::uint32_t quest = 0;
  std::uint32_t state = 0;
  std::uint32_t data = 0;
  std::uint32_t echo = 0;
  std::uint32_t rider_xp = 0;
  std::uint32_t rider_level = 0;
  std::array<std::uint32_t, 4> run_of_four{};  // zeros as the server sends them
  std::uint32_t rider_level_floor = 0;
  std::uint32_t rider_next_level = 0;
  std::int32_t money = 0;  // written as the i32's bits
  std::uint32_t horse_xp = 0;
  std::uint32_t horse_level = 0;
  std::array<std::uint32_t, 5> run_of_five{};  // zeros as the server sends them
  std::uint32_t horse_level_floor = 0;
  std::uint32_t horse_next_level = 0;
  // Faction id, its new reputation, its tier; three zeros when absent.
  std::optional<std::array<std::uint32_t, 3>> faction;
};
stream::Bytes encode_quest_progress(const QuestProgress& p);

// 55: u8 care flags; u32 wellbeing (a byte value); u32 star coins.
stream::Bytes encode_vet_reply(std::uint8_t care_flags, std::uint8_t wellbeing,
                               std::uint32_t star_coins);
// 57: five u32.
stream::Bytes encode_training_reply(std::uint32_t horse_level, std::uint32_t horse_xp,
                                    std::uint32_t level_floor, std::uint32_t next_level,
                                    std::uint32_t star_coins);
// 59: u32 horse id; u8 care flags; u32 wellbeing (a byte value).
stream::Bytes encode_care_values(std::uint32_t horse_id, std::uint8_t care_flags,
                                 std::uint8_t wellbeing);
// 81: u32 1 and the three values when stored (16 bytes), else u32 0 alone (a time goes out
// as its f32 bits).
stream::Bytes encode_race_result(const std::optional<std::array<std::uint32_t, 3>>& stored);

// 84: u32 competition; u32 own-row byte; u32 row count; per row text name, u32 value (a
// time goes out as its f32 bits).
struct HighscoreRow {
  std::string name;
  std::uint32_t value = 0;
};
stream::Bytes encode_highscores(std::uint32_t competition, std::uint8_t own_row,
                                std::span<const HighscoreRow> rows);

// 169: u32 0; u32 value; u32 pair count; per pair u32 horse id, u32 wellbeing (a byte).
struct CareHelpHorse {
  std::uint32_t horse_id = 0;
  std::uint8_t wellbeing = 0;
};
stream::Bytes encode_care_help(std::uint32_t days, std::span<const CareHelpHorse> horses);

}  // namespace hollimar::messages
