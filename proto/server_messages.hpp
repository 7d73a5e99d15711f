// Bodies of the game messages the server sends (the rider and horse records are in
// records.hpp). Every encoder returns a fresh byte vector and cannot fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"
#include "proto/stream.hpp"

namespace hollimar::messages {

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

// 20: u8 channel; u32 sender's character id; text line.
stream::Bytes encode_chat_line(std::uint8_t channel, std::uint32_t sender, std::string_view line);
// 21: u8 0; u8 channel; u32 target as received; text.
stream::Bytes encode_chat_echo(std::uint8_t channel, std::uint32_t target, std::string_view text);
// 22: u32 first value; u32 sender's character id; u32 second value.
stream::Bytes encode_relayed_values(std::uint32_t first, std::uint32_t sender,
                                    std::uint32_t second);

// 24: u8 n = min(count, MAX_ENTITY_STATES), then n entries of u16 entity id and the record.
// However many riders move at once, one message stays a couple of fragments long.
inline constexpr std::size_t MAX_ENTITY_STATES = 32;
struct EntityStateEntry {
  std::uint16_t entity_id = 0;
  EntityState state;
};
stream::Bytes encode_entity_states(std::span<const EntityStateEntry> entries);

// 25: u16 entity id of the rider who left.
stream::Bytes encode_rider_left(std::uint16_t entity_id);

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

// 134, 135: text; u32 value; u32 sender's character id.
stream::Bytes encode_actor_sync(std::string_view path, std::uint32_t arg, std::uint32_t sender);

// 169: u32 0; u32 value; u32 pair count; per pair u32 horse id, u32 wellbeing (a byte).
struct CareHelpHorse {
  std::uint32_t horse_id = 0;
  std::uint8_t wellbeing = 0;
};
stream::Bytes encode_care_help(std::uint32_t days, std::span<const CareHelpHorse> horses);

}  // namespace hollimar::messages
