#include "server/net/reliability.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "proto/stream.hpp"

namespace hollimar::engine {

namespace {

using messages::DatagramHeader;

// Dropped fragment groups remembered at most; a group leaves earlier when its last piece comes.
// Bounded because a client can abandon as many groups as it likes.
constexpr std::size_t DROPPED_GROUPS_KEPT = 64;

// An acknowledgement or a pong: one allocation, the framed datagram itself.
Bytes control_datagram(std::uint8_t kind, std::uint32_t stamp, std::uint32_t a,
                       std::optional<std::uint32_t> b) {
  std::array<std::uint8_t, 8> words{};
  bytes::put_u32_at(words, 0, a);
  if (b) bytes::put_u32_at(words, 4, *b);
  const std::span<const std::uint8_t> body(words.data(), b ? 8 : 4);
  DatagramHeader h;
  h.flags = messages::FLAG_UNSEQUENCED;
  h.kind = kind;
  h.sid = 0;
  h.stamp = stamp;
  return messages::encode_datagram(h, body);
}

bool is_last_piece(const messages::FragmentBlock& f) {
  return f.index == static_cast<std::uint16_t>(f.count - 1);
}

void forget_dropped_group(SessionReliability& s, std::uint32_t group) {
  std::erase(s.dropped_groups, group);
}

void remember_dropped_group(SessionReliability& s, std::uint32_t group) {
  if (std::ranges::find(s.dropped_groups, group) != s.dropped_groups.end()) return;
  if (s.dropped_groups.size() >= DROPPED_GROUPS_KEPT)
    s.dropped_groups.erase(s.dropped_groups.begin());
  s.dropped_groups.push_back(group);
}

// Hands one in-order datagram on: a whole message, or a fragment that may complete one.
void deliver(SessionReliability& s, ReceivedDatagram&& d, ReceiveResult& out) {
  if (!d.header.fragment) {
    out.messages.push_back(
        ReceivedMessage{std::move(d.payload), d.header.stamp, d.header.kind, d.header.flags});
    return;
  }
  const messages::FragmentBlock block = *d.header.fragment;
  const bool last = is_last_piece(block);

  if (std::ranges::find(s.dropped_groups, block.group) != s.dropped_groups.end()) {
    out.dropped_fragment_bytes += d.payload.size();
    if (last) forget_dropped_group(s, block.group);
    return;
  }

  if (s.fragment_bytes + d.payload.size() > FRAGMENT_BYTES_LIMIT) {
    // Every group in the list is incomplete: drop them all with this piece, and remember the
    // groups so their remaining pieces cannot form a partial message later.
    for (const auto& f : s.fragment_list) {
      out.dropped_fragment_bytes += f.payload.size();
      remember_dropped_group(s, f.header.fragment->group);
    }
    out.dropped_fragment_bytes += d.payload.size();
    if (!last) remember_dropped_group(s, block.group);
    s.fragment_list.clear();
    s.fragment_bytes = 0;
    return;
  }

  s.fragment_bytes += d.payload.size();
  s.fragment_list.push_back(std::move(d));
  if (!last) return;

  ReceivedMessage joined;
  bool first = true;
  std::vector<ReceivedDatagram> rest;
  rest.reserve(s.fragment_list.size());
  for (auto& f : s.fragment_list) {
    if (f.header.fragment->group != block.group) {
      rest.push_back(std::move(f));
      continue;
    }
    if (first) {
      joined.stamp = f.header.stamp;
      joined.kind = f.header.kind;
      joined.flags = f.header.flags;
      first = false;
    }
    s.fragment_bytes -= f.payload.size();
    joined.payload.insert(joined.payload.end(), f.payload.begin(), f.payload.end());
  }
  s.fragment_list = std::move(rest);
  out.messages.push_back(std::move(joined));
}

// Pieces of a reliable message of this many payload bytes.
std::size_t pieces_of(std::size_t payload_size) {
  return payload_size <= MAX_PIECE ? 1 : (payload_size + MAX_PIECE - 1) / MAX_PIECE;
}

// Takes the pending datagram of this sequence number out, if the queue holds it. The queue is in
// sending order, so its sequence numbers, counted from its first one, only grow: a binary search
// finds it (counted so, they also stay in order where the numbers wrap).
void acknowledge(SessionReliability& s, std::uint32_t sequence) {
  auto& queue = s.resend_queue;
  if (queue.empty()) return;
  const std::uint32_t first = queue.front().sequence;
  const std::uint32_t offset = sequence - first;
  const auto it = std::ranges::lower_bound(
      queue, offset, {}, [first](const PendingDatagram& p) { return p.sequence - first; });
  if (it == queue.end() || it->sequence != sequence) return;
  s.resend_bytes -= it->bytes.size();
  queue.erase(it);
}

Instant due_at(const PendingDatagram& p) { return p.sent_at + p.base_delay * p.send_count; }

}  // namespace

bool resend_queue_takes(const SessionReliability& s, std::size_t payload_size) {
  const std::size_t pieces = pieces_of(payload_size);
  const std::size_t header = messages::header_size(
      pieces > 1 ? messages::FLAG_SEQUENCED | messages::FLAG_FRAGMENT : messages::FLAG_SEQUENCED);
  const std::size_t bytes = payload_size + pieces * header;
  return s.resend_queue.size() + pieces <= RESEND_QUEUE_LIMIT &&
         s.resend_bytes + bytes <= RESEND_BYTES_LIMIT;
}

bool past_relay_mark(const SessionReliability& s) {
  return s.resend_queue.size() > RELAY_QUEUE_MARK || s.resend_bytes > RELAY_BYTES_MARK;
}

bool past_relay_full_mark(const SessionReliability& s) {
  return s.resend_queue.size() > RELAY_QUEUE_FULL_MARK || s.resend_bytes > RELAY_BYTES_FULL_MARK;
}

std::optional<Instant> oldest_unacknowledged(const SessionReliability& s) {
  if (s.resend_queue.empty()) return std::nullopt;
  return s.resend_queue.front().first_sent;
}

std::chrono::milliseconds base_delay_for(std::uint8_t extra_flags) {
  if (extra_flags & messages::FLAG_RESEND_A) return std::chrono::milliseconds(2000);
  if (extra_flags & messages::FLAG_RESEND_B) return std::chrono::milliseconds(500);
  return std::chrono::milliseconds(1000);
}

std::vector<Bytes> build_reliable(SessionReliability& s, std::uint8_t kind,
                                  std::span<const std::uint8_t> payload, std::uint8_t extra_flags,
                                  std::uint32_t stamp, Instant now) {
  const std::size_t pieces = pieces_of(payload.size());
  const bool fragmented = pieces > 1;
  std::uint32_t group = 0;
  if (fragmented) group = s.next_fragment_group++;

  std::vector<Bytes> out;
  out.reserve(pieces);
  for (std::size_t i = 0; i < pieces; ++i) {
    const auto piece =
        payload.subspan(i * MAX_PIECE, std::min(MAX_PIECE, payload.size() - i * MAX_PIECE));
    DatagramHeader h;
    h.flags = static_cast<std::uint8_t>(extra_flags | messages::FLAG_SEQUENCED |
                                        (fragmented ? messages::FLAG_FRAGMENT : 0));
    h.kind = kind;
    h.sid = 0;
    h.stamp = stamp;
    h.sequence = s.next_outgoing_sequence++;
    if (fragmented) {
      h.fragment = messages::FragmentBlock{group, static_cast<std::uint16_t>(pieces),
                                           static_cast<std::uint16_t>(i)};
    }
    Bytes framed = messages::encode_datagram(h, piece);
    s.resend_bytes += framed.size();
    s.resend_queue.push_back(
        PendingDatagram{framed, now, base_delay_for(extra_flags), *h.sequence, 1, now});
    out.push_back(std::move(framed));
  }
  s.next_resend = std::min(s.next_resend, now + base_delay_for(extra_flags));
  return out;
}

std::optional<Bytes> build_unreliable(SessionReliability& s, std::uint8_t kind,
                                      std::span<const std::uint8_t> payload, std::uint32_t stamp) {
  if (payload.size() > MAX_PIECE) return std::nullopt;
  auto& last = s.last_stamp_by_kind[kind];
  last = std::max(last, stamp);
  DatagramHeader h;
  h.flags = messages::FLAG_UNSEQUENCED;
  h.kind = kind;
  h.sid = 0;
  h.stamp = last;
  return messages::encode_datagram(h, payload);
}

std::vector<Bytes> collect_resends(SessionReliability& s, Instant now, std::size_t most) {
  std::vector<Bytes> out;
  if (now < s.next_resend) return out;
  // One walk over the queue (bounded by RESEND_QUEUE_LIMIT) finds the due ones and the next
  // instant one comes due; a due one left out at `most` is looked at again the next time.
  Instant next = Instant::max();
  for (auto& p : s.resend_queue) {
    const auto elapsed = now > p.sent_at ? now - p.sent_at : Instant::duration::zero();
    if (elapsed >= p.base_delay * p.send_count) {
      if (out.size() == most) {
        next = now;
        break;
      }
      ++p.send_count;
      p.sent_at = now;
      out.push_back(p.bytes);
    }
    next = std::min(next, due_at(p));  // later than now: not due, or just resent
  }
  s.next_resend = next;
  return out;
}

ReceiveResult receive_datagram(SessionReliability& s, const messages::Datagram& d, Instant received,
                               std::uint32_t stamp) {
  ReceiveResult out;
  receive_datagram(s, d, received, stamp, out);
  return out;
}

void receive_datagram(SessionReliability& s, const messages::Datagram& d, Instant received,
                      std::uint32_t stamp, ReceiveResult& out) {
  out.clear();
  s.last_heard = received;
  const DatagramHeader& h = d.header;

  if (h.flags & messages::FLAG_SEQUENCED) {
    const std::uint32_t seq = h.sequence.value_or(0);
    const bool repeat = seq < s.next_expected_sequence || s.reorder_buffer.contains(seq);
    // The buffer takes only the REORDER_LIMIT sequence numbers after the next expected one, so
    // it never holds more than that and far-ahead datagrams can never crowd out the ones that
    // close the gap. What it cannot take is not acknowledged.
    if (!repeat && seq - s.next_expected_sequence > REORDER_LIMIT) {
      out.refused_full_buffer = true;  // not acknowledged: the client will send it again
      return;
    }
    out.replies.push_back(control_datagram(messages::KIND_ACK, stamp, h.kind, seq));
    if (repeat) return;

    ReceivedDatagram copy{h, Bytes(d.payload.begin(), d.payload.end())};
    if (seq != s.next_expected_sequence) {
      s.reorder_buffer.emplace(seq, std::move(copy));
      return;
    }
    // The next expected one goes straight out, then whatever it releases from the buffer.
    ++s.next_expected_sequence;
    deliver(s, std::move(copy), out);
    for (auto it = s.reorder_buffer.find(s.next_expected_sequence); it != s.reorder_buffer.end();
         it = s.reorder_buffer.find(s.next_expected_sequence)) {
      ReceivedDatagram next = std::move(it->second);
      s.reorder_buffer.erase(it);
      ++s.next_expected_sequence;
      deliver(s, std::move(next), out);
    }
    return;
  }

  switch (h.kind) {
    case messages::KIND_ACK:
      if (d.payload.size() >= 8) {
        acknowledge(s, bytes::u32_at(d.payload, 4));
      }
      break;
    case messages::KIND_PING:
      out.replies.push_back(control_datagram(messages::KIND_PONG, stamp, h.stamp, std::nullopt));
      break;
    default:
      out.messages.push_back(
          ReceivedMessage{Bytes(d.payload.begin(), d.payload.end()), h.stamp, h.kind, h.flags});
      break;
  }
}

}  // namespace hollimar::engine
