// The reliability layer of one client session, as pure logic over framed plaintext datagrams:
// sequenced sends with fragments and resends, unsequenced sends, acknowledgements, in-order
// delivery through a bounded reorder buffer and fragment joining. Time is passed in; nothing
// here reads a clock, touches a socket or seals a datagram.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "proto/datagram.hpp"

namespace hollimar::engine {

using Instant = std::chrono::steady_clock::time_point;
using Bytes = std::vector<std::uint8_t>;

// At most this many payload bytes go into one datagram; longer reliable messages are split.
// With the largest header it stays under MAX_PLAINTEXT, the most a client opens.
inline constexpr std::size_t MAX_PIECE = 1024;
// Sequenced datagrams held ahead of the next expected one: a client that skips a sequence
// number cannot make its session keep everything it sends after it.
inline constexpr std::size_t REORDER_LIMIT = 512;
// Payload bytes of incomplete fragmented messages one session may hold: a client that never
// finishes its messages cannot fill the server's memory. Real messages are a few kilobytes.
inline constexpr std::size_t FRAGMENT_BYTES_LIMIT = std::size_t{1} << 20;

// The resend queue's bounds: what one session may hold of sequenced datagrams sent and not yet
// acknowledged, in datagrams and in their framed bytes. Nothing else takes entries out but the
// client's acknowledgements, so a client that never sends them would otherwise make its session
// hold everything sent to it; the engine ends a session whose next reliable message would not
// fit. The most honest play holds at once is a spawn into a full world, which sends every
// other rider's record and state before any acknowledgement can come back: 532 datagrams and
// 128 KiB with long names, a full stable and a large inventory (server/world's spawn test).
// The bounds are about eight times that.
inline constexpr std::size_t RESEND_QUEUE_LIMIT = 4096;
inline constexpr std::size_t RESEND_BYTES_LIMIT = std::size_t{1} << 20;
// What other riders' messages make the stable relay to a session is cut past a quarter of
// those bounds (the senders above half a fair share are left out, server/net/relay_shares.hpp) and
// stops past half of them: the others cannot fill its queue toward the bound that ends it, and
// its own replies keep the other half, four times the spawn above.
inline constexpr std::size_t RELAY_QUEUE_MARK = RESEND_QUEUE_LIMIT / 4;
inline constexpr std::size_t RELAY_BYTES_MARK = RESEND_BYTES_LIMIT / 4;
inline constexpr std::size_t RELAY_QUEUE_FULL_MARK = RESEND_QUEUE_LIMIT / 2;
inline constexpr std::size_t RELAY_BYTES_FULL_MARK = RESEND_BYTES_LIMIT / 2;
// Datagrams one session resends in one tick at most; the others that are due wait for the next
// ticks, so a long queue cannot make one tick send it all at once.
inline constexpr std::size_t RESENDS_PER_TICK = 8;

// A sequenced datagram sent and not yet acknowledged.
struct PendingDatagram {
  Bytes bytes;  // the framed plaintext exactly as first sent
  Instant sent_at;
  std::chrono::milliseconds base_delay{1000};
  std::uint32_t sequence = 0;
  std::uint32_t send_count = 1;
  Instant first_sent;  // the session's time-out counts from here (see oldest_unacknowledged)
};

// A received datagram held by the layer (reorder buffer, fragment list).
struct ReceivedDatagram {
  messages::DatagramHeader header;
  Bytes payload;
};

// One message handed to the engine, in delivery order. For a joined message the stamp, kind
// and flags are those of its first fragment.
struct ReceivedMessage {
  Bytes payload;
  std::uint32_t stamp = 0;
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  friend bool operator==(const ReceivedMessage&, const ReceivedMessage&) = default;
};

// The reliability state of a session; it starts empty and dies with the session.
struct SessionReliability {
  std::uint32_t next_outgoing_sequence = 0;
  std::uint32_t next_fragment_group = 0;
  std::uint32_t next_expected_sequence = 0;
  std::vector<PendingDatagram> resend_queue;  // in sending order
  std::size_t resend_bytes = 0;               // framed bytes held in resend_queue
  // No entry of the resend queue is due before this instant (it may be earlier than the
  // earliest due one, never later), so a tick with nothing due does not look at the queue.
  Instant next_resend = Instant::max();
  std::map<std::uint32_t, ReceivedDatagram> reorder_buffer;
  std::vector<ReceivedDatagram> fragment_list;  // delivered fragments of incomplete messages
  std::size_t fragment_bytes = 0;               // payload bytes held in fragment_list
  // Groups whose pieces were thrown away at the fragment limit; their later pieces are
  // discarded too, so no partial message is ever delivered.
  std::vector<std::uint32_t> dropped_groups;
  std::array<std::uint32_t, 256> last_stamp_by_kind{};
  Instant last_heard;
};

// The base resend delay of a sequenced datagram built with these extra flags.
std::chrono::milliseconds base_delay_for(std::uint8_t extra_flags);

// Whether a reliable message of `payload_size` bytes, once framed, keeps the session's resend
// queue within RESEND_QUEUE_LIMIT datagrams and RESEND_BYTES_LIMIT bytes.
bool resend_queue_takes(const SessionReliability& session, std::size_t payload_size);
// Whether the session's resend queue is past RELAY_QUEUE_MARK or RELAY_BYTES_MARK, so that
// relayed traffic from senders above their fair share, reliable or not, is left out. A relayed
// message taken just below a mark can take the queue past it by that one message.
bool past_relay_mark(const SessionReliability& session);
// Whether it is past RELAY_QUEUE_FULL_MARK or RELAY_BYTES_FULL_MARK, so that all relayed
// traffic is left out.
bool past_relay_full_mark(const SessionReliability& session);
// When the oldest datagram still unacknowledged was first sent; none when all are acknowledged.
// The queue is in sending order, so that is its first entry.
std::optional<Instant> oldest_unacknowledged(const SessionReliability& session);

// Frames a reliable message as one sequenced datagram, or as fragments of MAX_PIECE bytes
// when longer; every datagram also joins the resend queue. Returned in sending order.
std::vector<Bytes> build_reliable(SessionReliability& session, std::uint8_t kind,
                                  std::span<const std::uint8_t> payload, std::uint8_t extra_flags,
                                  std::uint32_t stamp, Instant now);

// Frames an unsequenced datagram whose stamp never goes back for its kind; nothing when the
// payload is longer than MAX_PIECE.
std::optional<Bytes> build_unreliable(SessionReliability& session, std::uint8_t kind,
                                      std::span<const std::uint8_t> payload, std::uint32_t stamp);

// Copies of the pending datagrams whose resend time has come (the k-th resend k base delays
// after the one before), the first `most` of them in sending order; their send counts and send
// times are updated. Those left out stay due for the next call. Nothing is looked at before the
// session's next_resend.
std::vector<Bytes> collect_resends(SessionReliability& session, Instant now,
                                   std::size_t most = RESENDS_PER_TICK);

struct ReceiveResult {
  std::vector<Bytes> replies;              // acknowledgements and pongs, to send back first
  std::vector<ReceivedMessage> messages;   // in delivery order
  std::size_t dropped_fragment_bytes = 0;  // payload thrown away at the fragment limit
  bool refused_full_buffer = false;        // a datagram beyond the reorder buffer's reach

  // Empties it for the next datagram; the lists keep their capacity.
  void clear() {
    replies.clear();
    messages.clear();
    dropped_fragment_bytes = 0;
    refused_full_buffer = false;
  }
};

// Takes one datagram of the session (already past the sid check). `stamp` is the server's
// millisecond stamp for the acknowledgements and pongs.
//
// The reorder buffer takes the REORDER_LIMIT sequence numbers after the next expected one. A
// sequenced datagram beyond them (so also any that a full buffer cannot take) is neither
// stored nor acknowledged, and the client sends it again later; the next expected one is
// always taken.
ReceiveResult receive_datagram(SessionReliability& session, const messages::Datagram& datagram,
                               Instant received, std::uint32_t stamp);
// As above, into `out`, which is cleared first (the engine keeps it, so its lists keep their
// capacity).
void receive_datagram(SessionReliability& session, const messages::Datagram& datagram,
                      Instant received, std::uint32_t stamp, ReceiveResult& out);

}  // namespace hollimar::engine
