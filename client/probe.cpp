/*
 * Carries the self-test's traffic: single HTTP calls to the launcher over TCP, and an encrypted
 * UDP session with the game server. launcher_exchange sends what launcher_request builds, reads
 * until the server closes, and passes the raw bytes to reply_body. The UDP functions share one
 * ProbeConnection: next_message takes datagrams from receive_datagram, acknowledges them through
 * send_message and puts them in order. They change its counters and buffers without locks, so
 * calls that receive on one connection must not overlap. Acknowledgements need the session key, so
 * it has to be set before next_message is used.
 */
#include "client/probe.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <tuple>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "proto/stream.hpp"

namespace hollimar::probe {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using std::chrono::steady_clock;

namespace {

// System errors are reported with the platform's own text and nothing around it.
[[noreturn]] void throw_system(const error_code& ec) { throw error::Error(ec.message()); }

// Here at is the offset where the unfinished field starts, and needed is how many bytes are
// missing, not the field's size.
[[noreturn]] void throw_truncated(std::uint64_t at, std::uint64_t needed) {
  throw stream::TruncatedError(stream::Truncated{at, needed});
}

// Lets read_spawn_record read field after field without testing each result; the first failed read
// leaves as an exception.
template <typename T>
T value_or_throw(stream::Result<T> result) {
  if (!result) throw stream::TruncatedError(result.error());
  return std::move(*result);
}

// One datagram that has already arrived, without waiting; nullopt when none is there.
std::optional<std::size_t> take_waiting(udp::socket& socket, std::span<std::uint8_t> buffer) {
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) throw_system(ec);
  const std::size_t n = socket.receive(asio::buffer(buffer.data(), buffer.size()), 0, ec);
  // Blocking mode is restored before the receive result is judged, so every way out below has
  // already tried it. The separate error code keeps the result of the receive from being
  // overwritten.
  error_code restore_ec;
  socket.non_blocking(false, restore_ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (ec) throw_system(ec);
  if (restore_ec) throw_system(restore_ec);
  return n;
}

std::uint64_t whole_ms(steady_clock::duration d) {
  // A negative count cast to an unsigned type would become a huge number. Fractions are dropped:
  // 1.9 ms gives 1.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string json_object(const std::vector<KeyValue>& pairs) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The comma goes before every pair but the first, so none trails the last one.
    if (i > 0) out += ",\n";
    out += "\t\"";
    out += pairs[i].first;
    out += "\": \"";
    out += pairs[i].second;
    out += '"';
  }
  out += "\n}\n";
  return out;
}

std::string host_text(const tcp::endpoint& address) {
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

// Content-Length is the body's size in bytes. "Connection: close" matters to launcher_exchange,
// which takes the end of the stream as the end of the reply.
std::string launcher_request(const tcp::endpoint& address, std::string_view endpoint,
                             std::string_view body) {
  return fmt::format(
      "POST /launcher/{}/?Rand=1&version=0&hash=0 HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Content-Type: application/json\r\n"
      "Accept: */*\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n"
      "{}",
      endpoint, host_text(address), body.size(), body);
}

std::string reply_body(std::string_view raw) {
  const std::string decoded = text::decode_lossy(raw);
  const std::size_t blank = decoded.find("\r\n\r\n");
  // The 4 skips the CR LF CR LF itself. A reply without that blank line gets an empty body and
  // fails the same test below; the status line and headers are not examined.
  std::string body = blank == std::string::npos ? std::string() : decoded.substr(blank + 4);
  if (body.empty() || body.front() != '{') {
    error::fail("launcher API reply does not start with '{{': {}", body);
  }
  return body;
}

// The parameters are taken by value so that they live in the coroutine across its suspensions. The
// request text is a local for the same reason: the write buffer only points at it.
asio::awaitable<std::string> launcher_exchange(tcp::endpoint address, std::string endpoint,
                                               std::string body,
                                               std::chrono::steady_clock::duration read_limit) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  const std::string request = launcher_request(address, endpoint, body);

  if (auto [ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable)); ec) {
    try {
      // Thrown and caught on the spot so that throw_context runs while this error is being
      // handled. Write and read failures below go out without such a context.
      throw_system(ec);
    } catch (...) {
      error::throw_context("connecting to the launcher API");
    }
  }
  if (auto [ec, written] = co_await asio::async_write(socket, asio::buffer(request),
                                                      asio::as_tuple(asio::use_awaitable));
      ec) {
    throw_system(ec);
  }

  // One budget for the whole read; one byte more than the cap tells an oversized reply from
  // one that fills the cap exactly.
  std::string raw;
  asio::steady_timer timer(executor, read_limit);
  auto [order, read_ec, read_bytes, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::async_read(socket, asio::dynamic_buffer(raw, LAUNCHER_REPLY_CAP + 1),
                           asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] is the operation that finished first: 0 is the read, 1 the timer. wait_for_one
  // cancels the other one.
  if (order[0] != 0) error::fail("deadline has elapsed");
  // The normal end is eof, when the server has closed. A read that ends without an error has
  // filled the buffer: 1048576 bytes followed by a close pass, 1048577 bytes fail here.
  if (read_ec != asio::error::eof) {
    if (read_ec) throw_system(read_ec);
    error::fail("launcher API reply is larger than {} bytes", LAUNCHER_REPLY_CAP);
  }
  co_return reply_body(raw);
}

// ---- The UDP session ----

ProbeConnection open_connection(const asio::any_io_executor& executor, const udp::endpoint& game,
                                const crypto::SessionKey& handshake_key, Clock clock) {
  udp::socket socket(executor);
  error_code ec;
  if (socket.open(udp::v4(), ec); ec) throw_system(ec);
  if (socket.bind(udp::endpoint(udp::v4(), 0), ec); ec) throw_system(ec);
  // Connecting a UDP socket sends nothing; it fixes the peer, so send_message needs no address and
  // datagrams from elsewhere are not delivered.
  if (socket.connect(game, ec); ec) throw_system(ec);
  // The clock must be read before it is moved into the connection below; a moved-from
  // std::function may be empty.
  const auto start = clock();
  ProbeConnection connection{.socket = std::move(socket),
                             .clock = std::move(clock),
                             .start = start,
                             .handshake_key = handshake_key,
                             .session_key = std::nullopt,
                             .fragment_pieces = {},
                             .held_ahead = {}};
  return connection;
}

std::uint32_t elapsed_ms(const ProbeConnection& connection) {
  return static_cast<std::uint32_t>(whole_ms(connection.clock() - connection.start));
}

messages::DatagramHeader make_header(std::uint8_t flags, std::uint8_t kind, std::uint16_t sid,
                                     std::uint32_t stamp, std::optional<std::uint32_t> sequence) {
  messages::DatagramHeader header;
  header.flags = flags;
  header.kind = kind;
  header.sid = sid;
  header.stamp = stamp;
  header.sequence = sequence;
  return header;
}

// The header and body are held by reference while the send is pending, so callers should await the
// call in the same expression that makes them.
asio::awaitable<void> send_message(ProbeConnection& connection,
                                   const messages::DatagramHeader& header,
                                   std::span<const std::uint8_t> body) {
  const crypto::SessionKey* key = &connection.handshake_key;
  // The connect exchange runs before a session key exists, so its two kinds use the handshake key.
  // For other kinds the missing key is found before anything is encrypted or sent.
  if (header.kind != messages::KIND_CONNECT_REQUEST &&
      header.kind != messages::KIND_CONNECT_REPLY) {
    if (!connection.session_key) error::fail("no session key");
    key = &*connection.session_key;
  }
  const Bytes framed = messages::encode_datagram(header, body);
  const Bytes sealed =
      crypto::encrypt(framed, *key, static_cast<std::uint8_t>(random::u32() & 0xFF));
  auto [ec, sent] = co_await connection.socket.async_send(asio::buffer(sealed),
                                                          asio::as_tuple(asio::use_awaitable));
  if (ec) throw_system(ec);
}

// The deadline is one point in time for the whole loop. Skipped datagrams do not extend it,
// because the remaining time is worked out again on every turn.
asio::awaitable<ReceivedDatagram> receive_datagram(ProbeConnection& connection,
                                                   steady_clock::time_point deadline) {
  std::array<std::uint8_t, 2048> buffer;
  for (;;) {
    const auto now = connection.clock();
    std::size_t received = 0;
    if (now >= deadline) {
      // No time is left: only a datagram that is already waiting is still taken.
      const auto waiting = take_waiting(connection.socket, buffer);
      if (!waiting) error::fail("timed out waiting for the server");
      received = *waiting;
    } else {
      // The timer gets the remaining duration, not the deadline itself, because the connection's
      // clock can be supplied by the caller and need not agree with the timer's.
      asio::steady_timer timer(connection.socket.get_executor(), deadline - now);
      auto [order, ec, n, timer_ec] =
          co_await asio::experimental::make_parallel_group(
              connection.socket.async_receive(asio::buffer(buffer), asio::deferred),
              timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] != 0) error::fail("timed out waiting for the server");
      if (ec) throw_system(ec);
      received = n;
    }

    const std::span<const std::uint8_t> sealed(buffer.data(), received);
    std::optional<Bytes> opened;
    // The session key is tried first once there is one. Falling back to the handshake key keeps
    // datagrams sealed with it readable, and before the session key is set it is the only one
    // tried.
    if (connection.session_key) {
      if (auto plain = crypto::decrypt(sealed, *connection.session_key)) opened = std::move(*plain);
    }
    if (!opened) {
      if (auto plain = crypto::decrypt(sealed, connection.handshake_key)) {
        opened = std::move(*plain);
      }
    }
    if (!opened) continue;
    const auto datagram = messages::decode_datagram(*opened);
    if (!datagram) continue;
    // The payload is copied into its own Bytes, so the result does not depend on the decrypted
    // buffer, which ends with this turn of the loop.
    co_return ReceivedDatagram{datagram->header,
                               Bytes(datagram->payload.begin(), datagram->payload.end())};
  }
}

namespace {

// The acknowledgement of one sequenced datagram: its kind and sequence number.
asio::awaitable<void> acknowledge(ProbeConnection& connection,
                                  const messages::DatagramHeader& header) {
  // The caller must have checked that header.sequence is set. The body is eight bytes, the kind
  // widened to 32 bits and then the sequence number. Being unsequenced, the acknowledgement uses
  // up no number from next_sequence.
  Bytes ack;
  stream::write_u32(ack, header.kind);
  stream::write_u32(ack, *header.sequence);
  co_await send_message(connection,
                        make_header(messages::FLAG_UNSEQUENCED, messages::KIND_ACK, connection.sid,
                                    elapsed_ms(connection)),
                        ack);
}

}  // namespace

// With 5 expected and arrivals in the order 7, 5, 6, all three are acknowledged on arrival, 7 is
// held, and three calls return 5, 6 and 7, the last without touching the socket. Pieces of an
// unfinished message stay in the connection, so they survive a call that times out and the next
// call goes on from there.
asio::awaitable<GameMessage> next_message(ProbeConnection& connection,
                                          steady_clock::time_point deadline) {
  for (;;) {
    ReceivedDatagram datagram;
    // The held datagrams come first: waiting on the socket for one that was already acknowledged
    // could run into the deadline, as the server has no reason to repeat it.
    if (auto held = connection.held_ahead.find(connection.expected_sequence);
        held != connection.held_ahead.end()) {
      // Its gap has closed: delivered now, acknowledged when it came.
      datagram = std::move(held->second);
      connection.held_ahead.erase(held);
    } else {
      datagram = co_await receive_datagram(connection, deadline);
      const auto& header = datagram.header;
      // Unsequenced datagrams, the server's own acknowledgements among them if sent that way, are
      // passed over without a reply.
      if (!(header.flags & messages::FLAG_SEQUENCED) || !header.sequence) continue;
      const std::uint32_t sequence = *header.sequence;
      const bool ahead = sequence > connection.expected_sequence;
      // One that cannot be held is not acknowledged either: the server sends it again.
      if (ahead && connection.held_ahead.size() >= HELD_AHEAD_LIMIT &&
          !connection.held_ahead.contains(sequence)) {
        // A number already held does not get here even when the map is full: it takes no new
        // place, and its repeat suggests that the first acknowledgement was lost.
        continue;
      }
      // This comes before the test for repeats on purpose: a repeat must be acknowledged again, or
      // the server would go on sending it.
      co_await acknowledge(connection, header);
      if (sequence < connection.expected_sequence) continue;  // a repeat
      if (ahead) {
        // For a number already held, try_emplace keeps the first copy and the repeat is dropped.
        connection.held_ahead.try_emplace(sequence, std::move(datagram));
        continue;
      }
    }
    const auto& header = datagram.header;
    // Every fragment is a sequenced datagram of its own, so the counter moves for each of them and
    // not once per message.
    ++connection.expected_sequence;
    if (!header.fragment) co_return GameMessage{header.kind, std::move(datagram.body)};

    connection.fragment_pieces.push_back(std::move(datagram.body));
    // Indexes count from 0, so index 2 of count 3 is the last. The pieces need no sorting, since
    // only the expected sequence number gets this far. The cast keeps the sum in 16 bits, where
    // index + 1 alone would be an int.
    if (static_cast<std::uint16_t>(header.fragment->index + 1) == header.fragment->count) {
      Bytes joined;
      for (const Bytes& piece : connection.fragment_pieces) {
        joined.insert(joined.end(), piece.begin(), piece.end());
      }
      connection.fragment_pieces.clear();
      co_return GameMessage{header.kind, std::move(joined)};
    }
  }
}

// The fixed part is checked by hand, field by field: two bytes of entity id, then four and eight
// bytes that are not used, then the flag at offset 14. Each check reports the field that is cut: a
// 10-byte body gives offset 6 with 4 bytes missing.
std::optional<ProbeSpawn> read_spawn_record(std::span<const std::uint8_t> body) {
  const std::size_t n = body.size();
  if (n < 2) throw_truncated(0, 2 - n);
  const auto entity_id = bytes::u16_at(body, 0);
  if (n < 6) throw_truncated(2, 6 - n);
  if (n < 14) throw_truncated(6, 14 - n);
  if (n == 14) throw_truncated(14, 1);
  // Decided before the rest is read, so a record that is not the rider's own is never reported as
  // cut short after this byte.
  if (body[14] != 1) return std::nullopt;
  stream::Reader reader(body);
  // Continues right after the flag byte. The 32-bit number there is read only to step over it to
  // the names.
  reader.pos = 15;
  value_or_throw(stream::read_u32(reader));
  ProbeSpawn spawn;
  spawn.first_name = value_or_throw(stream::read_string(reader));
  spawn.last_name = value_or_throw(stream::read_string(reader));
  // The values of these two numbers are dropped, but reading them makes a record that ends right
  // after the names count as truncated.
  value_or_throw(stream::read_u32(reader));
  value_or_throw(stream::read_u32(reader));
  spawn.entity_id = entity_id;
  spawn.record_bytes = n;
  return spawn;
}

// A lone "+" gives 0, as does a second sign, a space or any other character that is not a digit.
std::uint32_t parse_user_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so value is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot overflow, however long the text. "4294967295" is returned as it is,
    // "4294967296" gives 0.
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace hollimar::probe
