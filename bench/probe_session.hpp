// What the flood and honest-play tools share beyond the load kit: a session of the tool's own
// socket that keeps the game's window of sequenced messages and acknowledges what comes back,
// the launcher's sign-in and the login, and a reading of what the stable wrote to its log.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "bench/probe_kit.hpp"
#include "client/probe.hpp"
#include "proto/client_messages.hpp"
#include "proto/crypto.hpp"
#include "proto/datagram.hpp"
#include "proto/handshake.hpp"
#include "proto/message_ids.hpp"
#include "proto/stream.hpp"

namespace hollimar::bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline constexpr std::size_t WINDOW = 64;        // sequenced messages in flight
inline constexpr auto RESEND_AFTER = 500ms;      // an unacknowledged message then goes out again
inline constexpr auto GONE_AFTER = 10s;          // the stable said nothing that long: it ended
inline constexpr auto REPLY_LIMIT = 5s;          // the wait for a handshake's or a login's answer
inline constexpr std::size_t DRAIN_MOST = 4096;  // datagrams taken in one go
inline constexpr auto BURST_LIMIT = 1s;          // the wait for a burst's connect answers

// Where the stable listens, on this machine.
struct Stable {
  std::string address = "127.0.0.1";
  std::uint16_t udp_port = 31416;
  std::uint16_t http_port = 31417;
  crypto::SessionKey handshake_key;

  asio::ip::udp::endpoint game() const { return {asio::ip::make_address(address), udp_port}; }
  asio::ip::tcp::endpoint http() const { return {asio::ip::make_address(address), http_port}; }
};

// The stable said nothing for GONE_AFTER while the session waited for it.
struct SessionGone {};

Bytes sealed_connect_request(const crypto::SessionKey& key, std::uint32_t token);

// A connection to the stable's game port from `source` (the system's choice when none).
probe::ProbeConnection open_from(const asio::any_io_executor& executor, const Stable& s,
                                 const std::optional<asio::ip::address>& source);

// A session of the tool's own socket. Sequenced messages go out with at most WINDOW of them
// unacknowledged (sent again when no acknowledgement came for RESEND_AFTER); the stable's
// sequenced datagrams are acknowledged unless the session is told not to, at once or after a
// delay it is given; pongs are timed and every datagram that comes back is counted, and on
// request every game message once, by kind.
class Session {
 public:
  // From a socket of its own on `source` (the loopback address the system picks when none).
  Session(const asio::any_io_executor& executor, const Stable& s, bool acknowledge,
          std::optional<asio::ip::address> source = std::nullopt)
      : c_(open_from(executor, s, source)), acknowledge_(acknowledge) {
    boost::system::error_code ignored;
    c_.socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(RECEIVE_BUFFER)),
                         ignored);
  }
  // The port the stable sees the session come from.
  std::uint16_t port() const { return c_.socket.local_endpoint().port(); }

  probe::ProbeConnection& connection() { return c_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t pongs() const { return pongs_; }
  Samples& pong_times() { return pong_times_; }
  // Pings sent that no pong has answered yet.
  std::size_t pings_waiting() const { return pings_.size(); }
  // When the stable last sent this session anything.
  Clock::time_point last_heard() const { return last_heard_; }

  // Acknowledgements wait this long before they go (as over a link with this round trip);
  // send_due_acks sends those whose time has come.
  void delay_acks(Clock::duration delay) { ack_delay_ = delay; }
  std::optional<Clock::time_point> next_ack_due() const {
    if (acks_due_.empty()) return std::nullopt;
    return acks_due_.front().due;
  }
  asio::awaitable<void> send_due_acks() {
    const auto now = Clock::now();
    while (!acks_due_.empty() && acks_due_.front().due <= now) {
      co_await send_ack(acks_due_.front().kind, acks_due_.front().sequence);
      acks_due_.pop_front();
    }
  }

  // Counts the game messages that come, each once (the first piece of a fragmented one, a
  // resend not again), by kind, from now on.
  void count_messages() {
    count_messages_ = true;
    seen_.clear();
    messages_.fill(0);
  }
  std::uint64_t messages_of(std::uint8_t kind) const { return messages_[kind]; }
  // Counts too, from when count_messages is on, the messages of `kind` whose first piece holds
  // the bytes `mark` (a sender's own text or value among others' of the same kind); the index
  // that marked() reads the count with.
  std::size_t count_marked(std::uint8_t kind, Bytes mark) {
    marks_.push_back({kind, std::move(mark), 0});
    return marks_.size() - 1;
  }
  std::uint64_t marked(std::size_t index) const { return marks_.at(index).count; }

  // The connect request with `token` and the stable's answer, accepted or refused; the session
  // takes the sid of an accepted one and starts its counts afresh. Fails when no answer comes.
  asio::awaitable<messages::ConnectReply> handshake(std::uint32_t token) {
    reply_.reset();
    co_await send_connect(token);
    const auto deadline = Clock::now() + REPLY_LIMIT;
    // Sent again each second (the same token has the same answer), as a full receive buffer
    // at the stable drops what comes.
    auto again_at = Clock::now() + 1s;
    while (!reply_) {
      if (co_await take(std::min(deadline, again_at))) continue;
      if (Clock::now() >= deadline) error::fail("no connect reply");
      co_await send_connect(token);
      again_at = Clock::now() + 1s;
    }
    if (reply_->sid != messages::NO_SID) {
      c_.sid = reply_->sid;
      c_.session_key = crypto::SessionKey(reply_->key_material);
      c_.next_sequence = c_.expected_sequence = 0;
      c_.held_ahead.clear();
      c_.fragment_pieces.clear();
      unacked_.clear();
      last_heard_ = Clock::now();
    }
    co_return *reply_;
  }

  // Connect requests with a fresh token each, all sent before the first answer is awaited
  // (each replaces the session of the one before); the answers that came within BURST_LIMIT.
  asio::awaitable<std::uint64_t> connect_burst(std::size_t n) {
    const auto before = connect_replies_;
    for (std::size_t i = 0; i < n; ++i) co_await send_connect(random::u32());
    const auto deadline = Clock::now() + BURST_LIMIT;
    while (connect_replies_ - before < n && co_await take(deadline)) {
    }
    co_return connect_replies_ - before;
  }
  std::uint64_t connect_replies() const { return connect_replies_; }
  std::uint64_t refusals() const { return refusals_; }

  // One sequenced message, once the window has room.
  asio::awaitable<void> send(std::uint8_t kind, const Bytes& body) {
    while (unacked_.size() >= WINDOW) co_await wait_for_acks();
    const auto header = probe::make_header(messages::FLAG_SEQUENCED, kind, c_.sid,
                                           probe::elapsed_ms(c_), c_.next_sequence++);
    co_await probe::send_message(c_, header, body);
    unacked_.insert_or_assign(*header.sequence, Pending{header, body, Clock::now()});
    co_await drain();
  }

  // Until every message sent is acknowledged.
  asio::awaitable<void> settle() {
    while (!unacked_.empty()) co_await wait_for_acks();
  }

  // One unsequenced message (as a client sends its movement).
  asio::awaitable<void> send_unsequenced(std::uint8_t kind, const Bytes& body) {
    const auto header =
        probe::make_header(messages::FLAG_UNSEQUENCED, kind, c_.sid, probe::elapsed_ms(c_));
    co_await probe::send_message(c_, header, body);
    co_await drain();
  }

  asio::awaitable<void> ping() {
    const auto header = probe::make_header(messages::FLAG_UNSEQUENCED, messages::KIND_PING, c_.sid,
                                           probe::elapsed_ms(c_));
    pings_.insert_or_assign(header.stamp, Clock::now());
    const std::span<const std::uint8_t> empty;
    co_await probe::send_message(c_, header, empty);
  }

  asio::awaitable<void> disconnect() {
    Bytes goodbye;
    stream::write_u32(goodbye, 0);
    co_await send(messages::KIND_DISCONNECT, goodbye);
  }

  // Handles every datagram that has arrived, waiting for the first until `deadline`; false
  // when none came.
  asio::awaitable<bool> take(Clock::time_point deadline) {
    if (co_await drain()) co_return true;
    const auto now = Clock::now();
    if (now >= deadline) co_return false;
    asio::steady_timer timer(c_.socket.get_executor(), deadline - now);
    auto [order, wait_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            c_.socket.async_wait(asio::ip::udp::socket::wait_read, asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0) co_return false;
    co_return co_await drain();
  }

  // Until `deadline`, handling what comes.
  asio::awaitable<void> listen(Clock::time_point deadline) {
    while (Clock::now() < deadline) co_await take(deadline);
  }

 private:
  asio::awaitable<void> send_connect(std::uint32_t token) {
    const auto request = messages::encode_connect_request(
        token, "", messages::LOOPBACK_ADDRESS_BLOCK, messages::PROTOCOL_VERSION);
    const auto header =
        probe::make_header(messages::FLAG_UNSEQUENCED, messages::KIND_CONNECT_REQUEST,
                           messages::NO_SID, probe::elapsed_ms(c_));
    co_await probe::send_message(c_, header, request);
  }

  struct Pending {
    messages::DatagramHeader header;
    Bytes body;
    Clock::time_point sent;
  };
  struct Mark {
    std::uint8_t kind;
    Bytes bytes;
    std::uint64_t count;
  };
  struct AckDue {
    Clock::time_point due;
    std::uint8_t kind;
    std::uint32_t sequence;
  };

  asio::awaitable<void> send_ack(std::uint8_t kind, std::uint32_t sequence) {
    Bytes ack;
    stream::write_u32(ack, kind);
    stream::write_u32(ack, sequence);
    const auto header = probe::make_header(messages::FLAG_UNSEQUENCED, messages::KIND_ACK, c_.sid,
                                           probe::elapsed_ms(c_));
    co_await probe::send_message(c_, header, ack);
  }

  void count(const messages::DatagramHeader& header, std::span<const std::uint8_t> payload) {
    if (!count_messages_ || header.kind < messages::FIRST_GAME_MESSAGE) return;
    if (header.sequence && !seen_.insert(*header.sequence).second) return;
    if (header.fragment && header.fragment->index != 0) return;
    ++messages_[header.kind];
    for (Mark& m : marks_) {
      if (m.kind == header.kind && !std::ranges::search(payload, m.bytes).empty()) ++m.count;
    }
  }

  asio::awaitable<void> wait_for_acks() {
    const auto before = unacked_.size();
    co_await take(Clock::now() + RESEND_AFTER);
    const auto now = Clock::now();
    if (now - last_heard_ >= GONE_AFTER) throw SessionGone{};
    if (unacked_.size() < before) co_return;
    for (auto& [sequence, pending] : unacked_) {
      if (now - pending.sent < RESEND_AFTER) continue;
      pending.sent = now;
      co_await probe::send_message(c_, pending.header, pending.body);
    }
  }

  // The datagrams already waiting (at most DRAIN_MOST, so that sending goes on under a stream
  // of resends), without waiting; true when there was one.
  asio::awaitable<bool> drain() {
    bool any = false;
    boost::system::error_code ec;
    if (!c_.socket.non_blocking()) c_.socket.non_blocking(true, ec);
    for (std::size_t i = 0; i < DRAIN_MOST; ++i) {
      const std::size_t n = c_.socket.receive(asio::buffer(buffer_), 0, ec);
      if (ec) break;  // nothing more waiting, or the stable's port is closed
      any = true;
      ++received_;
      last_heard_ = Clock::now();
      co_await handle(std::span(buffer_.data(), n));
    }
    co_return any;
  }

  asio::awaitable<void> handle(std::span<const std::uint8_t> sealed) {
    auto plain = c_.session_key ? crypto::decrypt(sealed, *c_.session_key)
                                : crypto::decrypt(sealed, c_.handshake_key);
    if (!plain && c_.session_key) plain = crypto::decrypt(sealed, c_.handshake_key);
    if (!plain) co_return;
    const auto datagram = messages::decode_datagram(*plain);
    if (!datagram) co_return;
    const auto& header = datagram->header;
    stream::Reader body(datagram->payload);
    if (header.kind == messages::KIND_ACK && !header.sequence) {
      (void)stream::read_u32(body);
      if (const auto sequence = stream::read_u32(body)) unacked_.erase(*sequence);
    } else if (header.kind == messages::KIND_PONG && !header.sequence) {
      const auto stamp = stream::read_u32(body);
      if (const auto it = stamp ? pings_.find(*stamp) : pings_.end(); it != pings_.end()) {
        pong_times_.add(Clock::now() - it->second);
        ++pongs_;
        pings_.erase(it);
      }
    } else if (header.kind == messages::KIND_CONNECT_REPLY) {
      reply_ = messages::decode_connect_reply(datagram->payload);
      ++connect_replies_;
      refusals_ += reply_ && reply_->sid == messages::NO_SID;
    } else {
      count(header, datagram->payload);
      if (!header.sequence || !acknowledge_) co_return;
      if (ack_delay_ > Clock::duration::zero()) {
        acks_due_.push_back({Clock::now() + ack_delay_, header.kind, *header.sequence});
      } else {
        co_await send_ack(header.kind, *header.sequence);
      }
    }
  }

  probe::ProbeConnection c_;
  bool acknowledge_;
  std::array<std::uint8_t, 2048> buffer_{};
  std::map<std::uint32_t, Pending> unacked_;
  std::optional<messages::ConnectReply> reply_;
  std::map<std::uint32_t, Clock::time_point> pings_;  // by stamp, when sent
  Clock::duration ack_delay_{};
  std::deque<AckDue> acks_due_;
  bool count_messages_ = false;
  std::unordered_set<std::uint32_t> seen_;  // sequence numbers counted
  std::array<std::uint64_t, 256> messages_{};
  std::vector<Mark> marks_;
  Clock::time_point last_heard_ = Clock::now();
  std::uint64_t received_ = 0;
  std::uint64_t pongs_ = 0;
  std::uint64_t connect_replies_ = 0;
  std::uint64_t refusals_ = 0;
  Samples pong_times_;
};

struct Ticket {
  std::string user;
  std::uint32_t user_id = 0;
  std::string ticket;
};

// A launcher route with the launcher token `token`; fails unless it answers status 1.
asio::awaitable<http::LauncherFields> launcher(const Stable& s, std::string token,
                                               std::string endpoint);
// What the game's launcher asks before a login: who the token is, and a ticket.
asio::awaitable<Ticket> sign_in(const Stable& s, std::string token);
// A login on an open session; the login result's code (0 accepted). With `spawn`, also waits
// for the rider's own record.
asio::awaitable<std::uint32_t> log_in(Session& session, const Ticket& t, bool spawn);

// The stable's log writer may be behind when a run ends: waits until the log has not grown
// for a second, at most two minutes.
void settle_log(const std::filesystem::path& log);
std::uint64_t size_or_0(const std::filesystem::path& path);

// The lines a stable added to its log from an offset on.
class LogTail {
 public:
  LogTail(const std::filesystem::path& log, std::uint64_t from);
  const std::vector<std::string>& lines() const { return lines_; }
  // The lines that hold every one of `parts`.
  std::vector<std::string> find(std::initializer_list<std::string_view> parts) const;
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    return find(parts).size();
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace hollimar::bench
