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
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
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
  crypto::SessionKey handshake_key;
  std::string token;  // the rider's launcher token, for the kinds that need one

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
// sequenced datagrams are acknowledged unless the session is told not to; pongs are timed and
// every datagram that comes back is counted.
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

  asio::awaitable<void> ping() {
    const auto header = probe::make_header(messages::FLAG_UNSEQUENCED, messages::KIND_PING, c_.sid,
                                           probe::elapsed_ms(c_));
    ping_ = std::pair{header.stamp, Clock::now()};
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
      if (ping_ && stamp && *stamp == ping_->first) {
        pong_times_.add(Clock::now() - ping_->second);
        ++pongs_;
        ping_.reset();
      }
    } else if (header.kind == messages::KIND_CONNECT_REPLY) {
      reply_ = messages::decode_connect_reply(datagram->payload);
      ++connect_replies_;
      refusals_ += reply_ && reply_->sid == messages::NO_SID;
    } else if (header.sequence && acknowledge_) {
      Bytes ack;
      stream::write_u32(ack, header.kind);
      stream::write_u32(ack, *header.sequence);
      const auto ack_header = probe::make_header(messages::FLAG_UNSEQUENCED, messages::KIND_ACK,
                                                 c_.sid, probe::elapsed_ms(c_));
      co_await probe::send_message(c_, ack_header, ack);
    }
  }

  probe::ProbeConnection c_;
  bool acknowledge_;
  std::array<std::uint8_t, 2048> buffer_{};
  std::map<std::uint32_t, Pending> unacked_;
  std::optional<messages::ConnectReply> reply_;
  std::optional<std::pair<std::uint32_t, Clock::time_point>> ping_;  // stamp, sent at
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
  co_await f.repeat(seconds_of(s, 10), start, step);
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

// What a rider kind sends: the message id and its body.
std::optional<std::pair<std::uint8_t, Bytes>> rider_message(std::string_view kind) {
  if (kind == "chat") return std::pair{messages::client_id::CHAT, chat_body()};
  if (kind == "actor-sync") return std::pair{messages::client_id::ACTOR_SYNC_A, actor_sync_body()};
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
  if (kind == "relays") return relays(f);
  if (kind == "churn") return run(churn(f));
  if (kind == "login-churn") return run(login_churn(f));
  return run(requests(f, kind));
}

const std::vector<std::string> KINDS = {
    "unacked",        "relays",      "churn",     "chat",          "actor-sync", "item-action",
    "quest-progress", "login-churn", "game-data", "update-ticket", "rejoin"};

bool needs_rider(std::string_view kind) {
  return kind != "unacked" && kind != "churn" && kind != "rejoin";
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
  app.add_option("--seconds", s.seconds, "how long (unacked 60, others 10; not relays)")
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
