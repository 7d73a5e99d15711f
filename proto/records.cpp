/*
 * Serialises rider and horse records into the message bodies the game client receives, appending
 * field after field to one growing buffer. The fields carry no names or tags, so the order and
 * width of the writes are the format itself. The player encoder writes the common fields and, when
 * the own part is present, adds the own block before the look texts and the own tail after the
 * horse. The stable messages reuse the same horse encoder, so a change there reaches them too.
 */
#include "proto/records.hpp"

#include <algorithm>
#include <cmath>

namespace hollimar::messages {

using stream::Bytes;

namespace {

// A care value goes out unchanged when it is a finite number not below zero, else as 0.
float wire_care(float v) { return std::isfinite(v) && v >= 0.0f ? v : 0.0f; }

void write_zeros(Bytes& out, std::size_t n) { out.insert(out.end(), n, 0); }

// Thirteen fields of four bytes, 52 in all; adding or dropping one shifts everything after it.
void write_own_block(Bytes& out, const PlayerOwnPart& own) {
  stream::write_u32(out, 0);  // an empty text
  stream::write_u32(out, own.account_id);
  stream::write_i32(out, own.money);
  stream::write_i32(out, own.star_money);
  stream::write_u32(out, own.server_ms);
  stream::write_u32(out, own.hour);
  stream::write_u32(out, own.minute);
  stream::write_u32(out, own.second);
  stream::write_f32(out, own.hour_fraction);
  stream::write_u32(out, own.weekday);
  stream::write_u32(out, own.day_of_month);
  stream::write_u32(out, 0);
  stream::write_u32(out, own.release_version);
}

// The reader learns from this count how many entries follow, so the loop after it must write the
// whole list. An empty list is just u32 0.
template <typename T>
void write_count(Bytes& out, const std::vector<T>& list) {
  stream::write_u32(out, static_cast<std::uint32_t>(list.size()));
}

// Entries go out field by field, since copying the structs would send their padding: a
// FactionEntry is 2 + 2 + 1 = 5 bytes here but normally 6 in memory.
void write_own_tail(Bytes& out, const PlayerOwnPart& own) {
  stream::write_bytes(out, own.original_horse_name);
  write_count(out, own.items);
  for (const auto& e : own.items) {
    stream::write_u16(out, e.item);
    stream::write_u8(out, e.container);
    stream::write_u8(out, e.slot);
    stream::write_u16(out, e.count);
  }
  write_count(out, own.achievements);
  for (const auto& e : own.achievements) {
    stream::write_u16(out, e.id);
    stream::write_u16(out, e.progress);
  }
  write_count(out, own.factions);
  for (const auto& e : own.factions) {
    stream::write_u16(out, e.faction);
    stream::write_u16(out, e.reputation);
    stream::write_u8(out, e.tier);
  }
  write_count(out, own.quests);
  for (const auto& e : own.quests) {
    stream::write_u16(out, e.quest);
    stream::write_u8(out, e.state);
    stream::write_u8(out, e.data);
    stream::write_u16(out, e.days);
  }
  stream::write_u32(out, own.home_location);
  write_count(out, own.locations);
  for (const auto& e : own.locations) {
    stream::write_u16(out, e.location);
    stream::write_u16(out, e.visits);
    stream::write_u32(out, e.star_mask);
  }
  write_count(out, own.race_bests);
  for (const auto& e : own.race_bests) {
    stream::write_u16(out, e.competition);
    stream::write_f32(out, e.seconds);
  }
  // u32 0, three u16 0, u32 0; then u32 0, u32 15; then 64 zero bytes.
  write_zeros(out, 4 + 2 + 2 + 2 + 4);
  stream::write_u32(out, 0);
  stream::write_u32(out, 15);
  write_zeros(out, 64);
}

}  // namespace

// The own prefix takes 1 + 1 + 5 + 4 + 4 + 16 + 4 = 35 bytes, the other one only the 4-byte owner
// id. A shape other than 2 goes out as the first byte; shape 2 is not written, so the reader must
// know the layout from the message around it.
void encode_horse(const HorseRecord& horse, Bytes& out) {
  if (horse.own_shape()) {
    stream::write_u8(out, horse.shape);
    stream::write_u8(out, horse.stall);
    write_zeros(out, 5);
    stream::write_u32(out, horse.level_floor);
    stream::write_u32(out, horse.next_level);
    for (float c : horse.care) stream::write_f32(out, wire_care(c));
    stream::write_u32(out, 0);
  } else {
    stream::write_u32(out, horse.owner_character_id);
  }
  stream::write_u32(out, horse.id);
  stream::write_bytes(out, horse.name);
  stream::write_u32(out, horse.xp);
  stream::write_u32(out, horse.level);
  write_pose(out, horse.pose);
  for (const auto& text : horse.look) stream::write_bytes(out, text);
  stream::write_u8(out, std::min(horse.wellbeing, MAX_WIRE_WELLBEING));
  stream::write_u8(out, horse.care_flags_today);
  stream::write_u32(out, horse.type_id);
}

Bytes encode(const PlayerRecord& p) {
  Bytes out;
  out.reserve(p.own ? 512 : 256);
  stream::write_u16(out, p.entity_id);
  stream::write_u8(out, 0);
  stream::write_u8(out, p.subscription);
  stream::write_u8(out, p.subscription);
  stream::write_u8(out, 0);
  write_zeros(out, 8);
  // At offset 14 (2 + 4 + 8); it is 1 exactly when the own block and own tail are written.
  stream::write_u8(out, p.own ? 1 : 0);
  stream::write_u32(out, p.character_id);
  stream::write_bytes(out, p.first_name);
  stream::write_bytes(out, p.last_name);
  stream::write_u32(out, p.xp);
  stream::write_u32(out, p.level);
  stream::write_u32(out, p.stars);
  write_zeros(out, 16);
  stream::write_u32(out, p.level_floor);
  stream::write_u32(out, p.next_level);
  if (p.own) write_own_block(out, *p.own);
  for (const auto& text : p.look) stream::write_bytes(out, text);
  stream::write_u8(out, 9);
  write_pose(out, p.pose);
  stream::write_u16(out, 0);
  // The horse follows its own shape tag and not p.own, so whoever builds the record has to make
  // the two agree.
  encode_horse(p.horse, out);
  if (p.own) {
    write_own_tail(out, *p.own);
  } else {
    write_zeros(out, 8);  // u32 0, then an empty text
  }
  return out;
}

Bytes encode_stable_horses(std::span<const HorseRecord> horses) {
  Bytes out;
  stream::write_u32(out, static_cast<std::uint32_t>(horses.size()));
  for (const auto& h : horses) encode_horse(h, out);
  return out;
}

Bytes encode_horse_body(const HorseRecord& horse) {
  Bytes out;
  encode_horse(horse, out);
  return out;
}

// The stable messages only ever carry the rider's own horses; a record in the other shape
// is still written as its tag says, so a caller's mistake cannot stop the server.
Bytes encode(const BoughtHorse& m) {
  // Tells a purchase from the refusal, which has the same message id and is a lone u32 1.
  Bytes out;
  stream::write_u32(out, 0);
  encode_horse(m.horse, out);
  return out;
}

Bytes encode(const HorsePurchaseRefused&) { return stream::u32_bytes({1}); }

}  // namespace hollimar::messages
