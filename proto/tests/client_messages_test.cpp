/*
 * Checks the decoders of the client messages, and some of the matching encoders, against bodies
 * built field by field. Bodies cut at chosen lengths pin down the exact Truncated, where `at` is
 * the start of the element that failed and `needed` is the number of bytes it still lacked, so a
 * changed field order or width shows up as a wrong offset. Other cases append bytes after the last
 * field and expect them to be ignored. The tests share only small builders and no state, so they
 * can run in any order.
 */
#include "proto/client_messages.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "proto/tests/body_bytes.hpp"

namespace hollimar::messages {
namespace {

using stream::Truncated;
using K = ItemActionKind;
using testing::B;
using testing::cat;
using testing::prefix;
using testing::text;
using testing::u32s;

TEST(Login, RoundTripAndLayout) {
  // The arguments follow the wire order, name, number, text, while the Login struct below is
  // initialised with both texts first and the number last.
  const B body = encode_login("rider", 0x01020304, "tick");
  EXPECT_EQ(body, cat(cat(text("rider"), u32s({0x01020304})), text("tick")));
  auto login = decode_login(body);
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(*login, (Login{"rider", "tick", 0x01020304}));
  // Bytes after the last field are ignored.
  EXPECT_TRUE(decode_login(cat(body, B{1, 2, 3})).has_value());
}

TEST(Login, TruncationTable) {
  const B body = encode_login("rider", 7, "tick");  // 9 + 4 + 8 = 21 bytes
  struct Case {
    B bytes;
    Truncated want;
  };
  // The name's length is at 0, its 5 bytes at 4, the number at 9, the second length at 13 and its
  // 4 bytes at 17. Cutting at 6 leaves 2 of the name's 5 bytes, hence at 4, needed 3. The last two
  // rows declare lengths above MAX_TEXT_BYTES: there `needed` is the whole declared length, even
  // though all 65537 bytes of the first one are present.
  const Case cases[] = {
      {{}, {0, 4}},
      {prefix(body, 3), {0, 1}},
      {prefix(body, 6), {4, 3}},
      {prefix(body, 9), {9, 4}},
      {prefix(body, 15), {13, 2}},
      {prefix(body, 19), {17, 2}},
      {cat(u32s({65537}), B(65537, 'a')), {4, 65537}},
      {cat(cat(text("a"), u32s({1})), u32s({0x10000001})), {13, 0x10000001}},
  };
  for (const auto& c : cases) {
    auto r = decode_login(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.bytes.size();
    EXPECT_EQ(r.error(), c.want) << stream::debug_text(r.error());
  }
}

// Builds a state whose optional parts match its motion kind, so that a decoded copy can equal it.
// Rotation components and the unit value are only 0, 1 or -1, because those survive the i16
// encoding exactly; 0.5 would come back as 16383 / 32767 and fail the comparison.
EntityState sample_state(std::uint8_t motion) {
  EntityState s;
  s.flags = 0x07;
  s.motion = motion;
  if (motion == MOTION_WITH_ARG) s.motion_arg = 0x21;
  if (motion != MOTION_NO_POSE)
    s.motion_pose = Pose{{1.5f, -2.0f, 3.25f}, {0.0f, 1.0f, -1.0f, 1.0f}};
  s.mode = 3;
  s.pose = Pose{{-152.054f, 25.939f, -417.942f}, {1.0f, 0.0f, 0.0f, -1.0f}};
  s.scalar = 4.75f;
  s.unit_value = -1.0f;
  return s;
}

TEST(EntityStateCodec, BodySizePerMotionKind) {
  struct Case {
    std::uint8_t motion;
    std::size_t size;
  };
  // Flags, motion and mode take 3 bytes, a pose 12 + 8 = 20, the scalar 4 and the unit value 2,
  // which makes 29. A motion pose adds 20 for 49, and the motion argument one more for 50. Kinds
  // 0, 1 and 255 stand for the values without a special layout.
  const Case cases[] = {{MOTION_NO_POSE, 29}, {MOTION_WITH_ARG, 50}, {0, 49}, {1, 49}, {255, 49}};
  for (const auto& c : cases) {
    const EntityState s = sample_state(c.motion);
    B out;
    encode_entity_state(s, out);
    EXPECT_EQ(out.size(), c.size) << int(c.motion);
    EXPECT_EQ(entity_state_size(c.motion), c.size);
    stream::Reader r(out);
    auto back = decode_entity_state(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
    // The cursor must end exactly at the record's size, since records can follow one another in a
    // payload.
    EXPECT_EQ(r.pos, c.size);
    EXPECT_EQ(back->motion_pose.has_value(), c.motion != MOTION_NO_POSE);
    EXPECT_EQ(back->motion_arg.has_value(), c.motion == MOTION_WITH_ARG);
  }
}

TEST(EntityStateCodec, ExactBytesWithoutMotionPose) {
  EntityState s;
  s.flags = 0x04;
  s.motion = MOTION_NO_POSE;
  s.mode = 2;
  s.pose = Pose{{1.0f, 0.0f, -2.0f}, {0.0f, 0.0f, 0.0f, 1.0f}};
  s.scalar = 0.5f;
  s.unit_value = 0.5f;
  B out;
  encode_entity_state(s, out);
  // Spelled out by hand because a round trip would not notice an encoder and a decoder that share
  // the same mistake.
  const B want{0x04, 0x0A, 0x02,                                // flags, motion, mode
               0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00,  // x 1.0, y 0.0
               0x00, 0x00, 0x00, 0xC0,                          // z -2.0
               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x7F,  // rotation 0, 0, 0, 32767
               0x00, 0x00, 0x00, 0x3F,                          // scalar 0.5
               0xFF, 0x3F};                                     // unit 16383
  EXPECT_EQ(out, want);
}

TEST(EntityStateCodec, MissingOptionalsAreWrittenAsDefaults) {
  EntityState s;
  s.motion = MOTION_WITH_ARG;  // neither motion_arg nor motion_pose set
  B out;
  encode_entity_state(s, out);
  ASSERT_EQ(out.size(), 50u);
  // The argument follows flags and motion, so it is byte 2, and the motion pose fills bytes 3 to
  // 22. Writing defaults keeps the size tied to the motion kind alone, which a decoder relies on
  // to find the mode.
  EXPECT_EQ(out[2], 0);  // motion argument
  // Motion pose: position zeros, rotation (0, 0, 0, 1).
  EXPECT_EQ(B(out.begin() + 3, out.begin() + 23),
            (B{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x7F}));
}

TEST(EntityStateCodec, ReencodingReproducesReceivedBytes) {
  B body;
  encode_entity_state(sample_state(MOTION_WITH_ARG), body);
  // Put -32768 into the last rotation component of the pose and 12345 into the unit value.
  const std::size_t pose_rot = 2 + 1 + 20 + 1 + 12;
  body[pose_rot + 6] = 0x00;
  body[pose_rot + 7] = 0x80;
  // 0x3039 is 12345, low byte first. It has to survive the division by 32767 and the truncation on
  // the way back, as `want` leaves these two bytes unchanged.
  body[48] = 0x39;
  body[49] = 0x30;
  stream::Reader r(body);
  auto s = decode_entity_state(r);
  ASSERT_TRUE(s.has_value());
  B again;
  encode_entity_state(*s, again);
  B want = body;
  // -32768 reads as slightly below -1 and is clamped when written. 0x8000 becomes 0x8001, so only
  // the low byte differs.
  want[pose_rot + 6] = 0x01;  // -32768 comes back as -32767
  EXPECT_EQ(again, want);
}

TEST(EntityStateCodec, TruncationTable) {
  B no_pose;
  encode_entity_state(sample_state(MOTION_NO_POSE), no_pose);
  B with_arg;
  encode_entity_state(sample_state(MOTION_WITH_ARG), with_arg);
  struct Case {
    const char* name;
    B bytes;
    Truncated want;
  };
  // Without a motion pose the mode is at 2, x, y and z at 3, 7 and 11, the rotation at 15, the
  // scalar at 23 and the unit value at 27. With motion 5 the argument is at 2, the motion pose
  // starts at 3 and the mode moves to 23. Cutting at 14 leaves 3 of the 4 bytes of z, hence at 11,
  // needed 1. The two rows that report at 2 miss different fields, the argument and the mode.
  const Case cases[] = {
      {"empty", {}, {0, 1}},
      {"flags only", prefix(no_pose, 1), {1, 1}},
      {"motion 5 ends after motion", prefix(with_arg, 2), {2, 1}},
      {"motion 10 ends before mode", prefix(no_pose, 2), {2, 1}},
      {"in pose z", prefix(no_pose, 14), {11, 1}},
      {"in pose rotation", prefix(no_pose, 16), {15, 1}},
      {"before scalar", prefix(no_pose, 23), {23, 4}},
      {"in unit value", prefix(no_pose, 28), {27, 1}},
      {"in motion pose", prefix(with_arg, 10), {7, 1}},
      {"motion 5 before mode", prefix(with_arg, 23), {23, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream::Reader r(c.bytes);
    auto s = decode_entity_state(r);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), c.want) << stream::debug_text(s.error());
  }
}

TEST(QuestList, CountsAndLimit) {
  // The count says 5000 but only 4096 ids follow. Decoding still succeeds, so the decoder must cap
  // the count at 4096 before it reads; without the cap the 4097th id would end the body early.
  B big = u32s({5000});
  for (std::uint32_t i = 0; i < 4096; ++i) stream::write_u32(big, i);
  auto ids = decode_quest_list(big);
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 4096u);
  EXPECT_EQ(ids->back(), 4095u);

  // A count below the cap has to be met in full: the third id is missing at byte 12, and the two
  // ids already read are not returned.
  auto shortlist = decode_quest_list(u32s({3, 10, 11}));
  ASSERT_FALSE(shortlist.has_value());
  EXPECT_EQ(shortlist.error(), (Truncated{12, 4}));

  EXPECT_EQ(*decode_quest_list(u32s({2, 10, 11, 12})), (std::vector<std::uint32_t>{10, 11}));
  EXPECT_TRUE(decode_quest_list(u32s({0}))->empty());
  EXPECT_EQ(decode_quest_list(B{1, 0}).error(), (Truncated{0, 2}));
}

TEST(ItemActionCodec, DecodeTable) {
  struct Case {
    const char* name;
    B bytes;
    // One of `want` and `error` is set in each row, and the loop chooses its checks by `want`.
    std::optional<ItemAction> want;
    std::optional<Truncated> error;
  };
  // Kind, item, container, slot and count: the 20 bytes that each action starts with.
  const B base3 = u32s({3, 120, 1, 4, 2});
  // For the kinds with a target, a target of 1 is followed by a horse id and a target of 0 is not.
  // The same 32 bytes are therefore a whole body for target 0 and lack the last slot for target 1.
  // The balance is signed, so 0xFFFFFFFB reads as -5. Five zero bytes hold one whole value and a
  // single byte of the next, hence at 4, needed 3.
  const Case cases[] = {
      {"empty", {}, std::nullopt, Truncated{0, 4}},
      {"5 bytes", B(5, 0), std::nullopt, Truncated{4, 3}},
      {"19 bytes", B(19, 0), std::nullopt, Truncated{16, 1}},
      {"kind 3 has no options", base3, ItemAction{K::sell, 120, 1, 4, 2, {}, {}, {}}, std::nullopt},
      {"kind 3 ignores extra bytes", cat(base3, u32s({9})),
       ItemAction{K::sell, 120, 1, 4, 2, {}, {}, {}}, std::nullopt},
      {"kind 6 target 1 (36 bytes)", u32s({6, 120, 1, 4, 2, 77, 1, 555, 12}),
       ItemAction{K::equip, 120, 1, 4, 2, ItemActionTarget{77, 1, 555, 12}, {}, {}}, std::nullopt},
      {"kind 6 target 0 (32 bytes)", u32s({6, 120, 1, 4, 2, 77, 0, 12}),
       ItemAction{K::equip, 120, 1, 4, 2, ItemActionTarget{77, 0, std::nullopt, 12}, {}, {}},
       std::nullopt},
      {"kind 6 target 1 cut", u32s({6, 120, 1, 4, 2, 77, 1, 555}), std::nullopt, Truncated{32, 4}},
      {"kind 13 missing target", u32s({13, 1, 1, 1, 1}), std::nullopt, Truncated{20, 4}},
      {"kind 11 mail", u32s({11, 0, 0, 0, 0, 99}),
       ItemAction{K::add_from_mail, 0, 0, 0, 0, {}, 99u, {}}, std::nullopt},
      {"kind 1 balance", u32s({1, 5, 0, 0, 1, 0xFFFFFFFB}),
       ItemAction{K::buy, 5, 0, 0, 1, {}, {}, -5}, std::nullopt},
      {"kind 2 without balance", u32s({2, 5, 0, 0, 1}), std::nullopt, Truncated{20, 4}},
      {"kind 2 balance cut", cat(u32s({2, 5, 0, 0, 1}), B{1}), std::nullopt, Truncated{20, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = decode_item_action(c.bytes);
    if (c.want) {
      ASSERT_TRUE(a.has_value()) << stream::debug_text(a.error());
      EXPECT_EQ(*a, *c.want);
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error(), *c.error);
    }
  }
}

// Which values follow the first five, by kind: the decoder reads a kind's own values and no
// others, and a kind's values that are missing end the body early.
TEST(ItemActionCodec, EachKindReadsItsOwnValues) {
  enum class Own { none, target, mail_id, balance };
  struct Case {
    std::uint32_t wire;
    K kind;
    Own own;
  };
  // The numbers 0, 14 and 0xFFFFFFFF have no named kind here. They still decode, keep their number
  // as the kind and read nothing after the first five values.
  const Case cases[] = {
      {0, K{0}, Own::none},
      {1, K::buy, Own::balance},
      {2, K::buy_star_coins, Own::balance},
      {3, K::sell, Own::none},
      {4, K::empty_slot_a, Own::none},
      {5, K::move, Own::target},
      {6, K::equip, Own::target},
      {7, K::add, Own::none},
      {8, K::set, Own::none},
      {9, K::take_other_item, Own::target},
      {10, K::empty_slot_b, Own::none},
      {11, K::add_from_mail, Own::mail_id},
      {12, K::no_change, Own::none},
      {13, K::try_on, Own::target},
      {14, K{14}, Own::none},
      {0xFFFFFFFF, K{0xFFFFFFFF}, Own::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    const B head = u32s({c.wire, 120, 1, 4, 2});
    // One tail serves all the kinds. 77 is read as the other item, the mail id or the balance,
    // depending on the kind; the 0 is a target without a horse id, so the 9 after it is the target
    // slot.
    const auto a = decode_item_action(cat(head, u32s({77, 0, 9})));  // other item, target, slot
    ASSERT_TRUE(a.has_value()) << stream::debug_text(a.error());
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->target,
              c.own == Own::target ? std::optional(ItemActionTarget{77, 0, {}, 9}) : std::nullopt);
    EXPECT_EQ(a->mail_id, c.own == Own::mail_id ? std::optional(77u) : std::nullopt);
    EXPECT_EQ(a->balance, c.own == Own::balance ? std::optional(77) : std::nullopt);
    // The head alone is 20 bytes, so a kind with values of its own must fail exactly there.
    const auto bare = decode_item_action(head);
    if (c.own == Own::none) {
      EXPECT_TRUE(bare.has_value());
    } else {
      ASSERT_FALSE(bare.has_value());
      EXPECT_EQ(bare.error(), (Truncated{20, 4}));
    }
  }
}

// The body the message table hands on: a short head fails, a short action after a whole head
// still decodes with the echoed values and the action's Truncated.
TEST(ItemActionCodec, BodyDecodesOnceItsHeadIsRead) {
  struct Case {
    const char* name;
    B bytes;
    std::optional<Truncated> head_error;
    stream::Result<ItemAction> action;
  };
  // In the first two rows the head fails, and their empty action is only a filler that the loop
  // does not compare. A target of 1 needs a horse id and a slot; the cut row ends after the horse
  // id, at byte 32.
  const Case cases[] = {
      {"empty", {}, Truncated{0, 4}, {}},
      {"19 bytes", B(19, 0), Truncated{16, 1}, {}},
      {"equip without its target", u32s({6, 120, 1, 4, 2}), std::nullopt,
       std::unexpected(Truncated{20, 4})},
      {"equip with a horse target cut", u32s({6, 120, 1, 4, 2, 77, 1, 555}), std::nullopt,
       std::unexpected(Truncated{32, 4})},
      {"a whole set", u32s({8, 120, 1, 4, 2}), std::nullopt,
       ItemAction{K::set, 120, 1, 4, 2, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = decode_item_action_body(c.bytes);
    if (c.head_error) {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error(), *c.head_error);
      // A failed head leaves no body to look into, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(body.has_value()) << stream::debug_text(body.error());
    // The echoed values leave out the kind. The rows that get this far share the same four
    // numbers, which is why the expected array is fixed.
    EXPECT_EQ(body->echoed, (std::array<std::uint32_t, 4>{120, 1, 4, 2}));
    EXPECT_EQ(body->action, c.action);
  }
}

TEST(ItemActionCodec, DebugTexts) {
  // The kind is printed as its number, and absent values as None, so the texts do not depend on
  // the names of the enum. These strings are matched character by character, and a change of
  // spacing or field order breaks them.
  EXPECT_EQ(debug_text(ItemAction{K::set, 120, 1, 4, 2, {}, {}, {}}),
            "ItemAction { kind: 8, item: 120, container: 1, slot: 4, count: 2, target: None, "
            "mail_id: None, balance: None }");
  EXPECT_EQ(debug_text(ItemAction{K::equip, 1, 2, 3, 4, ItemActionTarget{5, 1, 9, 6}, {}, {}}),
            "ItemAction { kind: 6, item: 1, container: 2, slot: 3, count: 4, target: "
            "Some(ItemActionTarget { other_item: 5, target: 1, horse_id: Some(9), target_slot: 6 "
            "}), mail_id: None, balance: None }");
  EXPECT_EQ(debug_text(ItemAction{K::buy, 1, 0, 0, 1, {}, {}, -5}),
            "ItemAction { kind: 1, item: 1, container: 0, slot: 0, count: 1, target: None, "
            "mail_id: None, balance: Some(-5) }");
}

TEST(LookChangeCodec, DecodeTable) {
  struct Case {
    B bytes;
    std::optional<LookChange> want;
    std::optional<Truncated> error;
  };
  // The first value is a flag sent as a whole u32: 7 counts as true just as 1 would. The other
  // three are kept in order and a fifth is ignored. Nine bytes hold two values and one byte of the
  // third, hence at 8, needed 3.
  const Case cases[] = {
      {{}, std::nullopt, Truncated{0, 4}},
      {B(15, 0), std::nullopt, Truncated{12, 1}},
      {B(9, 0), std::nullopt, Truncated{8, 3}},
      {u32s({7, 10, 20, 30}), LookChange{true, {10, 20, 30}}, std::nullopt},
      {u32s({0, 1, 2, 3, 4}), LookChange{false, {1, 2, 3}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_inventory_change(c.bytes);
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << c.bytes.size();
    }
  }
}

TEST(RaceBodies, DecodeFieldsAndStopAtTheFirstShortOne) {
  // Three 4-byte fields, 12 bytes in all. Cutting at 11 lacks one byte of the last field, at 8,
  // and cutting at 6 lacks two bytes of the float, at 4.
  B race = u32s({65535});
  stream::write_f32(race, 12.5f);
  stream::write_u32(race, 1);
  EXPECT_EQ(decode_race_finished(cat(race, B{9})).value(), (RaceFinished{65535, 12.5f, 1}));
  EXPECT_EQ(decode_race_finished(prefix(race, 11)).error(), (Truncated{8, 1}));
  EXPECT_EQ(decode_race_finished(prefix(race, 6)).error(), (Truncated{4, 2}));

  // The third value is signed, so 0xFFFFFFFE comes back as -2. 70000 does not fit in 16 bits and
  // shows that the first value keeps its full width.
  const B request = u32s({70000, 2, 0xFFFFFFFE, 7});
  EXPECT_EQ(decode_highscore_request(request).value(), (HighscoreRequest{70000, 2, -2, 7}));
  EXPECT_EQ(decode_highscore_request(prefix(request, 15)).error(), (Truncated{12, 1}));
  EXPECT_EQ(decode_highscore_request({}).error(), (Truncated{0, 4}));
}

TEST(HorseCareBodies, DecodeFieldsAndStopAtTheFirstShortOne) {
  const B task = u32s({12, 3});
  EXPECT_EQ(decode_care_task(cat(task, B{9})).value(), (CareTask{12, 3}));
  EXPECT_EQ(decode_care_task(prefix(task, 7)).error(), (Truncated{4, 1}));
  EXPECT_EQ(debug_text(CareTask{12, 2}), "CareTask { horse_id: 12, slot: 2 }");

  B report = u32s({77});
  // The horse id and five floats make 24 bytes. The floats must come back as sent: the decoder
  // neither clamps nor rejects values such as -1 or 1e9.
  for (float v : {0.5f, -1.0f, 2.25f, 0.0f, 1e9f}) stream::write_f32(report, v);
  ASSERT_EQ(report.size(), 24u);
  EXPECT_EQ(decode_care_report(cat(report, B{1})).value(),
            (CareReport{77, {0.5f, -1.0f, 2.25f, 0.0f, 1e9f}}));
  EXPECT_EQ(decode_care_report(prefix(report, 23)).error(), (Truncated{20, 1}));
  EXPECT_EQ(decode_care_report(prefix(report, 6)).error(), (Truncated{4, 2}));
}

TEST(HorsePurchaseCodec, DecodeAndName) {
  // The decoder keeps the spaces of both parts, and trimming is left to join_name. The second part
  // is blank, so the joined name also gets no trailing space.
  const B body = cat(cat(u32s({42}), text("  Storm ")), text(" "));
  auto p = decode_horse_purchase(body);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, (HorsePurchase{42, "  Storm ", " "}));
  EXPECT_EQ(join_name(p->first_part, p->second_part), "Storm");

  // The bodies end one step later each time. After the 4-byte id the first length is missing at 4;
  // after "ab" the second length is missing at 10; with that length present, its 5 bytes are
  // missing at 14.
  EXPECT_EQ(decode_horse_purchase(u32s({42})).error(), (Truncated{4, 4}));
  EXPECT_EQ(decode_horse_purchase(cat(u32s({42}), text("ab"))).error(), (Truncated{10, 4}));
  EXPECT_EQ(decode_horse_purchase(cat(cat(u32s({42}), text("ab")), u32s({5}))).error(),
            (Truncated{14, 5}));
}

TEST(HorseSwitchCodec, DecodeAndTruncation) {
  B body = u32s({9});
  // Rotation components are again only 0, 1 or -1, so the decoded poses can be compared exactly.
  const Pose a{{1, 2, 3}, {0, 0, 0, 1}};
  const Pose b{{-4, 5, -6}, {1, 0, -1, 0}};
  write_pose(body, a);
  write_pose(body, b);
  ASSERT_EQ(body.size(), 44u);
  auto s = decode_horse_switch(body);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (HorseSwitch{9, a, b}));
  // The id and two 20-byte poses make 44 bytes. The last rotation component starts at 42, and the
  // second pose at 24.
  EXPECT_EQ(decode_horse_switch(prefix(body, 43)).error(), (Truncated{42, 1}));
  EXPECT_EQ(decode_horse_switch(prefix(body, 24)).error(), (Truncated{24, 4}));
  EXPECT_EQ(decode_horse_switch(prefix(body, 2)).error(), (Truncated{0, 2}));
}

TEST(IslandTransportCodec, AnyCurrencyButZeroIsStarCoins) {
  for (const auto& [currency, star_coins] :
       {std::pair<std::uint8_t, bool>{0, false}, {1, true}, {2, true}, {255, true}}) {
    // The currency is a single byte after two u32 values, so the body is 9 bytes long and a
    // missing currency is reported at 8.
    const B body = cat(u32s({12, 3186}), B{currency});
    EXPECT_EQ(decode_island_transport(cat(body, B{7})).value(),
              (IslandTransport{12, 3186, star_coins}));
  }
  EXPECT_EQ(decode_island_transport(u32s({12, 3186})).error(), (Truncated{8, 1}));
  EXPECT_EQ(decode_island_transport(u32s({12})).error(), (Truncated{4, 4}));
}

TEST(U32sCodec, ValuesInOrderAndTruncationAtTheFirstMissingValue) {
  const auto four = decode_u32s<4>(u32s({1, 0xFFFFFFFF, 3, 4, 5}));  // the fifth is ignored
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(*four, (U32s<4>{1, 0xFFFFFFFF, 3, 4}));
  struct Case {
    std::size_t size;
    Truncated error;
  };
  // A 15-byte body of four values: the fourth lacks one byte.
  for (const Case c : {Case{0, {0, 4}}, Case{15, {12, 1}}, Case{9, {8, 3}}, Case{4, {4, 4}}}) {
    EXPECT_EQ(decode_u32s<4>(B(c.size, 7)).error(), c.error) << c.size;
  }
  EXPECT_EQ(decode_u32s<1>(B{}).error(), (Truncated{0, 4}));
  EXPECT_EQ(*decode_u32s<2>(u32s({5, 9})), (RelayValues{5, 9}));
  EXPECT_EQ(*decode_u32(u32s({0xFFFFFFFE, 3})), 0xFFFFFFFEu);  // the rest is ignored
  EXPECT_EQ(decode_u32(B{1, 2, 3}).error(), (Truncated{0, 1}));
}

TEST(MovementCodec, DecodesTheRecordAtTheStartOfThePayload) {
  EntityState s;
  s.motion = MOTION_NO_POSE;
  s.flags = 0x07;
  s.pose = Pose{{1, 2, 3}, {0, 0, 0, 1}};
  B body;
  encode_entity_state(s, body);
  const auto extra = cat(body, B{9, 9});
  auto state = decode_movement(extra);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, s);
  // Two bytes cover flags and motion, and this motion kind has neither argument nor pose, so the
  // mode is the first byte missing.
  EXPECT_EQ(decode_movement(prefix(body, 2)).error(), (Truncated{2, 1}));
}

TEST(ChatCodec, DecodeAndTruncation) {
  const B body = cat(cat(B{4}, u32s({777})), text("hello"));
  auto chat = decode_chat(cat(body, B{1}));
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(*chat, (Chat{4, 777, "hello"}));
  struct Case {
    std::size_t size;
    Truncated error;
  };
  // The channel is at 0, the target at 1, the text's length at 5 and its bytes at 9. Cutting at 11
  // leaves 2 of the 5 bytes of "hello", hence at 9, needed 3.
  for (const Case c :
       {Case{0, {0, 1}}, Case{1, {1, 4}}, Case{3, {1, 2}}, Case{5, {5, 4}}, Case{11, {9, 3}}}) {
    EXPECT_EQ(decode_chat(prefix(body, c.size)).error(), c.error) << c.size;
  }
}

TEST(ActorSyncCodec, ReadsTheThirdValueAndNeedsIt) {
  const B body = cat(text("Actors/Gate"), u32s({3, 0xABCD}));
  auto sync = decode_actor_sync(body);
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ(*sync, (ActorSync{"Actors/Gate", 3, 0xABCD}));
  // The 11-character path and its length take 15 bytes, the second value starts at 15 and the
  // third at 19. A body without a complete third value is refused, not filled in with a default.
  EXPECT_EQ(decode_actor_sync(prefix(body, body.size() - 1)).error(), (Truncated{19, 1}));
  EXPECT_EQ(decode_actor_sync(prefix(body, 15)).error(), (Truncated{15, 4}));
  EXPECT_EQ(decode_actor_sync(B{}).error(), (Truncated{0, 4}));
}

TEST(DiagnosticCodec, SkipsFourBytesAndAcceptsAnyPayload) {
  struct Case {
    B bytes;
    std::string report;
  };
  // A body of fewer than four bytes gives an empty report instead of an error. The rest is decoded
  // as text, with the invalid byte 0xFF replaced by U+FFFD, which is EF BF BD in UTF-8.
  const Case cases[] = {
      {{5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}, "hello"},
      {{1, 2, 3}, ""},
      {{}, ""},
      // The first four bytes are not a length: nothing compares them.
      {{99, 0, 0, 0, 'o', 'k'}, "ok"},
      {{0, 0, 0, 0, 'a', 0xFF}, "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto d = decode_diagnostic(c.bytes);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->report, c.report) << c.bytes.size();
  }
}

TEST(Names, JoinNameTable) {
  struct Case {
    std::string first, second, want;
  };
  // Each part is trimmed first, and a single space joins them only when both still hold text.
  // Trimming covers Unicode spaces as well as ASCII ones, so the no-break and ideographic spaces
  // are written here as their UTF-8 bytes.
  const Case cases[] = {
      {"Star", "Dust", "Star Dust"},
      {"  Star  ", "\tDust\n", "Star Dust"},
      {"Star", " ", "Star"},
      {"", "Dust", "Dust"},
      {"", "", ""},
      {" ", "\xE3\x80\x80", ""},                        // ideographic space only
      {"\xC2\xA0Nacht\xC2\xA0", "Wind", "Nacht Wind"},  // no-break spaces trimmed
      {"Big  Red", "Horse", "Big  Red Horse"},          // inner spaces kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_name(c.first, c.second), c.want) << c.first << "|" << c.second;
  }
  const std::vector<std::string> parts{"a", "", "b", ""};
  // Empty parts are dropped wherever they stand, and the others keep their order.
  EXPECT_EQ(non_empty_parts(parts), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace hollimar::messages
