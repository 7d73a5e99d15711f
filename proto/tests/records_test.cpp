/*
 * Horse and player records are encoded and the bytes are walked back in layout order, so a field
 * that moves, grows or disappears shows up as a mismatch. The sample functions build records with
 * telling values, and the check functions consume the bytes from a shared cursor, which makes the
 * order of the checks the order of the wire layout. A player record embeds a horse record, so its
 * checks reuse the horse's. Further tests pin message ids, exact sizes and list framing, and a
 * round trip through the test support reader confirms that both player shapes can be read back in
 * full.
 */
#include "proto/records.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <vector>

#include "base/bytes.hpp"
#include "tests/support/proto/player_reader.hpp"

namespace hollimar::messages {
namespace {

using B = std::vector<std::uint8_t>;
using stream::Reader;

// Reads back what the encoders wrote, field by field, the way the client walks the record.
struct Walk {
  // The cursor that all checks on one body share. Each read moves it on, so a missing or extra
  // read shifts everything after it, and a test ends by checking that nothing remains.
  Reader r;
  explicit Walk(const B& b) : r(b) {}
  // The readers here dereference their result at once, so they expect the bytes asked for to be
  // present.
  std::uint8_t u8() { return *stream::read_u8(r); }
  std::uint16_t u16() { return *stream::read_u16(r); }
  std::uint32_t u32() { return *stream::read_u32(r); }
  float f32() { return *stream::read_f32(r); }
  std::string text() { return *stream::read_string(r); }
  Pose pose() { return *read_pose(r); }
  void zeros(std::size_t n) {
    // The read has already moved the cursor, so the offset reported is one back. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(u8(), 0) << "at " << r.pos - 1;
  }
};

// The shape picks the layout: 0 and 1 are written with the own prefix, HORSE_OTHER_SHAPE with the
// short one. Fields that the chosen shape does not write are filled in all the same.
HorseRecord sample_horse(std::uint8_t shape) {
  HorseRecord h;
  h.shape = shape;
  h.stall = 3;
  h.level_floor = 100;
  h.next_level = 250;
  // One ordinary value and three that the encoder must replace with 0, so that the clean-up is
  // tested in every own-shape body.
  h.care = {0.5f, -2.5f, std::numeric_limits<float>::quiet_NaN(),
            std::numeric_limits<float>::infinity()};
  h.owner_character_id = 44;
  h.id = 9001;
  h.name = "Storm";
  h.xp = 120;
  h.level = 2;
  h.pose = Pose{{1.0f, 2.0f, 3.0f}, {0.0f, 0.0f, 0.0f, 1.0f}};
  // Numbered texts reveal a swapped pair, and "h10" to "h12" are one byte longer than the rest,
  // which the size sums have to allow for.
  for (std::size_t i = 0; i < h.look.size(); ++i) h.look[i] = "h" + std::to_string(i);
  // Over the cap of 7 on purpose, so the byte written differs from the field.
  h.wellbeing = 12;
  h.care_flags_today = 0x05;
  h.type_id = 17;
  return h;
}

// Reads one horse from the cursor and leaves it on the byte after the record, so calls can follow
// one another in a list. The care values are compared with literals, so an own-shape horse must
// carry the care values of sample_horse.
void check_horse(Walk& w, const HorseRecord& h) {
  // The own prefix takes 1 + 1 + 5 + 4 + 4 + 16 + 4 = 35 bytes, the other only the 4 of the
  // owner's id. From the horse's id on, both shapes are alike.
  if (h.own_shape()) {
    EXPECT_EQ(w.u8(), h.shape);
    EXPECT_EQ(w.u8(), h.stall);
    w.zeros(5);
    EXPECT_EQ(w.u32(), h.level_floor);
    EXPECT_EQ(w.u32(), h.next_level);
    // Care values: negative, NaN and infinite go out as 0.
    EXPECT_EQ(w.f32(), 0.5f);
    EXPECT_EQ(w.f32(), 0.0f);
    EXPECT_EQ(w.f32(), 0.0f);
    EXPECT_EQ(w.f32(), 0.0f);
    EXPECT_EQ(w.u32(), 0u);
  } else {
    EXPECT_EQ(w.u32(), h.owner_character_id);
  }
  EXPECT_EQ(w.u32(), h.id);
  EXPECT_EQ(w.text(), h.name);
  EXPECT_EQ(w.u32(), h.xp);
  EXPECT_EQ(w.u32(), h.level);
  // A pose takes 20 bytes, fewer than seven 4-byte floats would, so this exact comparison relies
  // on sample values that survive the packing.
  EXPECT_EQ(w.pose(), h.pose);
  for (const auto& t : h.look) EXPECT_EQ(w.text(), t);
  EXPECT_EQ(w.u8(), std::min<std::uint8_t>(h.wellbeing, 7));
  EXPECT_EQ(w.u8(), h.care_flags_today);
  EXPECT_EQ(w.u32(), h.type_id);
}

TEST(HorseRecordCodec, ShapesFieldByField) {
  for (std::uint8_t shape : {std::uint8_t{0}, std::uint8_t{1}, HORSE_OTHER_SHAPE}) {
    SCOPED_TRACE(int(shape));
    const HorseRecord h = sample_horse(shape);
    const B body = encode_horse_body(h);
    // Common part: id, name, xp, level, pose, 13 look texts ("h0" .. "h12"), 1, 1, 4.
    const std::size_t common = 4 + 9 + 4 + 4 + 20 + (13 * 6 + 3) + 1 + 1 + 4;
    // The common part comes to 128 bytes, where each text costs 4 bytes of length plus its
    // characters: "Storm" is 9. The whole body is therefore 163 bytes in an own shape and 132 in
    // the other.
    EXPECT_EQ(body.size(), (shape == HORSE_OTHER_SHAPE ? 4 : 35) + common);
    Walk w(body);
    check_horse(w, h);
    EXPECT_EQ(w.r.remaining(), 0u);
  }
}

TEST(HorseRecordCodec, WellbeingIsCappedAtSeven) {
  for (int wb : {0, 6, 7, 8, 12, 255}) {
    HorseRecord h = sample_horse(0);
    h.wellbeing = static_cast<std::uint8_t>(wb);
    const B body = encode_horse_body(h);
    // The capped byte is followed by the care flags (1 byte) and the type id (4 bytes), which puts
    // it sixth from the end.
    EXPECT_EQ(body[body.size() - 6], std::min(wb, 7)) << wb;
  }
}

TEST(HorseRecordCodec, StableMessages) {
  // An empty list is still a body: a 32-bit count of zero.
  EXPECT_EQ(encode_stable_horses({}), (B{0, 0, 0, 0}));

  const std::vector<HorseRecord> horses{sample_horse(1), sample_horse(0)};
  const B list = encode_stable_horses(horses);
  // After the count the records follow with nothing between them, so the second check starts in
  // the right place only if the first consumed its record exactly.
  Walk w(list);
  EXPECT_EQ(w.u32(), 2u);
  check_horse(w, horses[0]);
  check_horse(w, horses[1]);
  EXPECT_EQ(w.r.remaining(), 0u);

  const B bought = encode(BoughtHorse{horses[0]});
  Walk b(bought);
  // A purchase opens with a 32-bit 0. The refusal goes out under the same id with a 1 there, so
  // this value tells the two apart.
  EXPECT_EQ(b.u32(), 0u);
  check_horse(b, horses[0]);
  EXPECT_EQ(b.r.remaining(), 0u);

  // An other-shape record where the own shape belongs is still written, as its tag says.
  const B odd = encode(BoughtHorse{sample_horse(HORSE_OTHER_SHAPE)});
  EXPECT_EQ(odd.size(), 4 + encode_horse_body(sample_horse(HORSE_OTHER_SHAPE)).size());
}

// The stable messages' bodies and the ids they go out under.
TEST(HorseRecordCodec, StableMessageIdsAndBodies) {
  const std::vector<HorseRecord> horses{sample_horse(1), sample_horse(0)};
  const B list = encode_stable_horses(horses);
  const B one = encode_horse_body(horses[0]);
  B bought{0, 0, 0, 0};
  bought.insert(bought.end(), one.begin(), one.end());
  // The expected ids are written as plain numbers, so a changed ID constant fails here instead of
  // agreeing with itself.
  struct Case {
    int id;
    int want_id;
    B got;
    B want;
  };
  const Case cases[] = {
      {BoughtHorse::ID, 161, encode(BoughtHorse{horses[0]}), bought},
      {HorsePurchaseRefused::ID, 161, encode(HorsePurchaseRefused{}), B{1, 0, 0, 0}},
      {StableReport::ID, 164, encode(StableReport{horses}), list},
      {IslandReport::ID, 174, encode(IslandReport{horses}), list},
      {OtherRidersHorse::ID, 165, encode(OtherRidersHorse{horses[0]}), one},
      {HorseToIsland::ID, 175, encode(HorseToIsland{horses[0]}), one},
      {HorseFromIsland::ID, 176, encode(HorseFromIsland{horses[0]}), one},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id, c.want_id);
    EXPECT_EQ(c.got, c.want) << c.want_id;
  }
  EXPECT_EQ(PlayerRecord::ID, 23);
}

PlayerRecord sample_player(bool own) {
  PlayerRecord p;
  // Two different bytes, so a swapped byte order would be noticed.
  p.entity_id = 0x0102;
  p.subscription = 4;
  p.character_id = 77;
  p.first_name = "Ann";
  p.last_name = "Lee";
  p.xp = 300;
  p.level = own ? 0 : 3;
  p.stars = 9;
  p.level_floor = 200;
  p.next_level = 450;
  for (std::size_t i = 0; i < p.look.size(); ++i) p.look[i] = "p" + std::to_string(i);
  p.pose = Pose{{-152.054f, 25.939f, -417.942f}, {0.0f, 1.0f, 0.0f, -1.0f}};
  // The horse's shape follows the player's: the own record carries an own-shape horse.
  p.horse = sample_horse(own ? 1 : HORSE_OTHER_SHAPE);
  if (own) {
    PlayerOwnPart o;
    o.account_id = 5;
    o.money = 1500;
    // Negative on purpose: it must go out as 0xFFFFFFFE.
    o.star_money = -2;
    o.server_ms = 123456;
    o.hour = 13;
    o.minute = 30;
    o.second = 59;
    o.hour_fraction = 13.5f;
    o.weekday = 7;
    o.day_of_month = 31;
    o.release_version = 3903;
    o.original_horse_name = "Storm";
    // The second item has every field at its maximum, which would expose a field written too
    // narrow. The lists below mix small values with limits in the same way.
    o.items = {{100, 1, 2, 3}, {0xFFFF, 255, 255, 0xFFFF}};
    o.achievements = {{4, 5}};
    o.factions = {{6, 65535, 5}};
    o.quests = {{7, 255, 1, 12}};
    o.home_location = 88;
    o.locations = {{9, 2, 0x80000001}};
    o.race_bests = {{3, 61.5f}, {8, 99.25f}};
    // Having this part is what makes the record an own one; the flag byte in the head is checked
    // against it.
    p.own = o;
  }
  return p;
}

// The start that both shapes share. The fields before the flag add up to 2 + 1 + 1 + 1 + 1 + 8 =
// 14 bytes, so the flag is byte 14 and the character id starts at 15.
void check_player_head(Walk& w, const PlayerRecord& p) {
  EXPECT_EQ(w.u16(), p.entity_id);
  EXPECT_EQ(w.u8(), 0);
  EXPECT_EQ(w.u8(), p.subscription);
  // The subscription is written twice, in neighbouring bytes.
  EXPECT_EQ(w.u8(), p.subscription);
  EXPECT_EQ(w.u8(), 0);
  w.zeros(8);
  EXPECT_EQ(w.u8(), p.own ? 1 : 0);
  EXPECT_EQ(w.u32(), p.character_id);
  EXPECT_EQ(w.text(), p.first_name);
  EXPECT_EQ(w.text(), p.last_name);
  EXPECT_EQ(w.u32(), p.xp);
  EXPECT_EQ(w.u32(), p.level);
  EXPECT_EQ(w.u32(), p.stars);
  w.zeros(16);
  EXPECT_EQ(w.u32(), p.level_floor);
  EXPECT_EQ(w.u32(), p.next_level);
}

// Also common to both shapes, but not at the same offset: in the own record the block of account,
// money and clock values comes between the head and this part.
void check_player_middle(Walk& w, const PlayerRecord& p) {
  for (const auto& t : p.look) EXPECT_EQ(w.text(), t);
  EXPECT_EQ(w.u8(), 9);
  EXPECT_EQ(w.pose(), p.pose);
  EXPECT_EQ(w.u16(), 0);
  check_horse(w, p.horse);
}

TEST(PlayerRecordCodec, OtherShapeFieldByField) {
  const PlayerRecord p = sample_player(false);
  const B body = encode(p);
  Walk w(body);
  check_player_head(w, p);
  check_player_middle(w, p);
  // The other tail is exactly 8 zero bytes.
  EXPECT_EQ(w.r.remaining(), 8u);
  w.zeros(8);
}

TEST(PlayerRecordCodec, OwnShapeFieldByField) {
  const PlayerRecord p = sample_player(true);
  const B body = encode(p);
  Walk w(body);
  check_player_head(w, p);
  const PlayerOwnPart& o = *p.own;
  // The own block starts with an empty text, 4 bytes of length alone, and twelve 32-bit values
  // follow, 52 bytes in all.
  EXPECT_EQ(w.text(), "");
  EXPECT_EQ(w.u32(), o.account_id);
  EXPECT_EQ(w.u32(), 1500u);
  EXPECT_EQ(w.u32(), 0xFFFFFFFEu);
  EXPECT_EQ(w.u32(), o.server_ms);
  EXPECT_EQ(w.u32(), 13u);
  EXPECT_EQ(w.u32(), 30u);
  EXPECT_EQ(w.u32(), 59u);
  EXPECT_EQ(w.f32(), 13.5f);
  EXPECT_EQ(w.u32(), 7u);
  EXPECT_EQ(w.u32(), 31u);
  EXPECT_EQ(w.u32(), 0u);
  EXPECT_EQ(w.u32(), 3903u);
  check_player_middle(w, p);

  EXPECT_EQ(w.text(), "Storm");
  // Every list is a 32-bit count followed by its entries without padding. An item takes 2 + 1 + 1
  // + 2 = 6 bytes.
  EXPECT_EQ(w.u32(), 2u);
  EXPECT_EQ(w.u16(), 100);
  EXPECT_EQ(w.u8(), 1);
  EXPECT_EQ(w.u8(), 2);
  EXPECT_EQ(w.u16(), 3);
  EXPECT_EQ(w.u16(), 0xFFFF);
  EXPECT_EQ(w.u8(), 255);
  EXPECT_EQ(w.u8(), 255);
  EXPECT_EQ(w.u16(), 0xFFFF);
  EXPECT_EQ(w.u32(), 1u);  // achievements
  EXPECT_EQ(w.u16(), 4);
  EXPECT_EQ(w.u16(), 5);
  EXPECT_EQ(w.u32(), 1u);  // factions
  EXPECT_EQ(w.u16(), 6);
  EXPECT_EQ(w.u16(), 65535);
  EXPECT_EQ(w.u8(), 5);
  EXPECT_EQ(w.u32(), 1u);  // quests
  EXPECT_EQ(w.u16(), 7);
  EXPECT_EQ(w.u8(), 255);
  EXPECT_EQ(w.u8(), 1);
  EXPECT_EQ(w.u16(), 12);
  EXPECT_EQ(w.u32(), 88u);  // home location
  EXPECT_EQ(w.u32(), 1u);   // locations
  EXPECT_EQ(w.u16(), 9);
  EXPECT_EQ(w.u16(), 2);
  EXPECT_EQ(w.u32(), 0x80000001u);
  EXPECT_EQ(w.u32(), 2u);  // race bests
  EXPECT_EQ(w.u16(), 3);
  EXPECT_EQ(w.f32(), 61.5f);
  EXPECT_EQ(w.u16(), 8);
  EXPECT_EQ(w.f32(), 99.25f);
  // The fixed end after the last list: 14 + 4 + 4 + 64 = 86 bytes, the same however long the lists
  // are.
  w.zeros(14);
  EXPECT_EQ(w.u32(), 0u);
  EXPECT_EQ(w.u32(), 15u);
  w.zeros(64);
  EXPECT_EQ(w.r.remaining(), 0u);
}

// Measures the fixed cost of the own shape as a difference of two sizes. With the lists empty and
// the horse made equal, everything the two records share cancels out, which leaves 52 + 123 - 8 =
// 167 bytes.
TEST(PlayerRecordCodec, EmptyOwnTailSize) {
  PlayerRecord p = sample_player(true);
  p.own->items.clear();
  p.own->achievements.clear();
  p.own->factions.clear();
  p.own->quests.clear();
  p.own->locations.clear();
  p.own->race_bests.clear();
  const std::size_t own = encode(p).size();
  PlayerRecord other = sample_player(false);
  other.level = p.level;
  other.horse = p.horse;  // same horse bytes apart from the prefix
  const std::size_t others = encode(other).size();
  // Own block 52 bytes; own tail: text 9, six counts 24, home 4, 14 + 8 + 64; other tail 8.
  EXPECT_EQ(own - others, 52u + (9 + 24 + 4 + 14 + 8 + 64) - 8u);
}

// What the self-test client reads of the own record: entity id, the full-record flag at
// byte 14 and, from byte 15 on, the character id and both names.
TEST(PlayerRecordCodec, SelfTestViewOfTheRecord) {
  for (bool own : {true, false}) {
    const B body = encode(sample_player(own));
    ASSERT_GT(body.size(), 15u);
    EXPECT_EQ(bytes::u16_at(body, 0), 0x0102);
    EXPECT_EQ(body[14], own ? 1 : 0);
    Reader r(body);
    // Jumps over the head straight to the character id, so this test fails if anything before it
    // changes size, even where the field checks were adjusted to match.
    r.pos = 15;
    EXPECT_EQ(*stream::read_u32(r), 77u);
    EXPECT_EQ(*stream::read_string(r), "Ann");
    EXPECT_EQ(*stream::read_string(r), "Lee");
  }
}

// The tests' record reader reads back every field the encoder wrote: encoding what it read
// gives the same bytes, in both shapes.
TEST(PlayerRecordCodec, TestReaderReadsBackWhatWasWritten) {
  for (bool own : {false, true}) {
    PlayerRecord p = sample_player(own);
    // Four different values that the encoder passes through, and below them a wellbeing under the
    // cap, so a lost or swapped field cannot hide behind a replaced one.
    p.horse.care = {0.5f, 1.5f, 2.5f, 3.5f};
    p.horse.wellbeing = 6;
    const B body = encode(p);
    const PlayerRecord back = testing::read_player(body);
    // Compares bytes, which covers every written field at once. Fields that the shape does not
    // write are not compared.
    EXPECT_EQ(encode(back), body) << own;
    EXPECT_EQ(back.own.has_value(), own);
    EXPECT_EQ(back.horse.xp, p.horse.xp);
  }
  B cut = encode(sample_player(true));
  // The fixed end is 86 bytes and the two race bests before it take 4 + 12, so cutting 100 leaves
  // the record broken off inside the count of race bests. The reader must throw there and not
  // return a partial record.
  cut.resize(cut.size() - 100);
  EXPECT_THROW(testing::read_player(cut), std::runtime_error);
}

}  // namespace
}  // namespace hollimar::messages
