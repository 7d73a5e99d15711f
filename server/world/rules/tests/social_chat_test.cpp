#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

std::vector<std::uint8_t> chat(std::uint8_t channel, std::uint32_t target, std::string_view text) {
  std::vector<std::uint8_t> b;
  stream::write_u8(b, channel);
  stream::write_u32(b, target);
  stream::write_bytes(b, text);
  return b;
}

class ChatTest : public WorldTest {
 protected:
  ChatTest() {
    anna = make_rider("anna", "Anna", "Berg");
    ben = make_rider("ben", "Ben", "Moor");
    cleo = make_rider("cleo", "Cleo", "Hill");
    enter(1, anna);
    enter(2, ben);
    enter(3, cleo);
    logs.clear();
  }
  Rider anna, ben, cleo;
};

struct Line {
  std::uint8_t channel;
  std::uint32_t sender;
  std::string text;
};
Line relayed(const Sent& s) {
  EXPECT_EQ(s.id, server_id::CHAT_LINE);
  Body b(s.payload);
  Line l{b.u8(), b.u32(), b.text()};
  EXPECT_EQ(b.remaining(), 0u);
  return l;
}

struct Echo {
  std::uint8_t zero, channel;
  std::uint32_t target;
  std::string text;
};
Echo echo(const Sent& s) {
  EXPECT_EQ(s.id, server_id::CHAT_ECHO);
  Body b(s.payload);
  return Echo{b.u8(), b.u8(), b.u32(), b.text()};
}

TEST_F(ChatTest, PublicChannelsReachEveryOtherRiderAndEchoToTheSender) {
  for (std::uint8_t channel : std::vector<std::uint8_t>{0, 2, 3, 6}) {
    send(1, client_id::CHAT, chat(channel, 777, "hello there"));
    const auto sent = take();
    ASSERT_EQ(sent.size(), 3u) << int{channel};
    std::vector<SessionId> to;
    for (int i = 0; i < 2; ++i) {
      const Line l = relayed(sent[i]);
      EXPECT_EQ(l.channel, channel);
      EXPECT_EQ(l.sender, anna.character_id);
      EXPECT_EQ(l.text, "<Anna Berg> hello there");
      EXPECT_EQ(sent[i].delivery, 0);
      to.push_back(sent[i].to);
    }
    EXPECT_THAT(to, ::testing::UnorderedElementsAre(2u, 3u));
    EXPECT_EQ(sent[2].to, 1u);
    const Echo e = echo(sent[2]);
    EXPECT_EQ(e.zero, 0);
    EXPECT_EQ(e.channel, channel);
    EXPECT_EQ(e.target, 777u);
    EXPECT_EQ(e.text, "hello there");
  }
  EXPECT_TRUE(logs.has(
      {"INFO", "hollimar_server::social: chat <Anna Berg> hello there", "sid=1", "channel=0"}));
}

TEST_F(ChatTest, WhisperReachesOnlyItsTarget) {
  send(1, client_id::CHAT, chat(4, cleo.character_id, "psst"));
  auto sent = take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, 3u);
  EXPECT_EQ(relayed(sent[0]).text, "<Anna Berg> psst");
  EXPECT_EQ(sent[1].to, 1u);
  EXPECT_EQ(echo(sent[1]).channel, 4);

  // Naming oneself: the line comes back as well as the echo.
  send(1, client_id::CHAT, chat(4, anna.character_id, "me"));
  sent = take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].id, server_id::CHAT_LINE);
  EXPECT_EQ(sent[0].to, 1u);

  // A target who is not online: only the echo.
  send(1, client_id::CHAT, chat(4, 999999, "anyone?"));
  sent = take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(echo(sent[0]).target, 999999u);
}

TEST_F(ChatTest, OtherChannelsOnlyEcho) {
  for (std::uint8_t channel : std::vector<std::uint8_t>{1, 5, 7, 9, 255}) {
    send(1, client_id::CHAT, chat(channel, 0, "hi"));
    const auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, server_id::CHAT_ECHO);
    EXPECT_EQ(sent[0].to, 1u);
  }
}

TEST_F(ChatTest, TextIsCleanedAndCut) {
  send(2, client_id::CHAT, chat(0, 0, std::string(400, 'x')));
  auto sent = take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(relayed(sent[0]).text, "<Ben Moor> " + std::string(300, 'x'));
  EXPECT_EQ(echo(sent[2]).text, std::string(300, 'x'));

  send(2, client_id::CHAT,
       chat(0, 0,
            "a\x01"
            "b\x7f"
            "c"));
  sent = take();
  EXPECT_EQ(echo(sent.back()).text, "abc");

  // Blank after cleaning: nothing relayed, echoed or logged.
  logs.clear();
  send(2, client_id::CHAT, chat(0, 0, "\t\r\n \t"));
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(logs.has({"chat <"}));
}

TEST_F(WorldTest, MarkupInTheNameIsStrippedFromTheLineButLogged) {
  const Rider bo = make_rider("bo", "<Bo>", "Berg");
  const Rider ann = make_rider("ann", "Ann", "Lee");
  enter(1, bo);
  enter(2, ann);
  send(1, client_id::CHAT, chat(0, 0, "hey"));
  const auto sent = take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(relayed(sent[0]).text, "<Bo Berg> hey");
  EXPECT_TRUE(logs.has({"chat <<Bo> Berg> hey"}));
}

TEST_F(ChatTest, ShortBodiesAreLoggedAndDropped) {
  send(1, client_id::CHAT, {0, 1, 2});
  send(1, client_id::RELAY_VALUES, {1, 2, 3, 4});
  send(1, client_id::ACTOR_SYNC_A, {1, 0, 0, 0});
  send(1, client_id::ACTOR_SYNC_B, {});
  send(1, client_id::MOVEMENT, {0});
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(
      logs.has({"DEBUG", "malformed social message: payload ended early at byte 4 (needed 1 more)",
                "opcode=\"0x86\""}));
  EXPECT_TRUE(
      logs.has({"DEBUG", "malformed social message: payload ended early at byte 0 (needed 4 more)",
                "opcode=\"0x87\""}));
  const auto movement =
      logs.find({"DEBUG",
                 "malformed movement message: payload ended early at byte 1 (needed 1 "
                 "more) sid=1"});
  ASSERT_EQ(movement.size(), 1u);
  EXPECT_EQ(movement[0].find("opcode"), std::string::npos);
  EXPECT_TRUE(
      logs.has({"DEBUG", "malformed social message: payload ended early at byte 1 (needed 2 more)",
                "sid=1", "opcode=\"0x14\""}));
  EXPECT_TRUE(
      logs.has({"DEBUG", "malformed social message: payload ended early at byte 4 (needed 4 more)",
                "opcode=\"0x16\""}));
}

TEST_F(ChatTest, RelayedValuesCarryTheSenderBetweenThem) {
  std::vector<std::uint8_t> body;
  stream::write_u32(body, 11);
  stream::write_u32(body, 22);
  stream::write_u32(body, 33);  // ignored
  send(3, client_id::RELAY_VALUES, body);
  const auto sent = take();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    EXPECT_NE(s.to, 3u);
    EXPECT_EQ(s.id, server_id::RELAYED_VALUES);
    Body b(s.payload);
    EXPECT_EQ(b.u32(), 11u);
    EXPECT_EQ(b.u32(), cleo.character_id);
    EXPECT_EQ(b.u32(), 22u);
    EXPECT_EQ(b.remaining(), 0u);
  }
  EXPECT_EQ(logs.count({"hollimar_server::social"}), 0u);
}

std::vector<std::uint8_t> actor_sync(std::string_view path, std::uint32_t arg, std::uint32_t x) {
  std::vector<std::uint8_t> b;
  stream::write_bytes(b, path);
  stream::write_u32(b, arg);
  stream::write_u32(b, x);
  return b;
}

TEST_F(ChatTest, ActorSyncIsRelayedUnderItsOwnIdWithTheSender) {
  for (std::uint8_t id :
       std::vector<std::uint8_t>{client_id::ACTOR_SYNC_A, client_id::ACTOR_SYNC_B}) {
    send(1, id, actor_sync("Gate/Open", 5, 0xDEADBEEF));
    const auto sent = take();
    ASSERT_EQ(sent.size(), 2u);
    for (const Sent& s : sent) {
      EXPECT_EQ(s.id, id);
      Body b(s.payload);
      EXPECT_EQ(b.text(), "Gate/Open");
      EXPECT_EQ(b.u32(), 5u);
      EXPECT_EQ(b.u32(), anna.character_id);
    }
  }
  EXPECT_TRUE(
      logs.has({"DEBUG", "actor sync", "sid=1", "opcode=\"0x87\"", "path=\"Gate/Open\"", "arg=5"}));
}

TEST_F(ChatTest, ActorSyncTextsOverTheLimitAreNotRelayed) {
  send(1, client_id::ACTOR_SYNC_A, actor_sync(std::string(1024, 'p'), 1, 0));
  EXPECT_EQ(take().size(), 2u);
  send(1, client_id::ACTOR_SYNC_A, actor_sync(std::string(1025, 'p'), 1, 0));
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(logs.has({"DEBUG", "actor sync text too long; not relayed", "len=1025"}));
}

TEST_F(ChatTest, MovementIsStoredAndRelayedUnreliablyWithoutBitFour) {
  send(2, client_id::MOVEMENT, movement_body(movement(1, 2, 3, 0x07, 0)));
  auto sent = take();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent& s : sent) {
    EXPECT_NE(s.to, 2u);
    EXPECT_EQ(s.delivery, 1);
    Body b(s.payload);
    EXPECT_EQ(b.u8(), 1);
    EXPECT_EQ(b.u16(), 2);  // ben's entity id
    auto state = messages::decode_entity_state(b.reader);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->flags, 0x03);
    EXPECT_EQ(state->pose.position[0], 1.0f);
  }
  const Player* p = world->player(2);
  ASSERT_TRUE(p->movement);
  EXPECT_EQ(p->movement->flags, 0x07);  // stored as received
  EXPECT_TRUE(p->moved);
  EXPECT_EQ(p->state_sent_at, clock->now());
  EXPECT_TRUE(logs.has({"DEBUG", "first movement", "sid=2", "entity=2", "state=0"}));
  EXPECT_TRUE(logs.has({"TRACE", "movement", "sid=2", "pos=(1, 2, 3)"}));

  logs.clear();
  send(2, client_id::MOVEMENT, movement_body(movement(4, 5, 6, 0x03, 10)));
  sent = take();
  ASSERT_EQ(sent.size(), 2u);
  Body b(sent[0].payload);
  b.u8();
  b.u16();
  EXPECT_EQ(messages::decode_entity_state(b.reader)->flags, 0x03);
  EXPECT_FALSE(logs.has({"first movement"}));
  EXPECT_TRUE(logs.has({"TRACE", "movement", "sid=2"}));
}

// ---- the relay budget ----

struct BudgetCase {
  const char* name;
  std::uint8_t id;
  std::vector<std::uint8_t> body;
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class RelayBudgetTest : public ChatTest, public ::testing::WithParamInterface<BudgetCase> {};

// Each kind a rider relays counts against one budget: a burst is relayed whole, to each other
// rider, marked as relayed traffic from its sender, up to the allowance's "at once" share in
// messages or in the relayed body's bytes, whichever comes first; the next is dropped, and the
// other riders' budgets are their own.
TEST_P(RelayBudgetTest, ABurstIsRelayedUpToTheBudgetAndTheRestIsDropped) {
  const BudgetCase& c = GetParam();
  send(1, c.id, c.body);
  auto sent = take();
  std::erase_if(sent, [](const Sent& s) { return s.id == server_id::CHAT_ECHO; });
  ASSERT_EQ(sent.size(), 2u);
  const std::size_t body = sent[0].payload.size();
  const bool movement = c.id == client_id::MOVEMENT;  // a budget of its own
  const std::size_t at_once = std::min<std::size_t>(
      movement ? MOVEMENT_AT_ONCE : RELAY_MESSAGES_AT_ONCE, RELAY_BYTES_AT_ONCE / body);

  std::size_t relayed = 1;
  for (std::size_t i = 0; i < at_once + 10; ++i) {
    send(1, c.id, c.body);
    for (const Sent& s : take()) {
      if (s.id == server_id::CHAT_ECHO) continue;
      EXPECT_TRUE(s.relayed);
      EXPECT_EQ(s.from, 1u);  // the sender, whose share a receiver behind on acknowledgements cuts
      EXPECT_NE(s.to, 1u);
      relayed += s.to == 2;
    }
  }
  EXPECT_EQ(relayed, at_once);
  const Player& p = *world->player(1);
  EXPECT_EQ((movement ? p.movement_budget : p.relay_budget).dropped(), 11u);
  EXPECT_EQ((movement ? p.relay_budget : p.movement_budget).dropped(), 0u);

  send(2, c.id, c.body);  // another rider's budget is whole
  EXPECT_EQ(take().size(), c.id == client_id::CHAT ? 3u : 2u);
}

std::vector<std::uint8_t> chat_of(std::size_t characters) {
  return chat(0, 0, std::string(characters, 'c'));
}

INSTANTIATE_TEST_SUITE_P(World, RelayBudgetTest,
                         ::testing::Values(BudgetCase{"chat", client_id::CHAT, chat_of(300)},
                                           BudgetCase{"relay_values", client_id::RELAY_VALUES,
                                                      stream::u32_bytes({1, 2})},
                                           BudgetCase{"actor_sync_a", client_id::ACTOR_SYNC_A,
                                                      actor_sync(std::string(1024, 'p'), 1, 0)},
                                           BudgetCase{"actor_sync_b", client_id::ACTOR_SYNC_B,
                                                      actor_sync("Gate/Open", 1, 0)},
                                           BudgetCase{"movement", client_id::MOVEMENT,
                                                      movement_body(movement(1, 2, 3, 0x03, 0))}),
                         [](const auto& test) { return std::string(test.param.name); });

// Movement has a budget of its own: a rider moving far past it (every frame at a high frame
// rate, or a flood) still has every chat line relayed and echoed.
TEST_F(ChatTest, MovementPastItsBudgetLeavesChatWhole) {
  for (std::uint32_t i = 0; i < 2 * MOVEMENT_AT_ONCE; ++i) {
    send(1, client_id::MOVEMENT, movement_body(movement(1, 2, 3, 0x03, 0)));
  }
  take();
  EXPECT_EQ(world->player(1)->movement_budget.dropped(), MOVEMENT_AT_ONCE);
  for (int line = 0; line < 5; ++line) {
    send(1, client_id::CHAT, chat(0, 0, "still here"));
    EXPECT_EQ(take().size(), 3u) << line;  // two riders and the echo
  }
  EXPECT_EQ(world->player(1)->relay_budget.dropped(), 0u);
}

// The budget is asked for the size of the body received before the body is read: with less
// room in bytes than a long actor sync, though more than a byte, the next one is refused
// unread, so a flood of long bodies costs no decoding once the bytes are spent. A body that
// would not even decode shows it: no record of a malformed message, one more refusal.
TEST_F(ChatTest, ALongBodyPastTheBytesLeftIsRefusedUnread) {
  const auto long_sync = actor_sync(std::string(1024, 'p'), 1, 0);
  std::uint64_t relayed = 0;
  while (world->player(1)->relay_budget.dropped() == 0 && relayed < RELAY_MESSAGES_AT_ONCE) {
    send(1, client_id::ACTOR_SYNC_A, long_sync);
    relayed += take().size();
  }
  ASSERT_EQ(world->player(1)->relay_budget.dropped(), 1u);
  advance(std::chrono::milliseconds(2));  // about 130 bytes come back, far short of a body
  logs.clear();
  const std::vector<std::uint8_t> cut(long_sync.begin(), long_sync.end() - 2);
  send(1, client_id::ACTOR_SYNC_A, cut);
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(world->player(1)->relay_budget.dropped(), 2u);
  EXPECT_FALSE(logs.has({"malformed social message"}));
  // A short body still fits in what came back.
  send(1, client_id::RELAY_VALUES, stream::u32_bytes({1, 2}));
  EXPECT_EQ(take().size(), 2u);
}

// A chat line over the budget is neither relayed, echoed nor logged as said, so the sender sees
// it was not; one limited record names the rider's session. The allowance refills at its rate:
// one message every 1/RELAY_MESSAGES_PER_SECOND of a second.
TEST_F(ChatTest, AChatLineOverTheBudgetHasNoEchoUntilTheBudgetRefills) {
  for (std::uint32_t i = 0; i < RELAY_MESSAGES_AT_ONCE; ++i)
    send(1, client_id::CHAT, chat(9, 0, "x"));
  auto sent = take();
  ASSERT_EQ(sent.size(), RELAY_MESSAGES_AT_ONCE);  // channel 9 reaches nobody; each is echoed
  logs.clear();

  send(1, client_id::CHAT, chat(0, 0, "one too many"));
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(logs.has({"chat <"}));
  // Refused by the message table, before the line was decoded.
  EXPECT_TRUE(logs.has({" WARN hollimar_server::world: relay budget spent; message dropped ",
                        "sid=1", "opcode=\"0x14\"", "dropped=1"}));

  const std::chrono::nanoseconds one_message = std::chrono::seconds(1);
  advance(one_message / RELAY_MESSAGES_PER_SECOND - std::chrono::nanoseconds(1));
  send(1, client_id::CHAT, chat(0, 0, "still too soon"));
  EXPECT_TRUE(take().empty());
  advance(std::chrono::nanoseconds(1));
  send(1, client_id::CHAT, chat(0, 0, "now"));
  sent = take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(relayed(sent[0]).text, "<Anna Berg> now");
  EXPECT_EQ(echo(sent[2]).text, "now");
  EXPECT_TRUE(logs.has({"chat <Anna Berg> now"}));
}

// Bytes refill at RELAY_BYTES_PER_SECOND: after a burst of long actor syncs spent them, a second
// brings what was left over and a second's worth, in whole messages.
TEST_F(ChatTest, TheByteAllowanceRefillsAtItsRate) {
  const auto sync = actor_sync(std::string(1024, 'p'), 1, 0);
  const auto relayed_now = [&] {
    std::size_t n = 0;
    for (int i = 0; i < 200; ++i) {
      send(1, client_id::ACTOR_SYNC_A, sync);
      for (const Sent& s : take()) n += s.to == 2;
    }
    return n;
  };
  send(1, client_id::ACTOR_SYNC_A, sync);
  const auto first = take();
  ASSERT_EQ(first.size(), 2u);
  const std::size_t body = first[0].payload.size();
  EXPECT_EQ(1 + relayed_now(), RELAY_BYTES_AT_ONCE / body);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(relayed_now(), (RELAY_BYTES_AT_ONCE % body + RELAY_BYTES_PER_SECOND) / body);
}

// Movement over the budget is kept as the rider's state but not relayed; the snapshot pass then
// sends the latest state within a second, as the world's own traffic.
TEST_F(ChatTest, MovementOverTheBudgetIsKeptAndGoesOutWithTheNextSnapshot) {
  for (std::uint32_t i = 0; i < RELAY_MESSAGES_AT_ONCE; ++i) {
    send(2, client_id::MOVEMENT, movement_body(movement(1, 2, 3)));
  }
  take();
  const Instant sent_at = world->player(2)->state_sent_at;
  send(2, client_id::MOVEMENT, movement_body(movement(7, 8, 9)));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(world->player(2)->movement->pose.position[0], 7.0f);
  EXPECT_EQ(world->player(2)->state_sent_at, sent_at);

  advance(std::chrono::seconds(1));
  tick();
  std::size_t snapshots = 0;
  for (const Sent& s : take()) {
    if (s.id != server_id::ENTITY_STATES) continue;
    Body b(s.payload);
    b.u8();
    if (b.u16() != 2) continue;  // another rider's snapshot
    ++snapshots;
    EXPECT_FALSE(s.relayed);
    EXPECT_EQ(messages::decode_entity_state(b.reader)->pose.position[0], 7.0f);
  }
  EXPECT_EQ(snapshots, 2u);
}

TEST_F(WorldTest, MovementBeforeTheSpawnIsNeitherStoredNorRelayed) {
  const Rider anna = make_rider("anna", "Anna", "Berg");
  const Rider ben = make_rider("ben", "Ben", "Moor");
  enter(1, anna);
  login(2, ben);
  take();
  send(2, client_id::MOVEMENT, movement_body(movement(1, 2, 3)));
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(world->player(2)->movement);
  EXPECT_FALSE(world->player(2)->moved);
}

TEST_F(WorldTest, WalletNeverGoesBelowZero) {
  enter(1, make_rider("anna", "Anna", "Berg"));
  set_wallet(*world, 1, 0, -50);
  set_wallet(*world, 1, 1, 120);
  EXPECT_EQ(world->player(1)->character.money, 0);
  EXPECT_EQ(world->player(1)->character.star_money, 120);
  set_wallet(*world, 99, 0, 5);  // no such session: nothing happens
}

}  // namespace
}  // namespace hollimar::world::testing

namespace hollimar::world::testing {
namespace {

// Names come from the launcher; one holding a line break cannot start a log line of its own.
TEST_F(WorldTest, NamesInLogTextsAreEscaped) {
  const Rider odd = make_rider("odd", "Ann\nINFO fake", "\"Lee\"", "Star\rDust");
  enter(1, odd);
  EXPECT_TRUE(logs.has({"spawning Ann\\nINFO fake \\\"Lee\\\" with Star\\rDust"}));
  send(1, client_id::CHAT, chat(0, 0, "hi"));
  EXPECT_TRUE(logs.has({"chat <Ann\\nINFO fake \\\"Lee\\\"> hi"}));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("\nINFO fake"), std::string::npos);
}

}  // namespace
}  // namespace hollimar::world::testing
