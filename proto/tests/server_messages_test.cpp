/*
 * Messages to the client are encoded and compared byte for byte with bodies put together by hand
 * from 32-bit values, texts and single bytes. One table covers the fixed layouts together with the
 * id each goes out under. Separate tests take the bodies with rows, optional parts or a cap on
 * their entries, and the entity states are also decoded again to prove that entries follow each
 * other without gaps. Compile-time checks settle which types count as sendable messages at all.
 */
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

// Each body goes out under its own id, in the bytes the client reads.
struct Case {
  // Shown when a row fails, since several rows share one id and the number alone would not tell
  // them apart.
  const char* name;
  std::uint8_t want_id;
  std::uint8_t id;
  B got;
  B want;
};

// Builds one row. The id is taken from the message type and the expected one from the caller, so
// the two are independent. The constraint stops a type that is not a server message from entering
// the table.
template <ServerMessage M>
Case body(const char* name, std::uint8_t want_id, const M& message, B want) {
  return {name, want_id, M::ID, encode(message), std::move(want)};
}

// Some ids carry several messages, told apart by their first 32-bit value: under 17 a banner
// starts with 8, a kick with 6 and a plain message with 7. Texts are a 32-bit length and the
// characters, so the empty banner is 4 + 4 bytes and a closing zero, 9 in all. A race result
// without a row is just the count 0. The stored time is given by its bit pattern, 0x42F00000 for
// 120.0f, so that it can stand among the integers.
TEST(ServerBodies, FixedLayoutsTable) {
  const Case cases[] = {
      body("login result", 15, LoginResult{3}, u32s({3})),
      body("stop notice", 16, Notice{NOTICE_SERVER_STOPPED, std::string(SERVER_STOPPED_TEXT)},
           cat(u32s({2}), text("The Hollimar server was stopped."))),
      body("replaced login", 16,
           Notice{NOTICE_LOGGED_IN_ELSEWHERE, std::string(LOGGED_IN_ELSEWHERE_TEXT)},
           cat(u32s({3}), text("Logged in from another game window."))),
      body("empty banner", 17, HostBanner{""}, B{8, 0, 0, 0, 0, 0, 0, 0, 0}),
      body("banner", 17, HostBanner{"hi"}, cat(cat(u32s({8}), text("hi")), B{0})),
      body("kick", 17, HostKick{"bye"}, cat(cat(u32s({6}), text("bye")), u32s({3}))),
      body("message", 17, HostMessage{"yo"}, cat(u32s({7}), text("yo"))),
      body("chat line", 20, ChatLine{3, 0x01020304, "<Ann> hi"},
           cat(cat(B{3}, u32s({0x01020304})), text("<Ann> hi"))),
      body("chat echo", 21, ChatEcho{4, 777, "hi"}, cat(cat(B{0, 4}, u32s({777})), text("hi"))),
      body("relayed values", 22, RelayedValues{5, 12, 9}, u32s({5, 12, 9})),
      body("rider left", 25, RiderLeft{0x0102}, B{0x02, 0x01}),
      body("star coins after a charge", 44, StarCoinsAfterCharge{250}, u32s({0, 250})),
      body("item action echo", 46, ItemActionEcho{120, 1, 4, 1}, u32s({120, 1, 4, 1})),
      body("vet", 55, VetReply{0x0B, 200, 1234}, cat(B{0x0B}, u32s({200, 1234}))),
      body("training", 57, TrainingReply{3, 250, 200, 400, 17}, u32s({3, 250, 200, 400, 17})),
      body("care values", 59, CareValues{77, 0x1F, 5}, cat(cat(u32s({77}), B{0x1F}), u32s({5}))),
      body("achievement", 62, AchievementReply{7, 3}, u32s({7, 3})),
      body("faction reputation", 65, FactionReputationReply{4, 1500, 2}, u32s({4, 1500, 2})),
      body("faction level", 68, FactionLevelReply{4, 3000, 3, 90}, u32s({4, 3000, 3, 90})),
      body("location visited", 70, LocationVisitedReply{12, 2}, u32s({12, 2})),
      body("location stars", 73, LocationStarsReply{12, 0b101}, u32s({12, 0b101})),
      body("transport", 75, TransportReply{3, 9, 1}, u32s({3, 9, 1})),
      body("look change", 79, LookChangeReply{40}, u32s({40})),
      body("race stored", 81, RaceResult{{{6, 2, std::bit_cast<float>(0x42F00000u)}}},
           u32s({1, 6, 2, 0x42F00000})),
      body("race refused", 81, RaceResult{}, u32s({0})),
      body("no highscores", 84, Highscores{12, 1, {}}, u32s({12, 1, 0})),
      body("home location", 133, HomeLocationReply{5, 77}, u32s({5, 77})),
      body("actor sync", 134, ActorSyncA{"Gate", 1, 12}, cat(text("Gate"), u32s({1, 12}))),
      body("actor sync, second kind", 135, ActorSyncB{"Gate", 1, 12},
           cat(text("Gate"), u32s({1, 12}))),
      body("host star coins", 141, HostStarCoins{25}, u32s({25})),
      body("horse purchase refused", 161, HorsePurchaseRefused{}, u32s({1})),
      body("care help, no horses", 169, CareHelpBought{3, {}}, u32s({0, 3, 0})),
      body("care help refused", 169, CareHelpRefused{}, u32s({1})),
      body("star coin balance", 178, StarCoinBalance{77}, u32s({0, 77})),
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id, c.want_id) << c.name;
    EXPECT_EQ(c.got, c.want) << c.name;
  }
  // 4 bytes of code, 4 of length and 35 characters: the text goes out without a terminator.
  EXPECT_EQ(encode(Notice{3, std::string(LOGGED_IN_ELSEWHERE_TEXT)}).size(), 4u + 4u + 35u);
}

// Only a body that names its id can be sent: a client body or a part of a body cannot.
static_assert(ServerMessage<ChatLine> && ServerMessage<PlayerRecord> &&
              ServerMessage<StableReport>);
static_assert(!ServerMessage<Chat> && !ServerMessage<HighscoreRow> && !ServerMessage<HorseRecord>);

// A body encoded once for several sessions stays the message it was.
TEST(ServerBodies, EncodedKeepsTheIdAndTheBytes) {
  const ChatLine line{2, 9, "<Bo> hey"};
  const Encoded once(line);
  // The id belongs to the type of the encoded body, so it is known at compile time and cannot be
  // paired with the wrong bytes later.
  static_assert(decltype(once)::ID == ChatLine::ID);
  EXPECT_EQ(encode(once), encode(line));
}

TEST(ServerBodies, HighscoresAndCareHelpRows) {
  // A row's value is a raw 32-bit pattern, which lets one field hold either the float 61.5,
  // written as 0x42760000, or the plain number 7. The encoder must pass both on unchanged.
  const std::vector<HighscoreRow> rows{{"Ann Lee", std::bit_cast<std::uint32_t>(61.5f)}, {"Bo", 7}};
  EXPECT_EQ(encode(Highscores{4, 0, rows}),
            cat(cat(cat(cat(u32s({4, 0, 2}), text("Ann Lee")), u32s({0x42760000})), text("Bo")),
                u32s({7})));

  // The reply is 0, the 2 from the message, the row count 2 and then the pairs. The 255 goes out
  // as a full 32-bit value, without a cap.
  const std::vector<CareHelpHorse> horses{{10, 7}, {11, 255}};
  EXPECT_EQ(encode(CareHelpBought{2, horses}), u32s({0, 2, 2, 10, 7, 11, 255}));
}

// Apart from the state, the rider's xp and the money, each value equals its place in the list
// counted from 1, so a misplaced one is easy to spot.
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
  const B without = encode(p);
  // The size stays at 25 x 4 = 100 bytes whether or not the optional parts are set. Unset ones are
  // written as zeros, so the values after them keep their places.
  ASSERT_EQ(without.size(), 100u);
  EXPECT_EQ(without, u32s({1,  5,  3, 4, 500, 6, 0, 0,  0,  0, 11, 12, 0xFFFFFFFF,
                           14, 15, 0, 0, 0,   0, 0, 21, 22, 0, 0,  0}));
  p.faction = std::array<std::uint32_t, 3>{23, 24, 25};
  // Together with the faction these fill the gaps seen above: places 7 to 10 for the four, 16 to
  // 20 for the five, and 23 to 25 for the faction.
  p.run_of_four = {7, 8, 9, 10};
  p.run_of_five = {16, 17, 18, 19, 20};
  const B with = encode(p);
  ASSERT_EQ(with.size(), 100u);
  EXPECT_EQ(with, u32s({1,  5,  3,  4,  500, 6,  7,  8,  9,  10, 11, 12, 0xFFFFFFFF,
                        14, 15, 16, 17, 18,  19, 20, 21, 22, 23, 24, 25}));
}

TEST(ServerBodies, EntityStatesAreCappedAt32) {
  // No entries still gives a body, the single count byte 0.
  EXPECT_EQ(encode(EntityStates{}), B{0});

  std::vector<EntityStateEntry> entries;
  for (std::uint16_t i = 0; i < 40; ++i) {
    EntityState s;
    s.motion = MOTION_NO_POSE;
    // The index serves as a marker, so the decoding loop below can tell that each state stayed
    // with its own entity id.
    s.mode = static_cast<std::uint8_t>(i);
    entries.push_back({static_cast<std::uint16_t>(1000 + i), s});
  }
  const B body = encode(EntityStates{entries});
  // Each entry is a 2-byte entity id and a 29-byte state in this motion kind, so the body is 1 +
  // 32 x 31 = 993 bytes. The last 8 of the 40 entries are left out, and the count byte says 32,
  // not 40.
  ASSERT_EQ(body.size(), 1u + 32u * (2u + 29u));
  EXPECT_EQ(body[0], 32);
  // Entries are the first 32, in order: the last one is entity 1031.
  stream::Reader r(body);
  // Steps over the count byte to the first entry.
  r.pos = 1;
  for (std::uint16_t i = 0; i < 32; ++i) {
    EXPECT_EQ(*stream::read_u16(r), 1000 + i);
    // Nothing marks where a state ends, so decoding must consume exactly its 29 bytes, or the next
    // entity id would be read from the wrong place.
    auto s = decode_entity_state(r);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->mode, i);
  }
  EXPECT_EQ(r.remaining(), 0u);

  // Mixed motion kinds give mixed entry sizes.
  EntityState moving;
  moving.motion = MOTION_WITH_ARG;
  const std::vector<EntityStateEntry> mixed{{1, moving}, {2, EntityState{}}};
  // A state with the argument takes 50 bytes and a default one 49, against 29 without a pose, so
  // the entries cannot be found by a fixed stride. The total here is 104 bytes.
  EXPECT_EQ(encode(EntityStates{mixed}).size(), 1u + 2u + 50u + 2u + 49u);
}

}  // namespace
}  // namespace hollimar::messages
