/*
 * Checks the reliability layer on its own: building, queueing and resending datagrams on the
 * sending side, and acknowledging, ordering and joining them on the receiving side. All state
 * lives in a SessionReliability that each test creates, changes through the functions under test
 * and then inspects field by field. Datagrams pass through the real encoder and decoder, so the
 * header layout is checked along the way. Time is an argument throughout, which lets minutes of
 * resend schedule run without waiting. The last suite joins two sessions over a simulated link and
 * checks the same rules end to end.
 */
#include "server/net/reliability.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "proto/datagram.hpp"

namespace hollimar::engine {
namespace {

using namespace std::chrono_literals;
using messages::Datagram;
using messages::DatagramHeader;
using messages::FragmentBlock;

const Instant T0{};

// A datagram that does not decode is recorded as a failure and replaced by an empty one, so the
// calling test goes on to its other checks instead of reading an empty optional.
Datagram open(const Bytes& framed) {
  auto d = messages::decode_datagram(framed);
  EXPECT_TRUE(d.has_value());
  return d.value_or(Datagram{});
}

// Byte i is (seed + 7 * i) mod 256, so seed 1 and size 3 give 1, 8, 15. Two seeds that differ give
// different bytes at every index, which lets a test tell equally long payloads apart.
Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// The fragment flag is set exactly when a fragment block is given, so flags and header always
// agree. The sid of 1 differs from the 0 that replies are expected to carry.
Bytes sequenced(std::uint8_t kind, std::uint32_t seq, Bytes payload = {},
                std::optional<FragmentBlock> frag = std::nullopt, std::uint32_t stamp = 0) {
  DatagramHeader h;
  h.flags = messages::FLAG_SEQUENCED | (frag ? messages::FLAG_FRAGMENT : 0);
  h.kind = kind;
  h.sid = 1;
  h.stamp = stamp;
  h.sequence = seq;
  h.fragment = frag;
  return messages::encode_datagram(h, payload);
}

Bytes unsequenced(std::uint8_t kind, Bytes payload = {}, std::uint32_t stamp = 0) {
  DatagramHeader h;
  h.flags = 0;
  h.kind = kind;
  h.sid = 1;
  h.stamp = stamp;
  return messages::encode_datagram(h, payload);
}

// Lays the values out little-endian, four bytes each: 258 becomes 2, 1, 0, 0. Acknowledgement
// bodies are written this way as kind then sequence, and a pong's body as the ping's stamp.
Bytes u32s(std::initializer_list<std::uint32_t> values) {
  Bytes b;
  for (auto v : values) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  return b;
}

// Processes one datagram at the fixed instant T0. The stamp is the receiver's own and shows up in
// the headers of its replies, not in delivered messages, which keep the stamp of the datagram they
// came in.
ReceiveResult receive(SessionReliability& s, const Bytes& framed, std::uint32_t stamp = 77) {
  Bytes copy = framed;
  return receive_datagram(s, open(copy), T0, stamp);
}

// --- sending ------------------------------------------------------------------------------

struct SplitCase {
  std::size_t size;
  std::size_t pieces;
  std::size_t last_piece;
};

class BuildReliableTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(BuildReliableTest, SplitsIntoNumberedPiecesAndQueuesThem) {
  const auto [size, pieces, last_piece] = GetParam();
  SessionReliability s;
  // Starting from 40 and 3 rather than from zero shows that the numbers are taken from the
  // session's counters.
  s.next_outgoing_sequence = 40;
  s.next_fragment_group = 3;
  const Bytes payload = pattern(size);
  const auto out = build_reliable(s, 23, payload, 0, 999, T0 + 5s);

  ASSERT_EQ(out.size(), pieces);
  ASSERT_EQ(s.resend_queue.size(), pieces);
  const bool fragmented = pieces > 1;
  // Only a message that is split uses up a group number: two or more pieces move the counter from
  // 3 to 4, a single piece leaves it at 3.
  EXPECT_EQ(s.next_fragment_group, fragmented ? 4u : 3u);
  EXPECT_EQ(s.next_outgoing_sequence, 40u + pieces);
  Bytes joined;
  for (std::size_t i = 0; i < pieces; ++i) {
    const auto d = open(out[i]);
    EXPECT_EQ(d.header.flags, fragmented ? 0x03 : 0x01);
    EXPECT_EQ(d.header.kind, 23);
    EXPECT_EQ(d.header.sid, 0);
    EXPECT_EQ(d.header.stamp, 999u);
    EXPECT_EQ(d.header.sequence, 40u + i);
    // The plain header is 12 bytes and the fragment block adds 8. A payload of 1025 bytes
    // therefore goes out as datagrams of 1044 and 21 bytes.
    EXPECT_EQ(out[i].size(), (fragmented ? 20u : 12u) + d.payload.size());
    if (fragmented) {
      EXPECT_EQ(d.header.fragment, (FragmentBlock{3, static_cast<std::uint16_t>(pieces),
                                                  static_cast<std::uint16_t>(i)}));
    } else {
      EXPECT_FALSE(d.header.fragment.has_value());
    }
    EXPECT_EQ(d.payload.size(), i + 1 == pieces ? last_piece : MAX_PIECE);
    joined.insert(joined.end(), d.payload.begin(), d.payload.end());

    const auto& p = s.resend_queue[i];
    // The queue keeps the framed bytes exactly as first sent, so a resend needs no new encoding
    // and keeps its sequence number. The send count starts at 1 because the first send counts,
    // which makes the first wait one base delay.
    EXPECT_EQ(p.bytes, out[i]);
    EXPECT_EQ(p.sequence, 40u + i);
    EXPECT_EQ(p.send_count, 1u);
    EXPECT_EQ(p.sent_at, T0 + 5s);
    EXPECT_EQ(p.base_delay, 1000ms);
  }
  EXPECT_EQ(joined, payload);
}

// The sizes sit on both sides of each split. An empty payload still takes one datagram, 1024 bytes
// fit without a fragment block, 2049 is 1024 + 1024 + 1, and 5000 is four full pieces and 904
// bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, BuildReliableTest,
                         ::testing::Values(SplitCase{0, 1, 0}, SplitCase{1, 1, 1},
                                           SplitCase{1024, 1, 1024}, SplitCase{1025, 2, 1},
                                           SplitCase{2048, 2, 1024}, SplitCase{2049, 3, 1},
                                           SplitCase{5000, 5, 904}));

TEST(BuildReliableTest, FirstDatagramUsesSequenceZeroAndGroupZero) {
  SessionReliability s;
  // 1500 bytes exceed one piece, so the datagram has a fragment block for the group check below to
  // read.
  const auto out = build_reliable(s, 16, pattern(1500), 0, 0, T0);
  EXPECT_EQ(open(out[0]).header.sequence, 0u);
  EXPECT_EQ(open(out[0]).header.fragment->group, 0u);
}

TEST(BuildReliableTest, ExtraFlagsChooseTheBaseDelay) {
  struct Case {
    std::uint8_t flags;
    std::chrono::milliseconds delay;
  };
  // Flag 0x10 doubles the delay and 0x20 halves it; with both set, 0x10 wins. The flags also go
  // out on the wire, with the sequenced bit added.
  for (const auto& c :
       {Case{0x00, 1000ms}, Case{0x10, 2000ms}, Case{0x20, 500ms}, Case{0x30, 2000ms}}) {
    SessionReliability s;
    const auto out = build_reliable(s, 30, pattern(4), c.flags, 0, T0);
    EXPECT_EQ(s.resend_queue[0].base_delay, c.delay) << int(c.flags);
    EXPECT_EQ(open(out[0]).header.flags, c.flags | 0x01) << int(c.flags);
  }
}

// Each kind remembers the highest stamp it has sent. After 500 on kind 24, a stamp of 400 goes out
// as 500, while kind 25 has its own memory and sends 400. Unreliable payloads are not split, so
// 1025 bytes yield nothing at all, and nothing is queued for a resend.
TEST(BuildUnreliableTest, StampsNeverGoBackPerKindAndLongPayloadsAreDropped) {
  SessionReliability s;
  EXPECT_EQ(open(*build_unreliable(s, 24, pattern(3), 500)).header.stamp, 500u);
  EXPECT_EQ(open(*build_unreliable(s, 24, pattern(3), 400)).header.stamp, 500u);
  EXPECT_EQ(open(*build_unreliable(s, 25, pattern(3), 400)).header.stamp, 400u);
  EXPECT_EQ(open(*build_unreliable(s, 24, pattern(3), 600)).header.stamp, 600u);

  const auto d = open(*build_unreliable(s, 24, pattern(1024), 0));
  EXPECT_EQ(d.header.flags, 0x04);
  EXPECT_EQ(d.header.sid, 0);
  EXPECT_FALSE(d.header.sequence.has_value());
  EXPECT_EQ(d.payload.size(), 1024u);
  EXPECT_FALSE(build_unreliable(s, 24, pattern(1025), 0).has_value());
  EXPECT_TRUE(s.resend_queue.empty());
}

// --- resends ------------------------------------------------------------------------------

TEST(CollectResendsTest, FollowsTheGrowingScheduleAtTickResolution) {
  SessionReliability s;
  const auto sent = build_reliable(s, 20, pattern(10), 0, 5, T0);
  std::vector<std::chrono::milliseconds> resent_at;
  // Each wait is the send count times 1000 ms, measured from the latest send: 1, 2, 3, 4 and 5
  // seconds add up to resends at 1, 3, 6, 10 and 15 seconds. The sixth would come at 21 seconds,
  // past the end of this loop.
  for (auto t = 10ms; t <= 16000ms; t += 10ms) {
    for (const auto& b : collect_resends(s, T0 + t)) {
      EXPECT_EQ(b, sent[0]);  // byte for byte the first send
      resent_at.push_back(t);
    }
  }
  EXPECT_EQ(resent_at,
            (std::vector<std::chrono::milliseconds>{1000ms, 3000ms, 6000ms, 10000ms, 15000ms}));
}

TEST(CollectResendsTest, WaitsSendCountTimesBaseDelay) {
  SessionReliability s;
  build_reliable(s, 20, pattern(10), 0, 5, T0);
  // With three sends on record the wait is 3 * 1000 ms from T0. Collecting the entry then raises
  // its count to 4 and restarts its clock at the collecting instant.
  s.resend_queue[0].send_count = 3;
  EXPECT_TRUE(collect_resends(s, T0 + 2999ms).empty());
  EXPECT_EQ(collect_resends(s, T0 + 3000ms).size(), 1u);
  EXPECT_EQ(s.resend_queue[0].send_count, 4u);
  EXPECT_EQ(s.resend_queue[0].sent_at, T0 + 3000ms);
}

// Sent at T0 + 10 s with a one-second delay, the entry falls due at T0 + 11 s. Collecting at T0
// asks about an instant before the send itself and must yield nothing.
TEST(CollectResendsTest, SendTimeInTheFutureCountsAsNoTimeElapsed) {
  SessionReliability s;
  build_reliable(s, 20, pattern(10), 0, 5, T0 + 10s);
  EXPECT_TRUE(collect_resends(s, T0).empty());
}

// Sequenced datagrams of `count` messages of `size` payload bytes each, built at T0.
void queue_messages(SessionReliability& s, std::size_t count, std::size_t size) {
  // All entries share the send time T0 and the default delay, so they all fall due together at T0
  // + 1000 ms. The test of the per-call cap relies on that.
  for (std::size_t i = 0; i < count; ++i) build_reliable(s, 20, pattern(size), 0, 0, T0);
}

struct TakesCase {
  // Becomes part of the test's name through the lambda given to the suite, so it has to be unique
  // and made of letters, digits and underscores.
  const char* name;
  std::size_t count;  // messages already queued
  std::size_t size;   // of each
  std::size_t next;   // payload bytes of the next message
  bool takes;
};

class ResendQueueBoundTest : public ::testing::TestWithParam<TakesCase> {};

TEST_P(ResendQueueBoundTest, TakesAMessageOnlyWithinBothBounds) {
  const TakesCase& c = GetParam();
  SessionReliability s;
  queue_messages(s, c.count, c.size);
  // Bytes are counted framed: a 12-byte header a datagram (20 for a fragment).
  ASSERT_EQ(s.resend_bytes, c.count * (c.size + 12));
  // The question covers the whole next message, with all its pieces and their headers, and is
  // asked before anything is built. A message is taken entirely or not at all.
  EXPECT_EQ(resend_queue_takes(s, c.next), c.takes);
}

// With 12 + 1012 bytes a datagram, RESEND_BYTES_LIMIT / 1024 datagrams fill the bytes exactly.
constexpr std::size_t FULL_BY_BYTES = RESEND_BYTES_LIMIT / 1024;
// The byte cases below must reach the byte bound while the entry count still has room, or a
// refusal could come from the wrong bound.
static_assert(FULL_BY_BYTES < RESEND_QUEUE_LIMIT);

// The fragment cases work out as follows: 3 * 1024 - 3 * 20 is 3012 payload bytes, which split
// into 1024, 1024 and 964. With three 20-byte headers that is 3072 bytes, exactly the room of the
// three datagrams left out of the queue. One more payload byte still makes three pieces but no
// longer fits.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ResendQueueBoundTest,
    ::testing::Values(TakesCase{"empty_takes_a_small_one", 0, 0, 100, true},
                      TakesCase{"one_datagram_below_the_count", RESEND_QUEUE_LIMIT - 1, 0, 0, true},
                      TakesCase{"not_two_pieces_one_below_the_count", RESEND_QUEUE_LIMIT - 1, 0,
                                MAX_PIECE + 1, false},
                      TakesCase{"nothing_at_the_count", RESEND_QUEUE_LIMIT, 0, 0, false},
                      TakesCase{"exactly_the_bytes_left", FULL_BY_BYTES - 1, 1012, 1012, true},
                      TakesCase{"one_byte_over_the_bytes", FULL_BY_BYTES - 1, 1012, 1013, false},
                      TakesCase{"fragments_count_their_headers", FULL_BY_BYTES - 3, 1012,
                                3 * 1024 - 3 * 20, true},
                      TakesCase{"fragments_one_byte_over", FULL_BY_BYTES - 3, 1012,
                                3 * 1024 - 3 * 20 + 1, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ResendQueueBoundTest, AcknowledgementsGiveTheirBytesBack) {
  // Entries leave from the middle, then the front, then the end, and each gives back its framed
  // size of 100 + 12 bytes once. Subtracting again for the repeated acknowledgement would make the
  // total drift from the queue's real contents.
  SessionReliability s;
  queue_messages(s, 3, 100);
  EXPECT_EQ(s.resend_bytes, 3u * 112);
  receive(s, unsequenced(messages::KIND_ACK, u32s({20, 1})));
  receive(s, unsequenced(messages::KIND_ACK, u32s({20, 1})));  // again: nothing more
  EXPECT_EQ(s.resend_bytes, 2u * 112);
  receive(s, unsequenced(messages::KIND_ACK, u32s({20, 0})));
  receive(s, unsequenced(messages::KIND_ACK, u32s({20, 2})));
  EXPECT_TRUE(s.resend_queue.empty());
  EXPECT_EQ(s.resend_bytes, 0u);
}

// Acknowledgements find their entry where the sequence numbers wrap past 2^32 - 1 too.
TEST(ResendQueueBoundTest, AcknowledgementsFindTheirEntryAcrossTheWrap) {
  SessionReliability s;
  // Entries stay in sending order, so past the wrap their numbers no longer ascend and a search by
  // plain comparison would miss some. Distance from the front still works in 32-bit arithmetic: 0
  // - 0xFFFFFFFE is 2, the index of sequence 0.
  s.next_outgoing_sequence = 0xFFFFFFFE;
  queue_messages(s, 4, 10);  // 0xFFFFFFFE, 0xFFFFFFFF, 0, 1
  receive(s, unsequenced(messages::KIND_ACK, u32s({20, 0})));
  receive(s, unsequenced(messages::KIND_ACK, u32s({20, 0xFFFFFFFF})));
  receive(s, unsequenced(messages::KIND_ACK, u32s({20, 5})));  // never sent
  ASSERT_EQ(s.resend_queue.size(), 2u);
  EXPECT_EQ(s.resend_queue[0].sequence, 0xFFFFFFFEu);
  EXPECT_EQ(s.resend_queue[1].sequence, 1u);
  EXPECT_EQ(s.resend_bytes, 2u * 22);
}

TEST(CollectResendsTest, ResendsAtMostTheCapPerCallInSendingOrder) {
  SessionReliability s;
  // Everything is due at once, so the cap alone decides what goes out: two full batches, then the
  // three left over. Entries passed over keep their old send time and so stay due for the next
  // call.
  queue_messages(s, 2 * RESENDS_PER_TICK + 3, 10);
  std::vector<std::uint32_t> resent;
  const auto take = [&](Instant now) {
    const auto got = collect_resends(s, now);
    for (const auto& b : got) resent.push_back(*open(b).header.sequence);
    return got.size();
  };
  EXPECT_EQ(take(T0 + 1000ms), RESENDS_PER_TICK);
  EXPECT_EQ(take(T0 + 1010ms), RESENDS_PER_TICK);
  EXPECT_EQ(take(T0 + 1020ms), 3u);
  EXPECT_EQ(take(T0 + 1030ms), 0u);
  std::vector<std::uint32_t> expected(2 * RESENDS_PER_TICK + 3);
  std::iota(expected.begin(), expected.end(), 0u);
  // This has to come before the later calls, because take appends to the same list and they would
  // add second resends to it.
  EXPECT_EQ(resent, expected);
  // Each goes again two seconds after its own resend.
  EXPECT_EQ(take(T0 + 2999ms), 0u);
  // The first batch went out at 1000 ms as its second send, so it waits 2 * 1000 ms and is due at
  // 3000 ms. The second batch follows 10 ms behind, as it did before.
  EXPECT_EQ(take(T0 + 3000ms), RESENDS_PER_TICK);
  EXPECT_EQ(take(T0 + 3010ms), RESENDS_PER_TICK);
}

// The queue is looked at only once its earliest entry may be due: the session keeps that
// instant, and a call before it returns at once.
TEST(CollectResendsTest, KeepsTheInstantOfTheNextDueEntry) {
  SessionReliability s;
  // The largest instant stands for an empty queue, so a collection at any ordinary time returns
  // without looking.
  EXPECT_EQ(s.next_resend, Instant::max());
  build_reliable(s, 20, pattern(10), 0, 0, T0);
  // Queueing an entry may only move the kept instant earlier: the first entry sets it to 1000 ms,
  // and this one, due at 100 + 500 ms, pulls it forward to 600 ms.
  build_reliable(s, 20, pattern(10), messages::FLAG_RESEND_B, 0, T0 + 100ms);
  EXPECT_EQ(s.next_resend, T0 + 600ms);  // the second, with its half-second delay
  EXPECT_TRUE(collect_resends(s, T0 + 599ms).empty());
  EXPECT_EQ(collect_resends(s, T0 + 600ms).size(), 1u);
  EXPECT_EQ(s.next_resend, T0 + 1000ms);  // the first; the second's next is at 1.6 s
  // An acknowledged entry may leave the instant early; the next look moves it on.
  receive(s, unsequenced(messages::KIND_ACK, u32s({20, 0})));
  // The acknowledgement left the instant at 1000 ms, so this call does look, finds nothing due and
  // moves it to 1600 ms. An instant that is too early costs one idle look; one that is too late
  // would delay a resend.
  EXPECT_TRUE(collect_resends(s, T0 + 1000ms).empty());
  EXPECT_EQ(s.next_resend, T0 + 1600ms);
  receive(s, unsequenced(messages::KIND_ACK, u32s({20, 1})));
  EXPECT_TRUE(collect_resends(s, T0 + 1600ms).empty());
  EXPECT_EQ(s.next_resend, Instant::max());
}

// --- receiving ----------------------------------------------------------------------------

TEST(ReceiveTest, OutOfOrderIsAcknowledgedAtOnceAndDeliveredInOrder) {
  SessionReliability s;
  // Sequence 1 arrives while 0 is still missing. It is acknowledged straight away because the
  // receiver now holds it, but it waits in the reorder buffer and is not delivered.
  auto r1 = receive(s, sequenced(30, 1, pattern(3, 1)));
  ASSERT_EQ(r1.replies.size(), 1u);
  EXPECT_TRUE(r1.messages.empty());
  auto ack = open(r1.replies[0]);
  EXPECT_EQ(ack.header.kind, messages::KIND_ACK);
  EXPECT_EQ(ack.header.flags, 0x04);
  EXPECT_EQ(ack.header.sid, 0);
  EXPECT_EQ(ack.header.stamp, 77u);
  EXPECT_EQ(Bytes(ack.payload.begin(), ack.payload.end()), u32s({30, 1}));

  auto r0 = receive(s, sequenced(31, 0, pattern(2, 9), std::nullopt, 55));
  ASSERT_EQ(r0.replies.size(), 1u);
  EXPECT_EQ(Bytes(open(r0.replies[0]).payload.begin(), open(r0.replies[0]).payload.end()),
            u32s({31, 0}));
  ASSERT_EQ(r0.messages.size(), 2u);
  // Delivery starts with the datagram that closed the gap, followed by the one held back. Its
  // stamp is the sender's 55, not the 77 used for replies.
  EXPECT_EQ(r0.messages[0], (ReceivedMessage{pattern(2, 9), 55, 31, 0x01}));
  EXPECT_EQ(r0.messages[1].payload, pattern(3, 1));
  EXPECT_EQ(s.next_expected_sequence, 2u);
  EXPECT_TRUE(s.reorder_buffer.empty());
}

// A repeat can mean that the first acknowledgement was lost. Without a second one the sender would
// keep the entry and go on resending it.
TEST(ReceiveTest, RepeatsAreAcknowledgedAgainButNotDelivered) {
  SessionReliability s;
  EXPECT_EQ(receive(s, sequenced(30, 0)).messages.size(), 1u);
  auto again = receive(s, sequenced(30, 0));
  EXPECT_EQ(again.replies.size(), 1u);
  EXPECT_TRUE(again.messages.empty());

  receive(s, sequenced(30, 5, pattern(1, 1)));
  auto buffered = receive(s, sequenced(30, 5, pattern(1, 2)));
  EXPECT_EQ(buffered.replies.size(), 1u);
  EXPECT_EQ(s.reorder_buffer.at(5).payload, pattern(1, 1));  // the first copy stays
}

TEST(ReceiveTest, AcknowledgementRemovesMatchingPendingDatagram) {
  SessionReliability s;
  build_reliable(s, 20, pattern(5), 0, 0, T0);  // sequence 0
  build_reliable(s, 20, pattern(5), 0, 0, T0);  // sequence 1
  build_reliable(s, 20, pattern(5), 0, 0, T0);  // sequence 2

  // Seven bytes are one short of a kind and a sequence. The bytes present would read as sequence
  // 1, which is queued, so acting on the short body would wrongly remove an entry.
  auto short_ack = receive(s, unsequenced(messages::KIND_ACK, Bytes{0, 0, 0, 0, 1, 0, 0}));
  EXPECT_TRUE(short_ack.messages.empty());
  EXPECT_EQ(s.resend_queue.size(), 3u);
  receive(s, unsequenced(messages::KIND_ACK, u32s({99, 7})));  // unknown sequence
  EXPECT_EQ(s.resend_queue.size(), 3u);
  auto r = receive(s, unsequenced(messages::KIND_ACK, u32s({123, 1})));  // kind plays no part
  EXPECT_TRUE(r.messages.empty());
  EXPECT_TRUE(r.replies.empty());
  ASSERT_EQ(s.resend_queue.size(), 2u);
  EXPECT_EQ(s.resend_queue[0].sequence, 0u);
  EXPECT_EQ(s.resend_queue[1].sequence, 2u);
}

// The two stamps differ so that a mix-up shows: the ping's 1234 comes back in the body, while the
// pong's header carries the receiver's 4321.
TEST(ReceiveTest, PingIsAnsweredWithPongCarryingItsStamp) {
  SessionReliability s;
  auto r = receive(s, unsequenced(messages::KIND_PING, {}, 1234), 4321);
  EXPECT_TRUE(r.messages.empty());
  ASSERT_EQ(r.replies.size(), 1u);
  auto pong = open(r.replies[0]);
  EXPECT_EQ(pong.header.kind, messages::KIND_PONG);
  EXPECT_EQ(pong.header.flags, 0x04);
  EXPECT_EQ(pong.header.stamp, 4321u);
  EXPECT_EQ(Bytes(pong.payload.begin(), pong.payload.end()), u32s({1234}));
}

TEST(ReceiveTest, OtherUnsequencedKindsAndSequencedControlKindsBecomeMessages) {
  SessionReliability s;
  auto a = receive(s, unsequenced(24, pattern(4), 9));
  ASSERT_EQ(a.messages.size(), 1u);
  EXPECT_EQ(a.messages[0], (ReceivedMessage{pattern(4), 9, 24, 0}));
  // Only an unsequenced ping is answered inside the layer. A sequenced one takes the ordinary path
  // and must be acknowledged and delivered, or the numbering would have a gap.
  auto b = receive(s, sequenced(messages::KIND_PING, 0));
  EXPECT_EQ(b.replies.size(), 1u);  // only the acknowledgement, no pong
  ASSERT_EQ(b.messages.size(), 1u);
  EXPECT_EQ(b.messages[0].kind, messages::KIND_PING);
}

TEST(ReceiveTest, SetsLastHeard) {
  SessionReliability s;
  Bytes framed = unsequenced(24);
  receive_datagram(s, open(framed), T0 + 42s, 0);
  EXPECT_EQ(s.last_heard, T0 + 42s);
}

TEST(ReceiveTest, FragmentsJoinPerGroupWithTheFirstPiecesHeader) {
  SessionReliability s;
  // Group 7 (3 pieces) interleaved with group 8 (2 pieces), all in sequence order.
  std::vector<Bytes> in = {
      sequenced(40, 0, pattern(3, 1), FragmentBlock{7, 3, 0}, 100),
      sequenced(41, 1, pattern(2, 2), FragmentBlock{8, 2, 0}, 200),
      sequenced(40, 2, pattern(3, 3), FragmentBlock{7, 3, 1}, 101),
      sequenced(40, 3, pattern(1, 4), FragmentBlock{7, 3, 2}, 102),
      sequenced(41, 4, pattern(2, 5), FragmentBlock{8, 2, 1}, 201),
  };
  // Group 7 is complete at sequence 3 and group 8 at sequence 4, so messages come out in the order
  // their last pieces arrive. Each carries the stamp of its first piece, 100 and 200, whatever the
  // later pieces say.
  std::vector<ReceivedMessage> got;
  for (const auto& d : in) {
    for (auto& m : receive(s, d).messages) got.push_back(std::move(m));
  }
  Bytes seven = pattern(3, 1);
  for (const auto& p : {pattern(3, 3), pattern(1, 4)})
    seven.insert(seven.end(), p.begin(), p.end());
  Bytes eight = pattern(2, 2);
  for (const auto& p : {pattern(2, 5)}) eight.insert(eight.end(), p.begin(), p.end());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (ReceivedMessage{seven, 100, 40, 0x03}));
  EXPECT_EQ(got[1], (ReceivedMessage{eight, 200, 41, 0x03}));
  EXPECT_TRUE(s.fragment_list.empty());
  EXPECT_EQ(s.fragment_bytes, 0u);
}

TEST(ReceiveTest, FullReorderBufferRefusesWithoutAcknowledgingButTakesTheNextExpected) {
  SessionReliability s;
  // Beyond the buffer's reach even while it is empty: far-ahead datagrams never take the room
  // that the ones closing the gap need.
  auto far_ahead = receive(s, sequenced(30, REORDER_LIMIT + 1));
  // With 0 expected next, the buffer reaches up to sequence REORDER_LIMIT. Leaving out the
  // acknowledgement is what makes the refusal harmless: the sender keeps its entry and sends it
  // again.
  EXPECT_TRUE(far_ahead.refused_full_buffer);
  EXPECT_TRUE(far_ahead.replies.empty());
  EXPECT_TRUE(s.reorder_buffer.empty());

  for (std::uint32_t seq = 1; seq <= REORDER_LIMIT; ++seq) {
    EXPECT_EQ(receive(s, sequenced(30, seq)).replies.size(), 1u);
  }
  EXPECT_EQ(s.reorder_buffer.size(), REORDER_LIMIT);

  auto refused = receive(s, sequenced(30, REORDER_LIMIT + 1));
  EXPECT_TRUE(refused.refused_full_buffer);
  EXPECT_TRUE(refused.replies.empty());
  EXPECT_EQ(s.reorder_buffer.size(), REORDER_LIMIT);

  auto repeat = receive(s, sequenced(30, 7));  // already buffered: acknowledged again
  EXPECT_EQ(repeat.replies.size(), 1u);

  // The expected datagram needs no room in the buffer, so it gets through even when the buffer is
  // full. It releases itself and everything held, REORDER_LIMIT + 1 messages in one call.
  auto next = receive(s, sequenced(30, 0));
  EXPECT_EQ(next.replies.size(), 1u);
  EXPECT_EQ(next.messages.size(), REORDER_LIMIT + 1);
  EXPECT_TRUE(s.reorder_buffer.empty());

  // The refused one, sent again, is taken now.
  auto resent = receive(s, sequenced(30, REORDER_LIMIT + 1));
  EXPECT_EQ(resent.replies.size(), 1u);
  EXPECT_EQ(resent.messages.size(), 1u);
}

TEST(ReceiveTest, PendingFragmentsOverTheLimitAreDroppedWithTheirGroups) {
  SessionReliability s;
  std::uint32_t seq = 0;
  // Group 1 never completes within the limit: 1025 pieces of 1024 bytes exceed 1 MiB.
  const std::uint16_t count = 1100;
  std::size_t dropped = 0;
  std::vector<ReceivedMessage> got;
  for (std::uint16_t i = 0; i < count; ++i) {
    auto r = receive(s, sequenced(40, seq++, pattern(1024), FragmentBlock{1, count, i}));
    // The 1 MiB limit holds 1024 pieces of 1024 bytes, so the next one pushes the group out. From
    // then on each later piece is dropped as it comes, because the group is remembered as dropped;
    // together the reports cover all 1100 pieces.
    dropped += r.dropped_fragment_bytes;
    for (auto& m : r.messages) got.push_back(std::move(m));
    EXPECT_LE(s.fragment_bytes, FRAGMENT_BYTES_LIMIT);
  }
  EXPECT_TRUE(got.empty());  // no partial message of group 1
  EXPECT_EQ(dropped, std::size_t{count} * 1024);
  EXPECT_TRUE(s.fragment_list.empty());
  EXPECT_TRUE(s.dropped_groups.empty());  // forgotten at its last piece

  // A normal group afterwards still arrives whole.
  auto a = receive(s, sequenced(40, seq++, pattern(5, 1), FragmentBlock{2, 2, 0}));
  auto b = receive(s, sequenced(40, seq++, pattern(5, 2), FragmentBlock{2, 2, 1}));
  EXPECT_TRUE(a.messages.empty());
  ASSERT_EQ(b.messages.size(), 1u);
  EXPECT_EQ(b.messages[0].payload.size(), 10u);
}

// --- a simulated link -----------------------------------------------------------------------

struct LinkCase {
  const char* name;
  // Chance that a datagram put on the link vanishes. It is drawn before duplication, so a lost
  // datagram loses its copy too.
  double loss;
  double duplicate;
  int jitter_ms;  // extra delay drawn uniformly from [0, jitter_ms]
  int messages;
  int per_tick;  // messages queued per 10 ms tick while there are any left
  bool expect_refusals;
  unsigned seed;
};

class SimulatedLinkTest : public ::testing::TestWithParam<LinkCase> {};

// A sender's reliable messages cross a link that loses, repeats and reorders datagrams in
// both directions; the receiver's acknowledgements travel back over it.
TEST_P(SimulatedLinkTest, EveryMessageArrivesOnceInOrder) {
  const LinkCase& c = GetParam();
  // One generator feeds sizes, losses, copies and delays in the order they are drawn, so an added
  // or moved draw changes everything that follows for the same seed.
  std::mt19937 rng(c.seed);  // deterministic link conditions, not security relevant
  std::uniform_real_distribution<double> coin(0, 1);
  std::uniform_int_distribution<int> jitter(0, c.jitter_ms);
  std::uniform_int_distribution<std::size_t> size(4, 2600);

  struct InFlight {
    Instant at;
    // Breaks ties between equal arrival times in the order the datagrams were put on the link, so
    // a link without jitter keeps their order.
    std::uint64_t order;
    bool to_receiver;
    Bytes bytes;
    bool operator>(const InFlight& o) const {
      return std::tie(at, order) > std::tie(o.at, o.order);
    }
  };
  // std::greater turns the queue into one with the earliest arrival on top.
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> link;
  std::uint64_t order = 0;
  auto put = [&](Instant now, bool to_receiver, const Bytes& b) {
    if (coin(rng) < c.loss) return;
    const int copies = coin(rng) < c.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      // Each copy draws its own delay, so a duplicate can overtake its original. Delays start at 5
      // ms, so nothing put on the link during a tick arrives within that same tick, and the drain
      // loop below comes to an end.
      link.push({now + 5ms + std::chrono::milliseconds(jitter(rng)), order++, to_receiver, b});
    }
  };

  SessionReliability tx, rx;
  std::vector<Bytes> sent, delivered;
  std::size_t refusals = 0;
  Instant now = T0;
  int queued = 0;
  // The bound stands for 2000 simulated seconds. If the sender never gets all its
  // acknowledgements, the loop ends and the checks after it fail, rather than the test hanging.
  for (int step = 0; step < 200000; ++step) {
    now += 10ms;
    for (int i = 0; i < c.per_tick && queued < c.messages; ++i, ++queued) {
      Bytes payload = pattern(size(rng), static_cast<std::uint8_t>(queued));
      // The pattern's seed repeats after 256 messages, so the message number at the front keeps
      // payloads distinct. The smallest size drawn, 4, leaves room for it.
      std::memcpy(payload.data(), &queued, sizeof queued);
      sent.push_back(payload);
      for (const auto& b : build_reliable(tx, 30, payload, 0, 0, now)) put(now, true, b);
    }
    while (!link.empty() && link.top().at <= now) {
      InFlight f = link.top();
      link.pop();
      auto d = messages::decode_datagram(f.bytes);
      ASSERT_TRUE(d.has_value());
      if (!f.to_receiver) {
        receive_datagram(tx, *d, now, 0);
        continue;
      }
      auto r = receive_datagram(rx, *d, now, 0);
      if (r.refused_full_buffer) ++refusals;
      ASSERT_LE(rx.reorder_buffer.size(), REORDER_LIMIT);
      for (const auto& ack : r.replies) {
        // Whatever is acknowledged has been taken: delivered already or held for delivery.
        auto a = messages::decode_datagram(ack);
        std::uint32_t acked = 0;
        // Skips the kind and reads the sequence. The sender discards its only copy on this
        // acknowledgement, so acknowledging something not held would lose it for good.
        std::memcpy(&acked, a->payload.data() + 4, 4);
        ASSERT_TRUE(acked < rx.next_expected_sequence || rx.reorder_buffer.contains(acked));
        put(now, false, ack);
      }
      for (auto& m : r.messages) delivered.push_back(std::move(m.payload));
    }
    // Resends are collected after this tick's arrivals, so an entry acknowledged just now is not
    // sent again.
    for (const auto& b : collect_resends(tx, now)) put(now, true, b);
    // Waiting for the link to empty as well lets late duplicates reach the receiver, where a
    // second delivery would show up in the comparison below.
    if (queued == c.messages && tx.resend_queue.empty() && link.empty()) break;
  }
  EXPECT_TRUE(tx.resend_queue.empty()) << "still unacknowledged at the end";
  EXPECT_EQ(delivered.size(), sent.size());
  EXPECT_TRUE(delivered == sent) << "payloads differ or are out of order";
  EXPECT_TRUE(rx.fragment_list.empty());
  if (c.expect_refusals) {
    EXPECT_GT(refusals, 0u);
  }
}

// With 400 ms of jitter alone, a round trip stays under the first resend delay of one second, so
// that case tests reordering without resends. The burst case queues all 1500 messages in the first
// tick, so a single gap leaves more datagrams behind it than the reorder buffer can hold.
INSTANTIATE_TEST_SUITE_P(Conditions, SimulatedLinkTest,
                         ::testing::Values(LinkCase{"clean", 0, 0, 0, 300, 3, false, 1},
                                           LinkCase{"loss10", 0.10, 0, 20, 300, 3, false, 2},
                                           LinkCase{"loss35", 0.35, 0, 20, 200, 2, false, 3},
                                           LinkCase{"duplicates", 0, 0.3, 20, 300, 3, false, 4},
                                           LinkCase{"reorder", 0, 0, 400, 300, 5, false, 5},
                                           LinkCase{"everything", 0.2, 0.2, 300, 300, 4, false, 6},
                                           LinkCase{"burst_fills_buffer", 0.05, 0.05, 800, 1500,
                                                    1500, true, 7}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace hollimar::engine
