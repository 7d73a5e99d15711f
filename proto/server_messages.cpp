#include "proto/server_messages.hpp"

#include <algorithm>
#include <bit>

namespace hollimar::messages {

using stream::Bytes;

Bytes encode_u32_body(std::uint32_t value) {
  Bytes out;
  stream::write_u32(out, value);
  return out;
}

Bytes encode_notice(std::uint32_t reason, std::string_view text) {
  Bytes out;
  out.reserve(8 + text.size());
  stream::write_u32(out, reason);
  stream::write_bytes(out, text);
  return out;
}

Bytes encode_host_banner(std::string_view text) {
  Bytes out;
  out.reserve(9 + text.size());
  stream::write_u32(out, 8);
  stream::write_bytes(out, text);
  stream::write_u8(out, 0);
  return out;
}

Bytes encode_host_kick(std::string_view text) {
  Bytes out;
  out.reserve(12 + text.size());
  stream::write_u32(out, 6);
  stream::write_bytes(out, text);
  stream::write_u32(out, 3);
  return out;
}

Bytes encode_host_message(std::string_view text) {
  Bytes out;
  out.reserve(8 + text.size());
  stream::write_u32(out, 7);
  stream::write_bytes(out, text);
  return out;
}

Bytes encode_chat_line(std::uint8_t channel, std::uint32_t sender, std::string_view line) {
  Bytes out;
  out.reserve(9 + line.size());
  stream::write_u8(out, channel);
  stream::write_u32(out, sender);
  stream::write_bytes(out, line);
  return out;
}

Bytes encode_chat_echo(std::uint8_t channel, std::uint32_t target, std::string_view text) {
  Bytes out;
  out.reserve(10 + text.size());
  stream::write_u8(out, 0);
  stream::write_u8(out, channel);
  stream::write_u32(out, target);
  stream::write_bytes(out, text);
  return out;
}

Bytes encode_relayed_values(std::uint32_t first, std::uint32_t sender, std::uint32_t second) {
  Bytes out;
  out.reserve(12);
  for (std::uint32_t v : {first, sender, second}) stream::write_u32(out, v);
  return out;
}

Bytes encode_entity_states(std::span<const EntityStateEntry> entries) {
  const std::size_t n = std::min(entries.size(), MAX_ENTITY_STATES);
  Bytes out;
  out.reserve(1 + n * (2 + entity_state_size(0)));
  stream::write_u8(out, static_cast<std::uint8_t>(n));
  for (const auto& e : entries.first(n)) {
    stream::write_u16(out, e.entity_id);
    encode_entity_state(e.state, out);
  }
  return out;
}

Bytes encode_rider_left(std::uint16_t entity_id) {
  Bytes out;
  stream::write_u16(out, entity_id);
  return out;
}

Bytes encode_quest_progress(const QuestProgress& p) {
  Bytes out;
  out.reserve(100);
  for (std::uint32_t v : {p.quest, p.state, p.data, p.echo, p.rider_xp, p.rider_level}) {
    stream::write_u32(out, v);
  }
  for (std::uint32_t v : p.run_of_four) stream::write_u32(out, v);
  stream::write_u32(out, p.rider_level_floor);
  stream::write_u32(out, p.rider_next_level);
  stream::write_i32(out, p.money);
  stream::write_u32(out, p.horse_xp);
  stream::write_u32(out, p.horse_level);
  for (std::uint32_t v : p.run_of_five) stream::write_u32(out, v);
  stream::write_u32(out, p.horse_level_floor);
  stream::write_u32(out, p.horse_next_level);
  for (std::uint32_t v : p.faction.value_or(std::array<std::uint32_t, 3>{})) {
    stream::write_u32(out, v);
  }
  return out;
}

Bytes encode_vet_reply(std::uint8_t care_flags, std::uint8_t wellbeing, std::uint32_t star_coins) {
  Bytes out;
  stream::write_u8(out, care_flags);
  stream::write_u32(out, wellbeing);
  stream::write_u32(out, star_coins);
  return out;
}

Bytes encode_training_reply(std::uint32_t horse_level, std::uint32_t horse_xp,
                            std::uint32_t level_floor, std::uint32_t next_level,
                            std::uint32_t star_coins) {
  Bytes out;
  for (std::uint32_t v : {horse_level, horse_xp, level_floor, next_level, star_coins}) {
    stream::write_u32(out, v);
  }
  return out;
}

Bytes encode_care_values(std::uint32_t horse_id, std::uint8_t care_flags, std::uint8_t wellbeing) {
  Bytes out;
  stream::write_u32(out, horse_id);
  stream::write_u8(out, care_flags);
  stream::write_u32(out, wellbeing);
  return out;
}

Bytes encode_race_result(const std::optional<std::array<std::uint32_t, 3>>& stored) {
  Bytes out;
  if (!stored) {
    stream::write_u32(out, 0);
    return out;
  }
  stream::write_u32(out, 1);
  for (std::uint32_t v : *stored) stream::write_u32(out, v);
  return out;
}

Bytes encode_highscores(std::uint32_t competition, std::uint8_t own_row,
                        std::span<const HighscoreRow> rows) {
  Bytes out;
  stream::write_u32(out, competition);
  stream::write_u32(out, own_row);
  stream::write_u32(out, static_cast<std::uint32_t>(rows.size()));
  for (const auto& row : rows) {
    stream::write_bytes(out, row.name);
    stream::write_u32(out, row.value);
  }
  return out;
}

Bytes encode_actor_sync(std::string_view path, std::uint32_t arg, std::uint32_t sender) {
  Bytes out;
  out.reserve(12 + path.size());
  stream::write_bytes(out, path);
  stream::write_u32(out, arg);
  stream::write_u32(out, sender);
  return out;
}

Bytes encode_care_help(std::uint32_t days, std::span<const CareHelpHorse> horses) {
  Bytes out;
  out.reserve(12 + 8 * horses.size());
  stream::write_u32(out, 0);
  stream::write_u32(out, days);
  stream::write_u32(out, static_cast<std::uint32_t>(horses.size()));
  for (const auto& h : horses) {
    stream::write_u32(out, h.horse_id);
    stream::write_u32(out, h.wellbeing);
  }
  return out;
}

}  // namespace hollimar::messages
