#include "proto/server_messages.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "proto/tests/body_bytes.hpp"

namespace hollimar::messages {
namespace {

using testing::B;
using testing::cat;
using testing::text;
using testing::u32s;

TEST(ServerBodies, FixedLayoutsTable) {
  struct Case {
    const char* name;
    B got;
    B want;
  };
  const Case cases[] = {
      {"15 login result", encode_u32_body(3), u32s({3})},
      {"16 stop notice", encode_notice(NOTICE_SERVER_STOPPED, SERVER_STOPPED_TEXT),
       cat(u32s({2}), text("The Hollimar server was stopped."))},
      {"16 replaced login", encode_notice(NOTICE_LOGGED_IN_ELSEWHERE, LOGGED_IN_ELSEWHERE_TEXT),
       cat(u32s({3}), text("Logged in from another game window."))},
      {"17 empty banner", encode_host_banner(""), B{8, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"17 banner", encode_host_banner("hi"), cat(cat(u32s({8}), text("hi")), B{0})},
      {"17 kick", encode_host_kick("bye"), cat(cat(u32s({6}), text("bye")), u32s({3}))},
      {"17 message", encode_host_message("yo"), cat(u32s({7}), text("yo"))},
      {"20 chat line", encode_chat_line(3, 0x01020304, "<Ann> hi"),
       cat(cat(B{3}, u32s({0x01020304})), text("<Ann> hi"))},
      {"21 chat echo", encode_chat_echo(4, 777, "hi"), cat(cat(B{0, 4}, u32s({777})), text("hi"))},
      {"22 relayed values", encode_relayed_values(5, 12, 9), u32s({5, 12, 9})},
      {"25 rider left", encode_rider_left(0x0102), B{0x02, 0x01}},
      {"55 vet", encode_vet_reply(0x0B, 200, 1234), cat(B{0x0B}, u32s({200, 1234}))},
      {"57 training", encode_training_reply(3, 250, 200, 400, 17), u32s({3, 250, 200, 400, 17})},
      {"59 care values", encode_care_values(77, 0x1F, 5), cat(cat(u32s({77}), B{0x1F}), u32s({5}))},
      {"81 stored", encode_race_result(std::array<std::uint32_t, 3>{6, 2, 0x42F00000}),
       u32s({1, 6, 2, 0x42F00000})},
      {"81 refused", encode_race_result(std::nullopt), u32s({0})},
      {"84 no rows", encode_highscores(12, 1, {}), u32s({12, 1, 0})},
      {"134 actor sync", encode_actor_sync("Gate", 1, 12), cat(text("Gate"), u32s({1, 12}))},
      {"169 no horses", encode_care_help(3, {}), u32s({0, 3, 0})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
  EXPECT_EQ(encode_notice(3, LOGGED_IN_ELSEWHERE_TEXT).size(), 4u + 4u + 35u);
}

TEST(ServerBodies, HighscoresAndCareHelpRows) {
  const std::vector<HighscoreRow> rows{{"Ann Lee", std::bit_cast<std::uint32_t>(61.5f)}, {"Bo", 7}};
  EXPECT_EQ(encode_highscores(4, 0, rows),
            cat(cat(cat(cat(u32s({4, 0, 2}), text("Ann Lee")), u32s({0x42760000})), text("Bo")),
                u32s({7})));

  const std::vector<CareHelpHorse> horses{{10, 7}, {11, 255}};
  EXPECT_EQ(encode_care_help(2, horses), u32s({0, 2, 2, 10, 7, 11, 255}));
}

TEST(ServerBodies, QuestProgressIsTwentyFiveValuesInOrder) {
  QuestProgress p;
  p.quest = 1;
  p.state = 5;
  p.data = 3;
  p.echo = 4;
  p.rider_xp = 500;
  p.rider_level = 6;
  p.rider_level_floor = 11;
  p.rider_next_level = 12;
  p.money = -1;
  p.horse_xp = 14;
  p.horse_level = 15;
  p.horse_level_floor = 21;
  p.horse_next_level = 22;
  const B without = encode_quest_progress(p);
  ASSERT_EQ(without.size(), 100u);
  EXPECT_EQ(without, u32s({1,  5,  3, 4, 500, 6, 0, 0,  0,  0, 11, 12, 0xFFFFFFFF,
                           14, 15, 0, 0, 0,   0, 0, 21, 22, 0, 0,  0}));
  p.faction = std::array<std::uint32_t, 3>{23, 24, 25};
  p.run_of_four = {7, 8, 9, 10};
  p.run_of_five = {16, 17, 18, 19, 20};
  const B with = encode_quest_progress(p);
  ASSERT_EQ(with.size(), 100u);
  EXPECT_EQ(with, u32s({1,  5,  3,  4,  500, 6,  7,  8,  9,  10, 11, 12, 0xFFFFFFFF,
                        14, 15, 16, 17, 18,  19, 20, 21, 22, 23, 24, 25}));
}

TEST(ServerBodies, EntityStatesAreCappedAt32) {
  EXPECT_EQ(encode_entity_states({}), B{0});

  std::vector<EntityStateEntry> entries;
  for (std::uint16_t i = 0; i < 40; ++i) {
    EntityState s;
    s.motion = MOTION_NO_POSE;
    s.mode = static_cast<std::uint8_t>(i);
    entries.push_back({static_cast<std::uint16_t>(1000 + i), s});
  }
  const B body = encode_entity_states(entries);
  ASSERT_EQ(body.size(), 1u + 32u * (2u + 29u));
  EXPECT_EQ(body[0], 32);
  // Entries are the first 32, in order: the last one is entity 1031.
  stream::Reader r(body);
  r.pos = 1;
  for (std::uint16_t i = 0; i < 32; ++i) {
    EXPECT_EQ(*stream::read_u16(r), 1000 + i);
    auto s = decode_entity_state(r);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->mode, i);
  }
  EXPECT_EQ(r.remaining(), 0u);

  // Mixed motion kinds give mixed entry sizes.
  EntityState moving;
  moving.motion = MOTION_WITH_ARG;
  const std::vector<EntityStateEntry> mixed{{1, moving}, {2, EntityState{}}};
  EXPECT_EQ(encode_entity_states(mixed).size(), 1u + 2u + 50u + 2u + 49u);
}

}  // namespace
}  // namespace hollimar::messages
