// Reads a player record (the body of message 23) and horse records back into their fields, as
// the game client walks them, for tests that check what a rider was sent. A record cut short
// throws.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/records.hpp"
#include "proto/stream.hpp"

namespace hollimar::messages::testing {

// Walks a record from front to back through the shared cursor `r_`. Each read moves the cursor, so
// the order of the statements is the record's layout: moving or dropping one shifts the fields
// after it. One reader can take several records in a row, as read_stable_horses does.
class PlayerReader {
 public:
  explicit PlayerReader(std::span<const std::uint8_t> body) : r_(body) {}

  PlayerRecord read() {
    PlayerRecord p;
    p.entity_id = u16();
    skip(1);
    p.subscription = u8();
    skip(1 + 1 + 8);
    // This byte decides the shape of the rest: with 1 the record also carries the own block, the
    // own-shape horse and the own tail; otherwise the block and tail are absent and the horse has
    // the short head.
    const bool own = u8() == 1;
    p.character_id = u32();
    p.first_name = text();
    p.last_name = text();
    p.xp = u32();
    p.level = u32();
    p.stars = u32();
    skip(16);
    p.level_floor = u32();
    p.next_level = u32();
    if (own) p.own = own_block();
    for (std::string& t : p.look) t = text();
    skip(1);
    p.pose = value(read_pose(r_));
    skip(2);
    p.horse = horse(own);
    // `p.own` was filled above under the same flag, so the dereference finds a value.
    if (own) own_tail(*p.own);
    return p;
  }

  // One horse record in the own or the other shape.
  HorseRecord read_horse(bool own) { return horse(own); }
  std::uint32_t read_u32() { return u32(); }
  std::size_t remaining() const { return r_.remaining(); }

 private:
  template <typename T>
  static T value(stream::Result<T> read) {
    // A failed read becomes an exception here, so the methods can use fields without checking each
    // one.
    if (!read) throw std::runtime_error(stream::describe_truncated(read.error()));
    return *read;
  }
  std::uint8_t u8() { return value(stream::read_u8(r_)); }
  std::uint16_t u16() { return value(stream::read_u16(r_)); }
  std::uint32_t u32() { return value(stream::read_u32(r_)); }
  std::int32_t i32() { return value(stream::read_i32(r_)); }
  float f32() { return value(stream::read_f32(r_)); }
  std::string text() { return value(stream::read_string(r_)); }
  // Reads byte by byte, so skipping past the end throws as well.
  void skip(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) u8();
  }

  PlayerOwnPart own_block() {
    PlayerOwnPart o;
    skip(4);  // an empty text
    o.account_id = u32();
    o.money = i32();
    o.star_money = i32();
    o.server_ms = u32();
    o.hour = u32();
    o.minute = u32();
    o.second = u32();
    o.hour_fraction = f32();
    o.weekday = u32();
    o.day_of_month = u32();
    skip(4);
    o.release_version = u32();
    return o;
  }

  HorseRecord horse(bool own) {
    HorseRecord h;
    if (own) {
      h.shape = u8();
      h.stall = u8();
      skip(5);
      h.level_floor = u32();
      h.next_level = u32();
      for (float& c : h.care) c = f32();
      skip(4);
    } else {
      // The other shape carries no shape byte, so the field is set from the constant. From the id
      // on, both shapes are read alike.
      h.shape = HORSE_OTHER_SHAPE;
      h.owner_character_id = u32();
    }
    h.id = u32();
    h.name = text();
    h.xp = u32();
    h.level = u32();
    h.pose = value(read_pose(r_));
    for (std::string& t : h.look) t = text();
    h.wellbeing = u8();
    h.care_flags_today = u8();
    h.type_id = u32();
    return h;
  }

  template <typename Entry, typename ReadOne>
  std::vector<Entry> list(ReadOne read_one) {
    const std::uint32_t count = u32();
    // Entries take at least one byte each, so a count above the bytes left cannot be true. The
    // check comes before the allocation: a count of 0xFFFFFFFF in a short record throws here
    // instead of asking for that many entries. A smaller count that is still too large throws from
    // a read in the loop.
    if (count > r_.remaining()) throw std::runtime_error("list count beyond the record's end");
    std::vector<Entry> out(count);
    for (Entry& e : out) read_one(e);
    return out;
  }

  // Each list starts with a u32 count, and the next part begins right after its last entry. An
  // item takes 2 + 1 + 1 + 2 = 6 bytes, so a list of three takes 4 + 18 = 22.
  void own_tail(PlayerOwnPart& o) {
    o.original_horse_name = text();
    o.items = list<ItemEntry>([&](ItemEntry& e) {
      e.item = u16();
      e.container = u8();
      e.slot = u8();
      e.count = u16();
    });
    o.achievements = list<AchievementEntry>([&](AchievementEntry& e) {
      e.id = u16();
      e.progress = u16();
    });
    o.factions = list<FactionEntry>([&](FactionEntry& e) {
      e.faction = u16();
      e.reputation = u16();
      e.tier = u8();
    });
    o.quests = list<QuestEntry>([&](QuestEntry& e) {
      e.quest = u16();
      e.state = u8();
      e.data = u8();
      e.days = u16();
    });
    o.home_location = u32();
    o.locations = list<LocationEntry>([&](LocationEntry& e) {
      e.location = u16();
      e.visits = u16();
      e.star_mask = u32();
    });
    o.race_bests = list<RaceBestEntry>([&](RaceBestEntry& e) {
      e.competition = u16();
      e.seconds = f32();
    });
  }

  stream::Reader r_;
};

// The record of a message-23 body.
inline PlayerRecord read_player(std::span<const std::uint8_t> body) {
  // Bytes after the record are not looked at here.
  return PlayerReader(body).read();
}

// The records of a 164 or 174 body (a u32 count, then own-shape records); a body with bytes
// after the last record throws.
inline std::vector<HorseRecord> read_stable_horses(std::span<const std::uint8_t> body) {
  PlayerReader reader(body);
  const std::uint32_t count = reader.read_u32();
  if (count > reader.remaining()) throw std::runtime_error("horse count beyond the body's end");
  std::vector<HorseRecord> horses(count);
  for (HorseRecord& h : horses) h = reader.read_horse(true);
  if (reader.remaining() != 0) throw std::runtime_error("bytes after the last horse record");
  return horses;
}

}  // namespace hollimar::messages::testing
