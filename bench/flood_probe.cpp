// Flood tool: one peer sends a stable running on this machine one kind of traffic, as fast as
// the stable takes it, and prints what that cost the stable as seen from outside: its resident
// memory and peak (/proc), the growth of logs/server.log and of the database files, and the
// figures of the kind.
//
//   flood_probe --data-dir DIR --kind KIND [--seconds S] [--udp-port 31416] [--http-port 31417]
//               [--invite CODE] [--pid PID] [--rounds 24] [--relays 64] [--in-flight 12]
//
// The stable's process is the one holding the game port, unless --pid names it. Kinds that
// play a rider use the account "floodprobe" (made with its rider in the stable's database when
// missing, as load_probe makes its own) and a launcher token issued there; the invite kinds
// need --invite (the stable started with --local-invite prints it) and join as "floodfriend".
// Only loopback addresses are accepted.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "bench/probe_kit.hpp"
#include "client/probe.hpp"
#include "proto/client_messages.hpp"
#include "proto/crypto.hpp"
#include "proto/datagram.hpp"
#include "proto/handshake.hpp"
#include "proto/message_ids.hpp"
#include "proto/share_bodies.hpp"
#include "proto/stream.hpp"
#include "server/db/handle.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace hollimar;
using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using Step = std::function<asio::awaitable<void>()>;

constexpr std::int64_t TOKEN_LIFETIME_S = 3600;
constexpr std::string_view RIDER = "floodprobe";
// The second rider: the bystander beside a rider kind's flood, or the honest kind's other rider.
constexpr std::string_view SECOND_RIDER = "floodbystander";
constexpr std::string_view FRIEND = "floodfriend";
// The same every run, so that a re-join finds the friend's account again.
constexpr std::string_view DEVICE_KEY = "flood-probe-device-key";
constexpr std::size_t WINDOW = 64;        // sequenced messages in flight
constexpr auto RESEND_AFTER = 500ms;      // an unacknowledged message then goes out again
constexpr auto GONE_AFTER = 10s;          // the stable said nothing that long: the session ended
constexpr auto REPLY_LIMIT = 5s;          // the wait for a handshake's or a login's answer
constexpr std::size_t DRAIN_MOST = 4096;  // datagrams taken in one go
constexpr auto PROGRESS_EVERY = 10s;      // a progress line
constexpr auto VICTIM_EVERY = 10ms;       // the churn's victim pings this often
constexpr std::size_t CHURN_BURST = 32;   // the churn's connect requests in flight
constexpr auto BURST_LIMIT = 1s;          // the wait for their answers
constexpr auto ROUND_SETTLE = 250ms;  // after a round of relays, before the sessions are counted

struct Settings {
  fs::path data_dir;
  std::string address = "127.0.0.1";
  std::uint16_t udp_port = 31416;
  std::uint16_t http_port = 31417;
  std::string invite;
  std::string kind;
  std::optional<unsigned> seconds;
  std::optional<int> pid;
  unsigned rounds = 24;
  unsigned relays = 64;
  unsigned in_flight = 12;
  unsigned keepalive_s = 10;
  bool bystander = false;
  unsigned sessions = 250;
  unsigned logins = 4000;
  crypto::SessionKey handshake_key;
  std::string token;         // the rider's launcher token, for the kinds that need one
  std::string second_token;  // the bystander's or the second honest rider's

  udp::endpoint game() const { return {asio::ip::make_address(address), udp_port}; }
  tcp::endpoint http() const { return {asio::ip::make_address(address), http_port}; }
  std::string code() const { return invite.substr(invite.rfind('/') + 1); }
};

// Runs one task to its end on a context of its own, on this thread.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The stable, seen from outside ----

std::optional<std::uint64_t> status_kb(int pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  }
  return std::nullopt;
}

std::uint64_t size_or_0(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

struct Outside {
  std::optional<std::uint64_t> rss_kb, peak_kb;
  std::uint64_t log = 0, db = 0, wal = 0;

  static Outside look(const Settings& s, int pid) {
    const fs::path database = db::database_path(s.data_dir);
    return {status_kb(pid, "VmRSS:"), status_kb(pid, "VmHWM:"),
            size_or_0(s.data_dir / "logs" / "server.log"), size_or_0(database),
            size_or_0(database.string() + "-wal")};
  }
};

// The process holding a UDP port: the socket's inode from /proc/net/udp(6), then the process
// with that socket among its descriptors (only this user's processes can be read).
std::optional<int> pid_of_udp_port(std::uint16_t port) {
  std::string inode;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (inode.empty() && std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      const auto colon = f.size() > 9 ? f[1].rfind(':') : std::string::npos;
      if (colon != std::string::npos && std::stoul(f[1].substr(colon + 1), nullptr, 16) == port) {
        inode = f[9];
      }
    }
  }
  if (inode.empty()) return std::nullopt;
  const std::string target = "socket:[" + inode + "]";
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec).string() == target) return std::stoi(name);
    }
  }
  return std::nullopt;
}

// The stable's log writer may be behind when a flood ends: waits until server.log has not
// grown for a second, at most two minutes.
void settle_log(const fs::path& log) {
  const auto limit = Clock::now() + 120s;
  auto size = size_or_0(log);
  while (Clock::now() < limit) {
    std::this_thread::sleep_for(1s);
    const auto now = size_or_0(log);
    if (now == size) return;
    size = now;
  }
}

// Counters of a kind, in the order they were first named.
class Tally {
 public:
  std::uint64_t& operator[](std::string_view name) {
    for (auto& [n, count] : counts_) {
      if (n == name) return count;
    }
    return counts_.emplace_back(std::string(name), 0).second;
  }
  std::string text(double seconds) const {
    std::string out;
    for (const auto& [name, count] : counts_) {
      out += fmt::format("  {:<34}{:>12}{:>14.1f} a second\n", name, count,
                         seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::uint64_t>> counts_;
};

// ---- Sessions ----

// The stable said nothing for GONE_AFTER while the session waited for it.
struct SessionGone {};

Bytes sealed_connect_request(const crypto::SessionKey& key, std::uint32_t token) {
  const auto request = messages::encode_connect_request(token, "", messages::LOOPBACK_ADDRESS_BLOCK,
                                                        messages::PROTOCOL_VERSION);
  const auto header = probe::make_header(messages::FLAG_UNSEQUENCED, messages::KIND_CONNECT_REQUEST,
                                         messages::NO_SID, 0);
  return crypto::encrypt(messages::encode_datagram(header, request), key,
                         static_cast<std::uint8_t>(random::u32()));
}

// A session of the tool's own socket. Sequenced messages go out with at most WINDOW of them
// unacknowledged (sent again when no acknowledgement came for RESEND_AFTER); the stable's
// sequenced datagrams are acknowledged unless the session is told not to, at once or after a
// delay it is given; pongs are timed and every datagram that comes back is counted, and on
// request every game message once, by kind.
class Session {
 public:
  Session(const asio::any_io_executor& executor, const Settings& s, bool acknowledge)
      : c_(probe::open_connection(executor, s.game(), s.handshake_key,
                                  [] { return Clock::now(); })),
        acknowledge_(acknowledge) {
    boost::system::error_code ignored;
    c_.socket.set_option(
        asio::socket_base::receive_buffer_size(static_cast<int>(bench::RECEIVE_BUFFER)), ignored);
  }

  probe::ProbeConnection& connection() { return c_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t pongs() const { return pongs_; }
  bench::Samples& pong_times() { return pong_times_; }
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

  // The connect request with `token` and the stable's answer, accepted or refused; the session
  // takes the sid of an accepted one and starts its counts afresh. Fails when no answer comes.
  asio::awaitable<messages::ConnectReply> handshake(std::uint32_t token) {
    reply_.reset();
    co_await send_connect(token);
    const auto deadline = Clock::now() + REPLY_LIMIT;
    while (!reply_) {
      if (!co_await take(deadline)) error::fail("no connect reply");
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
            c_.socket.async_wait(udp::socket::wait_read, asio::deferred),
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

  void count(const messages::DatagramHeader& header) {
    if (!count_messages_ || header.kind < messages::FIRST_GAME_MESSAGE) return;
    if (header.sequence && !seen_.insert(*header.sequence).second) return;
    if (header.fragment && header.fragment->index != 0) return;
    ++messages_[header.kind];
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
      count(header);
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
  Clock::time_point last_heard_ = Clock::now();
  std::uint64_t received_ = 0;
  std::uint64_t pongs_ = 0;
  std::uint64_t connect_replies_ = 0;
  std::uint64_t refusals_ = 0;
  bench::Samples pong_times_;
};

// ---- Launcher and invite ----

struct Ticket {
  std::string user;
  std::uint32_t user_id = 0;
  std::string ticket;
};

asio::awaitable<http::LauncherFields> launcher(const Settings& s, std::string endpoint) {
  const std::vector<probe::KeyValue> fields{{"launcher_hash", s.token}};
  std::string body = probe::json_object(fields);
  const std::string name = endpoint;
  const tcp::endpoint address = s.http();
  auto reply = co_await probe::launcher_call(address, std::move(endpoint), std::move(body),
                                             probe::LAUNCHER_READ_LIMIT);
  if (reply["status"] != "1") error::fail("{} refused: {}", name, reply["Error"]);
  co_return reply;
}

// What the game's launcher asks before a login: who the token is, and a ticket.
asio::awaitable<Ticket> sign_in(const Settings& s) {
  std::string game_data = "game_data";
  std::string update_ticket = "update_ticket";
  auto who = co_await launcher(s, std::move(game_data));
  auto ticket = co_await launcher(s, std::move(update_ticket));
  co_return Ticket{who["UserName"], probe::parse_user_id(who["UserId"]), ticket["Ticket"]};
}

// A login on an open session; the login result's code (0 accepted). With `spawn`, also waits
// for the rider's own record.
asio::awaitable<std::uint32_t> log_in(Session& session, const Ticket& t, bool spawn) {
  auto& c = session.connection();
  const Bytes login = messages::encode_login(t.user, t.user_id, t.ticket);
  const auto header = probe::make_header(messages::FLAG_SEQUENCED, messages::client_id::LOGIN,
                                         c.sid, probe::elapsed_ms(c), c.next_sequence++);
  co_await probe::send_message(c, header, login);
  const auto deadline = Clock::now() + REPLY_LIMIT + (spawn ? 30s : 0s);
  std::optional<std::uint32_t> code;
  for (;;) {
    const probe::GameMessage m = co_await probe::next_message(c, deadline);
    if (m.kind == messages::server_id::LOGIN_RESULT && m.body.size() >= 4) {
      code = bytes::u32_at(m.body, 0);
      if (*code != 0 || !spawn) co_return *code;
    } else if (m.kind == messages::server_id::PLAYER_RECORD && code &&
               probe::read_spawn_record(m.body)) {
      co_return 0;
    }
  }
}

asio::awaitable<share::JoinResponse> join(const Settings& s) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(10s);
  co_await stream.async_connect(s.http(), asio::use_awaitable);
  beast::http::request<beast::http::string_body> request{beast::http::verb::post, "/hollimar/join",
                                                         11};
  request.set(beast::http::field::host, probe::host_text(s.http()));
  request.set(beast::http::field::content_type, "application/json");
  request.body() = share::JoinRequest{s.code(), std::string(FRIEND), std::string(DEVICE_KEY),
                                      std::string("flood_probe")}
                       .serialize();
  request.prepare_payload();
  co_await beast::http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  co_await beast::http::async_read(stream, buffer, response, asio::use_awaitable);
  auto answer = share::JoinResponse::deserialize(response.body());
  if (!answer) error::fail("join answered {}: {}", response.result_int(), response.body());
  co_return *answer;
}

using Relay = beast::websocket::stream<beast::tcp_stream>;

// The websocket of one relay of an invite holder, opened.
asio::awaitable<void> open_relay(const Settings& s, std::optional<Relay>& relay) {
  Relay& ws = relay.emplace(co_await asio::this_coro::executor);
  beast::get_lowest_layer(ws).expires_after(10s);
  co_await beast::get_lowest_layer(ws).async_connect(s.http(), asio::use_awaitable);
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::client));
  const std::string host = probe::host_text(s.http());
  const std::string target = "/hollimar/relay?code=" + s.code();
  co_await ws.async_handshake(host, target, asio::use_awaitable);
  ws.binary(true);
}

// `in_flight` connect requests through a relay, each with a token of its own, and its close at
// once, with their answers still to come.
asio::awaitable<void> end_relay(const Settings& s, Relay& ws) {
  for (unsigned i = 0; i < s.in_flight; ++i) {
    const Bytes request = sealed_connect_request(s.handshake_key, random::u32());
    co_await ws.async_write(asio::buffer(request), asio::use_awaitable);
  }
  co_await ws.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
}

// ---- The kinds ----

// The run of one kind: its counters, and the loop that repeats its step.
class Flood {
 public:
  Flood(const Settings& s, int pid, Outside before) : s_(s), pid_(pid), before_(before) {}

  const Settings& settings() const { return s_; }
  Tally& tally() { return tally_; }
  double seconds() const { return seconds_; }
  void set_seconds(double seconds) { seconds_ = seconds; }
  std::string& notes() { return notes_; }

  // Runs `step` again and again for `seconds`: `start` first, and again whenever the stable
  // ended the session (SessionGone); a progress line every PROGRESS_EVERY.
  asio::awaitable<void> repeat(unsigned seconds, const Step& start, const Step& step) {
    co_await start();
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    auto next_line = begin + PROGRESS_EVERY;
    while (Clock::now() < end) {
      bool gone = false;
      try {
        co_await step();
      } catch (const SessionGone&) {
        gone = true;
      }
      if (gone) {
        notes_ += fmt::format("  the stable ended the session {:.1f} s in; a new one started\n",
                              seconds_since(begin));
        ++tally_["sessions ended by the stable"];
        co_await start();
      }
      if (Clock::now() >= next_line && Clock::now() < end) {
        progress(begin);
        next_line += PROGRESS_EVERY;
      }
    }
    seconds_ = seconds_since(begin);
    progress(begin);
  }

  void progress(Clock::time_point begin) const {
    const Outside now = Outside::look(s_, pid_);
    std::cout << fmt::format("  {:5.1f} s: RSS {:.1f} MB, server.log +{:.1f} KiB, load {}\n",
                             seconds_since(begin),
                             static_cast<double>(now.rss_kb.value_or(0)) / 1024,
                             static_cast<double>(now.log - before_.log) / 1024, load_average())
              << std::flush;
  }

 private:
  const Settings& s_;
  int pid_;
  Outside before_;
  Tally tally_;
  double seconds_ = 0;
  std::string notes_;
};

unsigned seconds_of(const Settings& s, unsigned fallback) { return s.seconds.value_or(fallback); }

// A bare session sends logins that are refused and never acknowledges the stable's answers;
// then one ping a second keeps it alive while the datagrams that come back are counted; then a
// connect request with the session's own token shows whether the session is still there (the
// stable repeats its stored answer) or was ended (a new session, with a new connection id).
asio::awaitable<void> unacked(Flood& f) {
  const Settings& s = f.settings();
  const auto executor = co_await asio::this_coro::executor;
  std::optional<Session> session;
  std::uint32_t token = 0;
  messages::ConnectReply first;
  const Bytes login = messages::encode_login("nobody", 0, "no ticket");
  const Step start = [&]() -> asio::awaitable<void> {
    session.emplace(executor, s, false);
    token = random::u32();
    first = co_await session->handshake(token);
    if (first.sid == messages::NO_SID) error::fail("the stable refused the session");
  };
  const Step step = [&]() -> asio::awaitable<void> {
    co_await session->send(messages::client_id::LOGIN, login);
    ++f.tally()["logins sent"];
  };
  co_await f.repeat(seconds_of(s, 60), start, step);

  std::string per_second;
  for (unsigned i = 0; i < s.keepalive_s; ++i) {
    const auto received = session->received();
    co_await session->ping();
    co_await session->listen(Clock::now() + 1s);
    per_second += fmt::format(" {}", session->received() - received);
  }
  f.notes() +=
      fmt::format("  keep-alive, one ping a second: datagrams back each second:{}\n", per_second);
  f.notes() += fmt::format("  pongs: {} of {}\n", session->pongs(), s.keepalive_s);
  const auto again = co_await session->handshake(token);
  const bool same = again.conn_id == first.conn_id && again.sid == first.sid;
  f.notes() += same ? "  connect with the same token: the stored answer; the session lives\n"
                    : fmt::format(
                          "  connect with the same token: a new session (connection id {} "
                          "for {}): the session had been ended\n",
                          again.conn_id, first.conn_id);
  if (!same && again.sid != messages::NO_SID) co_await session->disconnect();
}

// The live sessions as a new client's connect reply gives them, that client's own session
// closed again at once.
asio::awaitable<std::uint16_t> live_sessions(const Settings& s) {
  Session counter(co_await asio::this_coro::executor, s, true);
  const auto reply = co_await counter.handshake(random::u32());
  if (reply.sid != messages::NO_SID) {
    co_await counter.disconnect();
    co_await counter.settle();
  }
  co_return reply.live_sessions;
}

// The self-test's sign-in and login on a session of its own; the refusal's text when it
// fails.
asio::awaitable<std::string> self_test(const Settings& s) {
  try {
    const Ticket t = co_await sign_in(s);
    Session session(co_await asio::this_coro::executor, s, true);
    const auto reply = co_await session.handshake(random::u32());
    if (reply.sid == messages::NO_SID) {
      co_return fmt::format("server refused the connection (status {})", reply.status);
    }
    const auto code = co_await log_in(session, t, false);
    co_await session.disconnect();
    if (code != 0) co_return fmt::format("login refused with code {}", code);
    co_return std::string();
  } catch (...) {
    co_return error::chain_text();
  }
}

// Rounds of relays, each ended with connect requests in flight; after each round the live
// sessions and whether the self-test logs in. Not bound by --seconds; the invite holder joins
// once first, as a friend does.
void relays(Flood& f) {
  const Settings& s = f.settings();
  const auto joined = run(join(s));
  if (!joined.ok) error::fail("the join was refused: {}", joined.error);
  const auto begin = Clock::now();
  unsigned logged_in = 0;
  std::uint16_t most = 0;
  for (unsigned round = 1; round <= s.rounds; ++round) {
    // Every relay is open before the first one's requests go, so that they all meet the engine
    // together and the closes come while it is still behind.
    asio::io_context io;
    std::vector<std::optional<Relay>> round_relays(s.relays);
    const auto counted = [&f](std::string_view what) {
      return [&f, what](std::exception_ptr e) {
        if (e) ++f.tally()[what];
      };
    };
    for (auto& relay : round_relays) {
      asio::co_spawn(io, open_relay(s, relay), counted("relays not opened"));
    }
    io.run();
    io.restart();
    for (auto& relay : round_relays) {
      if (!relay || !relay->is_open()) continue;
      ++f.tally()["relays"];
      asio::co_spawn(io, end_relay(s, *relay), counted("relays failed before their close"));
    }
    io.run();
    std::this_thread::sleep_for(ROUND_SETTLE);
    const auto live = run(live_sessions(s));
    const auto refusal = run(self_test(s));
    most = std::max(most, live);
    logged_in += refusal.empty();
    std::cout << fmt::format("  round {:2} ({:5.1f} s): {:3} live sessions, self-test {}\n", round,
                             seconds_since(begin), live,
                             refusal.empty() ? "logged in" : "failed: " + refusal)
              << std::flush;
  }
  f.set_seconds(seconds_since(begin));
  f.tally()["rounds with the self-test logged in"] = logged_in;
  f.notes() += fmt::format("  most live sessions after a round: {}\n", most);
}

// Handshakes with a fresh token each from one socket, CHURN_BURST at a time, each replacing the
// last session, while a victim session on a thread of its own pings every VICTIM_EVERY.
asio::awaitable<void> churn(Flood& f) {
  const Settings& s = f.settings();
  std::atomic<bool> done{false};
  std::uint64_t victim_lost = 0;
  std::string victim_pongs;
  std::jthread victim([&] {
    try {
      run([&]() -> asio::awaitable<void> {
        Session v(co_await asio::this_coro::executor, s, true);
        (void)co_await v.handshake(random::u32());
        while (!done) {
          const auto next = Clock::now() + VICTIM_EVERY;
          const auto pongs = v.pongs();
          co_await v.ping();
          while (v.pongs() == pongs && co_await v.take(Clock::now() + REPLY_LIMIT)) {
          }
          victim_lost += v.pongs() == pongs;
          co_await v.listen(next);
        }
        victim_pongs = bench::TABLE_HEAD + v.pong_times().row("victim pong");
      }());
    } catch (...) {
      victim_pongs = "  the victim failed: " + error::chain_text() + "\n";
    }
  });
  // The victim stops however the churn ends, before its thread is joined.
  const struct Stop {
    std::atomic<bool>& done;
    ~Stop() { done = true; }
  } stop{done};

  std::optional<Session> session;
  const Step start = [&]() -> asio::awaitable<void> {
    session.emplace(co_await asio::this_coro::executor, s, true);
    co_return;
  };
  const Step step = [&]() -> asio::awaitable<void> {
    (void)co_await session->connect_burst(CHURN_BURST);
    f.tally()["connect requests sent"] += CHURN_BURST;
  };
  co_await f.repeat(seconds_of(s, 10), start, step);
  // Answers that came late are counted; the bursts went on without them.
  co_await session->listen(Clock::now() + REPLY_LIMIT);
  f.tally()["connect requests unanswered"] =
      f.tally()["connect requests sent"] - session->connect_replies();
  f.tally()["connect requests refused"] = session->refusals();
  done = true;
  victim.join();
  f.tally()["victim pings unanswered"] = victim_lost;
  f.notes() += victim_pongs;
}

// ---- The bystander ----

constexpr auto BYSTANDER_ACK_DELAY = 100ms;   // its round trip
constexpr auto BYSTANDER_PING_EVERY = 500ms;  // twice a second
constexpr auto BYSTANDER_LAST_PING = 5s;      // the wait for the pong of its ping after the flood

// A second rider in the world beside a rider kind's flood, on a thread of its own: it
// acknowledges every datagram BYSTANDER_ACK_DELAY after it came, pings every
// BYSTANDER_PING_EVERY and counts what is relayed to it; after the flood one more ping shows
// whether the stable still serves it.
class Bystander {
 public:
  // Returns once the bystander is in the world (or has failed). `kind`: the message whose
  // relays it counts (relayed under the id it came in with).
  Bystander(const Settings& s, std::uint8_t kind) : s_(s), kind_(kind) {
    s_.token = s.second_token;
    auto in_world = in_world_.get_future();
    thread_ = std::jthread([this] { body(); });
    in_world.wait();
  }
  ~Bystander() { stop(); }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;

  // The flood begins: when the bystander last heard the stable is counted from here.
  void start() { begin_ = Clock::now(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The figures, once stopped, in `f`'s tally and notes.
  void report(Flood& f) const;

 private:
  void body();

  Settings s_;
  const std::uint8_t kind_;
  std::promise<void> in_world_;
  std::atomic<bool> done_{false};
  std::jthread thread_;
  Clock::time_point begin_ = Clock::now();
  // Written by the thread, read after it ended.
  std::string failure_;
  std::uint64_t pings_ = 0, pongs_ = 0, relayed_ = 0;
  std::string pong_row_;
  double last_heard_s_ = 0;  // into the flood
  std::optional<double> last_pong_ms_;
};

void Bystander::body() {
  bool told = false;
  try {
    run([&]() -> asio::awaitable<void> {
      const Ticket t = co_await sign_in(s_);
      Session v(co_await asio::this_coro::executor, s_, true);
      if ((co_await v.handshake(random::u32())).sid == messages::NO_SID) {
        error::fail("the stable refused the bystander's session");
      }
      if (const auto code = co_await log_in(v, t, true); code != 0) {
        error::fail("the bystander's login was refused with code {}", code);
      }
      v.delay_acks(BYSTANDER_ACK_DELAY);
      v.count_messages();
      told = true;
      in_world_.set_value();
      auto next_ping = Clock::now();
      const auto serve = [&](Clock::time_point until) -> asio::awaitable<void> {
        auto wake = until;
        if (const auto due = v.next_ack_due()) wake = std::min(wake, *due);
        (void)co_await v.take(wake);
        co_await v.send_due_acks();
      };
      while (!done_) {
        if (Clock::now() >= next_ping) {
          co_await v.ping();
          ++pings_;
          next_ping += BYSTANDER_PING_EVERY;
        }
        co_await serve(next_ping);
      }
      // Pongs of the flood's last pings that are still on their way, then one more ping.
      const auto pongs = v.pongs();
      co_await v.ping();
      const auto sent = Clock::now();
      while (v.pings_waiting() > 0 && Clock::now() < sent + BYSTANDER_LAST_PING) {
        co_await serve(sent + BYSTANDER_LAST_PING);
      }
      if (v.pongs() > pongs && v.pings_waiting() == 0) {
        last_pong_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
      }
      pongs_ = v.pongs() - (last_pong_ms_ ? 1 : 0);
      relayed_ = v.messages_of(kind_);
      last_heard_s_ = std::chrono::duration<double>(v.last_heard() - begin_).count();
      pong_row_ = v.pong_times().row("bystander pong");
    }());
  } catch (...) {
    failure_ = error::chain_text();
  }
  if (!told) in_world_.set_value();
}

void Bystander::report(Flood& f) const {
  if (!failure_.empty()) {
    f.notes() += "  the bystander failed: " + failure_ + "\n";
    return;
  }
  f.tally()["bystander pings in the flood"] = pings_;
  f.tally()["bystander pings unanswered"] = pings_ - std::min(pings_, pongs_);
  f.tally()[fmt::format("relayed to the bystander (message {})", kind_)] = relayed_;
  f.notes() += bench::TABLE_HEAD + pong_row_;
  f.notes() +=
      fmt::format("  the bystander last heard the stable {:.1f} s into the flood\n", last_heard_s_);
  f.notes() += last_pong_ms_ ? fmt::format("  after the flood its ping was answered in {:.1f} ms\n",
                                           *last_pong_ms_)
                             : fmt::format("  after the flood its ping went unanswered for {} s\n",
                                           BYSTANDER_LAST_PING.count());
}

// A rider in the world sends one message again and again, acknowledging what comes back.
asio::awaitable<void> rider(Flood& f, std::uint8_t id, Bytes body) {
  const Settings& s = f.settings();
  const auto executor = co_await asio::this_coro::executor;
  std::optional<Session> session;
  const Step start = [&]() -> asio::awaitable<void> {
    const Ticket t = co_await sign_in(s);
    session.emplace(executor, s, true);
    if ((co_await session->handshake(random::u32())).sid == messages::NO_SID) {
      error::fail("the stable refused the session");
    }
    if (const auto code = co_await log_in(*session, t, true); code != 0) {
      error::fail("login refused with code {}", code);
    }
  };
  const Step step = [&]() -> asio::awaitable<void> {
    co_await session->send(id, body);
    ++f.tally()["messages sent"];
  };
  std::optional<Bystander> bystander;
  if (s.bystander) {
    bystander.emplace(s, id);
    bystander->start();
  }
  co_await f.repeat(seconds_of(s, 10), start, step);
  if (bystander) {
    bystander->stop();
    bystander->report(f);
  }
  co_await session->settle();
}

// The same rider logs in again and again, each time on a new socket with a new session.
asio::awaitable<void> login_churn(Flood& f) {
  const Settings& s = f.settings();
  Ticket t;
  const Step start = [&]() -> asio::awaitable<void> { t = co_await sign_in(s); };
  const Step step = [&]() -> asio::awaitable<void> {
    Session session(co_await asio::this_coro::executor, s, true);
    if ((co_await session.handshake(random::u32())).sid == messages::NO_SID) {
      ++f.tally()["handshakes refused"];
      co_return;
    }
    const auto code = co_await log_in(session, t, false);
    ++f.tally()[code == 0 ? "logins accepted" : "logins refused"];
  };
  co_await f.repeat(seconds_of(s, 10), start, step);
}

// One launcher or join request after the other, each on a connection of its own.
asio::awaitable<void> requests(Flood& f, std::string what) {
  const Settings& s = f.settings();
  const Step nothing = []() -> asio::awaitable<void> { co_return; };
  const Step step = [&]() -> asio::awaitable<void> {
    if (what == "rejoin") {
      const auto answer = co_await join(s);
      ++f.tally()[answer.ok ? "joins admitted" : "joins refused"];
      if (!answer.ok && f.notes().empty()) f.notes() = "  first refusal: " + answer.error + "\n";
    } else {
      std::string endpoint = what == "game-data" ? "game_data" : "update_ticket";
      (void)co_await launcher(s, std::move(endpoint));
      ++f.tally()["requests answered"];
    }
  };
  co_await f.repeat(seconds_of(s, 10), nothing, step);
}

Bytes chat_body() {
  Bytes b;
  stream::write_u8(b, 0);
  stream::write_u32(b, 0);
  stream::write_bytes(b, std::string(300, 'c'));
  return b;
}

Bytes actor_sync_body() {
  Bytes b;
  stream::write_bytes(b, std::string(1024, 'p'));
  stream::write_u32(b, 1);
  stream::write_u32(b, 0);
  return b;
}

constexpr std::uint32_t ITEM_ACTION_NOTHING = 12;  // a kind that changes nothing

// ---- Many unacknowledging sessions ----

constexpr auto UNACKED_PING_EVERY = 5s;

// --sessions bare sessions at once, each sending --logins refused logins and acknowledging none
// of the answers; once every one has sent them (or was ended meanwhile), all of them ping every
// UNACKED_PING_EVERY, spread over that interval, for --seconds. The datagrams that come back to
// them all are counted each second, and each session's last datagram from the stable shows when
// it was ended, counted from its first login (so from its oldest unacknowledged answer).
void unacked_sessions(Flood& f) {
  const Settings& s = f.settings();
  asio::io_context io;
  const Bytes login = messages::encode_login("nobody", 0, "no ticket");
  struct One {
    std::optional<Session> session;
    Clock::time_point first_login{};
    std::uint64_t logins = 0;
    bool refused = false;
  };
  std::vector<One> all(s.sessions);
  std::size_t sending = all.size();  // sessions still in their logins
  std::optional<Clock::time_point> pings_from;
  const auto pings_for = std::chrono::seconds(seconds_of(s, 60));
  const auto begin = Clock::now();
  for (std::size_t i = 0; i < all.size(); ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          One& one = all[i];
          one.session.emplace(co_await asio::this_coro::executor, s, false);
          Session& session = *one.session;
          if ((co_await session.handshake(random::u32())).sid == messages::NO_SID) {
            one.refused = true;
          } else {
            one.first_login = Clock::now();
            try {
              while (one.logins < s.logins) {
                co_await session.send(messages::client_id::LOGIN, login);
                ++one.logins;
              }
            } catch (const SessionGone&) {
              // ended while it sent; it pings with the others all the same
            }
          }
          if (--sending == 0) pings_from = Clock::now();
          while (!pings_from) co_await session.listen(Clock::now() + 100ms);
          if (one.refused) co_return;
          const auto end = *pings_from + pings_for;
          auto next = *pings_from + std::chrono::milliseconds(UNACKED_PING_EVERY) * i / all.size();
          while (next < end) {
            co_await session.listen(next);
            co_await session.ping();
            next += UNACKED_PING_EVERY;
          }
          co_await session.listen(end);
        },
        [&f](std::exception_ptr e) {
          if (e) ++f.tally()["sessions failed"];
        });
  }
  // Each second, what came back to all of them.
  std::vector<std::uint64_t> per_second;
  std::optional<std::size_t> pings_second;  // the first second of the pings
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        std::uint64_t last = 0;
        for (auto next = begin + 1s;; next += 1s) {
          timer.expires_at(next);
          co_await timer.async_wait(asio::use_awaitable);
          std::uint64_t received = 0;
          for (const One& one : all) {
            if (one.session) received += one.session->received();
          }
          per_second.push_back(received - last);
          last = received;
          if (pings_from && !pings_second) pings_second = per_second.size();
          if (per_second.size() % 10 == 0) f.progress(begin);
          if (pings_from && Clock::now() >= *pings_from + pings_for + 1s) co_return;
        }
      },
      asio::detached);
  io.run();
  f.set_seconds(seconds_since(begin));

  std::vector<double> lived;  // seconds from the first login to the last datagram heard
  for (const One& one : all) {
    if (one.refused) {
      ++f.tally()["sessions refused"];
      continue;
    }
    f.tally()["logins sent"] += one.logins;
    f.tally()["sessions that sent all their logins"] += one.logins == s.logins;
    lived.push_back(
        std::chrono::duration<double>(one.session->last_heard() - one.first_login).count());
    f.tally()["pongs"] += one.session->pongs();
  }
  std::ranges::sort(lived);
  if (!lived.empty()) {
    f.notes() += fmt::format(
        "  each session's last datagram from the stable, s after its first login: min {:.1f}, "
        "median {:.1f}, max {:.1f}\n",
        lived.front(), lived[lived.size() / 2], lived.back());
  }
  const auto row = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
      out += fmt::format("{}{}", (i - from) % 10 == 0 ? "\n   " : " ", per_second[i]);
    }
    return out + "\n";
  };
  const std::size_t split = std::min(pings_second.value_or(per_second.size()), per_second.size());
  f.notes() +=
      fmt::format("  datagrams back to all sessions each second, while they sent logins ({} s):",
                  split) +
      row(0, split);
  f.notes() += "  and while they pinged:" + row(split, per_second.size());
}

// ---- Honest play ----

// The most a rider sends in honest play, as the README gives it: movement 30 times a second,
// a 300-character chat line a second, message 22 and an actor sync with a 1,024-byte path five
// times a second each.
constexpr unsigned HONEST_TICKS_PER_S = 30;  // one movement each
constexpr unsigned HONEST_VALUES_EVERY = 6;  // ticks: five a second
constexpr unsigned HONEST_SYNC_EVERY = 6;
constexpr unsigned HONEST_CHAT_EVERY = 30;  // one a second
constexpr auto HONEST_SETTLE = 500ms;       // after the last message, before the counts

Bytes movement_body(float x) {
  messages::EntityState state;
  state.flags = 0x03;
  state.motion = messages::MOTION_NO_POSE;
  state.mode = 2;
  state.pose = messages::Pose{{x, 0, 0}, {0, 0, 0, 1}};
  state.scalar = 1;
  state.unit_value = 0.5f;
  Bytes out;
  messages::encode_entity_state(state, out);
  return out;
}

// Two riders in the world, each sending what honest play sends at most for --seconds (60) and
// acknowledging what comes; what each sent of each kind is set against what the other received
// (of message 24 the stable's own snapshot of a rider quiet for a second may add one).
asio::awaitable<void> honest(Flood& f) {
  const Settings& s = f.settings();
  const auto ex = co_await asio::this_coro::executor;
  const std::array<std::uint8_t, 4> kinds = {
      messages::client_id::MOVEMENT, messages::client_id::CHAT, messages::client_id::RELAY_VALUES,
      messages::client_id::ACTOR_SYNC_A};
  struct Rider {
    Settings settings;
    std::optional<Session> session;
    std::map<std::uint8_t, std::uint64_t> sent;
  };
  std::array<Rider, 2> riders{Rider{s, {}, {}}, Rider{s, {}, {}}};
  riders[1].settings.token = s.second_token;
  for (Rider& r : riders) {
    const Ticket t = co_await sign_in(r.settings);
    r.session.emplace(ex, s, true);
    if ((co_await r.session->handshake(random::u32())).sid == messages::NO_SID) {
      error::fail("the stable refused an honest rider's session");
    }
    if (const auto code = co_await log_in(*r.session, t, true); code != 0) {
      error::fail("an honest rider's login was refused with code {}", code);
    }
  }
  // The spawns' introductions are not counted.
  for (Rider& r : riders) co_await r.session->listen(Clock::now() + HONEST_SETTLE);
  for (Rider& r : riders) r.session->count_messages();

  const auto play = [&](Rider& r) -> asio::awaitable<void> {
    Session& me = *r.session;
    const auto begin = Clock::now();
    const auto ticks = seconds_of(s, 60) * HONEST_TICKS_PER_S;
    for (unsigned tick = 0; tick < ticks; ++tick) {
      const auto offset =
          std::chrono::duration<double>(static_cast<double>(tick) / HONEST_TICKS_PER_S);
      co_await me.listen(begin + std::chrono::duration_cast<Clock::duration>(offset));
      co_await me.send_unsequenced(messages::client_id::MOVEMENT,
                                   movement_body(static_cast<float>(tick)));
      ++r.sent[messages::client_id::MOVEMENT];
      if (tick % HONEST_VALUES_EVERY == 0) {
        // Built before the co_await: g++ 12 cannot keep a braced list across one.
        const Bytes values = stream::u32_bytes({tick, 7});
        co_await me.send(messages::client_id::RELAY_VALUES, values);
        ++r.sent[messages::client_id::RELAY_VALUES];
      }
      if (tick % HONEST_SYNC_EVERY == 3) {
        co_await me.send(messages::client_id::ACTOR_SYNC_A, actor_sync_body());
        ++r.sent[messages::client_id::ACTOR_SYNC_A];
      }
      if (tick % HONEST_CHAT_EVERY == 15) {
        co_await me.send(messages::client_id::CHAT, chat_body());
        ++r.sent[messages::client_id::CHAT];
      }
    }
    co_await me.settle();
  };
  const auto begin = Clock::now();
  auto [order, e0, e1] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, play(riders[0]), asio::deferred),
                             asio::co_spawn(ex, play(riders[1]), asio::deferred))
                             .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (e0) std::rethrow_exception(e0);
  if (e1) std::rethrow_exception(e1);
  f.set_seconds(seconds_since(begin));
  for (Rider& r : riders) co_await r.session->listen(Clock::now() + HONEST_SETTLE);

  for (std::size_t i = 0; i < 2; ++i) {
    const Rider& from = riders[i];
    const Rider& to = riders[1 - i];
    for (const std::uint8_t kind : kinds) {
      const auto sent = from.sent.contains(kind) ? from.sent.at(kind) : 0;
      const auto got = to.session->messages_of(kind);
      f.tally()[fmt::format("rider {} sent message {}", i + 1, kind)] = sent;
      f.notes() += fmt::format("  message {:3} from rider {}: {} sent, {} relayed to the other{}\n",
                               kind, i + 1, sent, got, got >= sent ? "" : "  <- not every one");
    }
  }
}

// What a rider kind sends: the message id and its body.
std::optional<std::pair<std::uint8_t, Bytes>> rider_message(std::string_view kind) {
  if (kind == "chat") return std::pair{messages::client_id::CHAT, chat_body()};
  if (kind == "actor-sync") return std::pair{messages::client_id::ACTOR_SYNC_A, actor_sync_body()};
  if (kind == "relay-values") {
    return std::pair{messages::client_id::RELAY_VALUES, stream::u32_bytes({1, 2})};
  }
  if (kind == "item-action") {
    return std::pair{messages::client_id::ITEM_ACTION,
                     stream::u32_bytes({ITEM_ACTION_NOTHING, 0, 0, 0, 0})};
  }
  // A quest's new state short of completed: a record and a database write each.
  if (kind == "quest-progress") {
    return std::pair{messages::client_id::QUEST_STATE, stream::u32_bytes({1, 2, 0, 0})};
  }
  return std::nullopt;
}

void run_kind(Flood& f) {
  const std::string& kind = f.settings().kind;
  if (auto message = rider_message(kind)) {
    return run(rider(f, message->first, std::move(message->second)));
  }
  if (kind == "unacked") return run(unacked(f));
  if (kind == "unacked-sessions") return unacked_sessions(f);
  if (kind == "honest") return run(honest(f));
  if (kind == "relays") return relays(f);
  if (kind == "churn") return run(churn(f));
  if (kind == "login-churn") return run(login_churn(f));
  return run(requests(f, kind));
}

const std::vector<std::string> KINDS = {
    "unacked",    "unacked-sessions", "relays",      "churn",          "chat",
    "actor-sync", "relay-values",     "item-action", "quest-progress", "login-churn",
    "game-data",  "update-ticket",    "rejoin",      "honest"};

bool needs_rider(std::string_view kind) {
  return kind != "unacked" && kind != "unacked-sessions" && kind != "churn" && kind != "rejoin";
}

std::string kib(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1024);
}

void report(Flood& f, const Outside& before, const Outside& after) {
  const auto mb = [](std::optional<std::uint64_t> kb) {
    return kb ? fmt::format("{:.1f}", static_cast<double>(*kb) / 1024) : std::string("-");
  };
  const auto grown = [](std::uint64_t a, std::uint64_t b) {
    return b >= a ? "+" + kib(b - a) : "-" + kib(a - b);
  };
  const double hours = f.seconds() / 3600;
  const auto log_growth = after.log >= before.log ? after.log - before.log : 0;
  std::cout << fmt::format("\n  {:<26}{:>14}{:>14}{:>14}\n", "", "before", "after", "growth")
            << fmt::format("  {:<26}{:>14}{:>14}{:>14}\n", "RSS, MB", mb(before.rss_kb),
                           mb(after.rss_kb),
                           before.rss_kb && after.rss_kb
                               ? fmt::format("{:+.1f}", (static_cast<double>(*after.rss_kb) -
                                                         static_cast<double>(*before.rss_kb)) /
                                                            1024)
                               : "-")
            << fmt::format("  {:<26}{:>14}{:>14}\n", "RSS peak, MB", mb(before.peak_kb),
                           mb(after.peak_kb))
            << fmt::format("  {:<26}{:>14}{:>14}{:>14}\n", "server.log, KiB", kib(before.log),
                           kib(after.log), grown(before.log, after.log))
            << fmt::format("  {:<26}{:>14}{:>14}{:>14}\n", "hollimar.sqlite3, KiB", kib(before.db),
                           kib(after.db), grown(before.db, after.db))
            << fmt::format("  {:<26}{:>14}{:>14}{:>14}\n", "hollimar.sqlite3-wal, KiB",
                           kib(before.wal), kib(after.wal), grown(before.wal, after.wal));
  if (hours > 0) {
    std::cout << fmt::format("  server.log: {:.2f} MB in {:.1f} s, {:.2f} GB an hour\n",
                             static_cast<double>(log_growth) / 1e6, f.seconds(),
                             static_cast<double>(log_growth) / 1e9 / hours);
  }
  std::cout << f.tally().text(f.seconds()) << f.notes();
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  CLI::App app{"Floods a stable on this machine with one kind of traffic and measures it."};
  app.add_option("--data-dir", s.data_dir, "the running stable's data directory")->required();
  app.add_option("--kind", s.kind, "what to send")->required()->check(CLI::IsMember(KINDS));
  app.add_option("--seconds", s.seconds,
                 "how long (unacked 60, unacked-sessions' pings 60, honest 60, others 10; not "
                 "relays)")
      ->check(CLI::Range(1u, 3600u));
  app.add_option("--address", s.address, "the stable's loopback address");
  app.add_option("--udp-port", s.udp_port, "the stable's game port");
  app.add_option("--http-port", s.http_port, "the stable's launcher port");
  app.add_option("--invite", s.invite, "the stable's invite (relays, rejoin)");
  app.add_option("--pid", s.pid, "the stable's process (found by its game port without it)");
  app.add_option("--rounds", s.rounds, "relays: rounds")->check(CLI::Range(1u, 1000u));
  app.add_option("--relays", s.relays, "relays: relays a round")->check(CLI::Range(1u, 1024u));
  app.add_option("--in-flight", s.in_flight, "relays: connect requests in flight at the close")
      ->check(CLI::Range(1u, 1000u));
  app.add_option("--keepalive", s.keepalive_s, "unacked: seconds of one ping a second")
      ->check(CLI::Range(1u, 600u));
  app.add_flag("--bystander", s.bystander,
               "rider kinds: a second rider beside the flood that acknowledges 100 ms late and "
               "pings twice a second");
  app.add_option("--sessions", s.sessions, "unacked-sessions: sessions")
      ->check(CLI::Range(1u, 256u));
  app.add_option("--logins", s.logins, "unacked-sessions: refused logins each")
      ->check(CLI::Range(1u, 100000u));
  CLI11_PARSE(app, argc, argv);

  try {
    if (!asio::ip::make_address(s.address).is_loopback()) {
      std::cerr << "flood_probe only floods a stable on this machine: use a loopback address\n";
      return 2;
    }
    if ((s.kind == "relays" || s.kind == "rejoin") && s.invite.empty()) {
      std::cerr << "--kind " << s.kind << " needs --invite\n";
      return 2;
    }
    const auto pid = s.pid ? s.pid : pid_of_udp_port(s.udp_port);
    if (!pid) {
      std::cerr << fmt::format("no process of this user holds UDP port {}; give --pid\n",
                               s.udp_port);
      return 2;
    }
    s.handshake_key = crypto::resolve_handshake_key();
    if (needs_rider(s.kind)) {
      const db::Db database = db::open(db::database_path(s.data_dir));
      s.token = bench::prepare_rider(database, RIDER, 0, TOKEN_LIFETIME_S);
      if (s.bystander || s.kind == "honest") {
        s.second_token = bench::prepare_rider(database, SECOND_RIDER, 1, TOKEN_LIFETIME_S);
      }
    }
    bench::check_receive_buffer();

    std::cout << fmt::format("flood_probe --kind {}: stable pid {}, load {}\n", s.kind, *pid,
                             load_average());
    const Outside before = Outside::look(s, *pid);
    Flood flood(s, *pid, before);
    run_kind(flood);
    settle_log(s.data_dir / "logs" / "server.log");
    const Outside after = Outside::look(s, *pid);
    report(flood, before, after);
    std::cout << fmt::format("  load at the end {}\n", load_average());
  } catch (...) {
    std::cerr << error::format_report(error::chain(std::current_exception()));
    return 1;
  }
  return 0;
}
