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
#include <list>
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
#include "bench/probe_session.hpp"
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
using bench::Bytes;
using bench::Clock;
using bench::LogTail;
using bench::REPLY_LIMIT;
using bench::sealed_connect_request;
using bench::Session;
using bench::SessionGone;
using bench::settle_log;
using bench::size_or_0;
using bench::Ticket;
using Step = std::function<asio::awaitable<void>()>;

constexpr std::int64_t TOKEN_LIFETIME_S = 3600;
constexpr std::string_view RIDER = "floodprobe";
// The second rider: the bystander beside a rider kind's flood, or the honest kind's other rider.
constexpr std::string_view SECOND_RIDER = "floodbystander";
constexpr std::string_view FRIEND = "floodfriend";
// The same every run, so that a re-join finds the friend's account again.
constexpr std::string_view DEVICE_KEY = "flood-probe-device-key";
constexpr auto PROGRESS_EVERY = 10s;     // a progress line
constexpr auto VICTIM_EVERY = 10ms;      // the churn's victim pings this often
constexpr std::size_t CHURN_BURST = 32;  // the churn's connect requests in flight
constexpr auto ROUND_SETTLE = 250ms;     // after a round of relays, before the sessions are counted

struct Settings : bench::Stable {
  fs::path data_dir;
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
  unsigned ports = 4200;
  std::string token;         // the rider's launcher token, for the kinds that need one
  std::string second_token;  // the bystander's or the second honest rider's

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

// ---- Launcher and invite ----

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
  // The ports of honest sessions among the flood (the relays' self-tests), whose starts the
  // log must hold whole.
  std::vector<std::uint16_t>& honest_ports() { return honest_ports_; }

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
  std::vector<std::uint16_t> honest_ports_;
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
asio::awaitable<std::string> self_test(const Settings& s, std::uint16_t& port) {
  try {
    const Ticket t = co_await sign_in(s, s.token);
    Session session(co_await asio::this_coro::executor, s, true);
    port = session.port();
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
    std::uint16_t port = 0;
    const auto refusal = run(self_test(s, port));
    if (port != 0) f.honest_ports().push_back(port);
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

// Connect requests with a fresh token each from `source`, one after the other, the last
// session ended by a disconnect; the tally counts them under `what`. The socket is kept in
// `keep` when given, so that no later socket gets its port.
asio::awaitable<void> sessions_from(Flood& f, std::optional<asio::ip::address> source,
                                    std::size_t sessions, std::string_view what,
                                    std::list<Session>* keep) {
  std::optional<Session> own;
  Session& session =
      keep ? keep->emplace_back(co_await asio::this_coro::executor, f.settings(), true, source)
           : own.emplace(co_await asio::this_coro::executor, f.settings(), true, source);
  bool live = false;
  for (std::size_t i = 0; i < sessions; ++i) {
    const auto reply = co_await session.handshake(random::u32());
    const bool accepted = reply.sid != messages::NO_SID;
    ++f.tally()[fmt::format("{}: sessions {}", what, accepted ? "opened" : "refused")];
    live = live || accepted;
  }
  if (live) co_await session.disconnect();
}

// `workers` of `one` at once until `one` says there is no more (false) or `seconds` are up; a
// progress line every PROGRESS_EVERY.
void in_flight(
    Flood& f, unsigned workers, std::optional<unsigned> seconds,
    const std::function<asio::awaitable<bool>()>& one,
    const std::function<void()>& at_end = [] {}) {
  asio::io_context io;
  asio::steady_timer progress(io);
  const auto begin = Clock::now();
  const auto end = seconds ? begin + std::chrono::seconds(*seconds) : Clock::time_point::max();
  unsigned running = workers;
  for (unsigned w = 0; w < workers; ++w) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (Clock::now() < end && co_await one()) {
          }
        },
        [&](std::exception_ptr e) {
          if (e) ++f.tally()["workers failed"];
          if (--running != 0) return;
          f.set_seconds(seconds_since(begin));
          progress.cancel();
          at_end();  // while the context, which sockets of `one` may need, still stands
        });
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto next = begin + PROGRESS_EVERY; running != 0; next += PROGRESS_EVERY) {
          progress.expires_at(next);
          co_await progress.async_wait(asio::use_awaitable);
          f.progress(begin);
        }
      },
      [](std::exception_ptr) {});  // cancelled once the last worker ends
  io.run();
}

// Sessions from the addresses of 127.1.0.0/16, each address a socket of its own opening
// SESSIONS_PER_ADDRESS sessions with fresh tokens, ADDRESSES_IN_FLIGHT addresses at once, round
// the network and again until the time is up.
void addresses(Flood& f) {
  constexpr std::size_t SESSIONS_PER_ADDRESS = 16;
  constexpr unsigned ADDRESSES_IN_FLIGHT = 64;
  std::uint32_t next = 0;
  in_flight(f, ADDRESSES_IN_FLIGHT, seconds_of(f.settings(), 30), [&]() -> asio::awaitable<bool> {
    // Round the network again when done: a new socket is a new port.
    const std::uint32_t n = next++ % (254 * 256);
    const asio::ip::address_v4 source(0x7F010000u | (n / 254) << 8 | (n % 254 + 1));
    ++f.tally()["addresses"];
    try {
      co_await sessions_from(f, source, SESSIONS_PER_ADDRESS, "addresses", nullptr);
    } catch (...) {
      ++f.tally()["addresses without an answer"];
    }
    co_return true;
  });
}

// One port spends its allowance of new sessions; then --ports other ports (each a socket kept
// open) each open as many; then the first port asks for as many again.
void allowance(Flood& f) {
  constexpr std::size_t SESSIONS = 16;
  constexpr unsigned PORTS_IN_FLIGHT = 64;
  asio::io_context io;
  std::optional<Session> spent;
  const auto ask = [&](std::string_view what) {
    asio::co_spawn(
        io,
        [&, what]() -> asio::awaitable<void> {
          if (!spent) spent.emplace(co_await asio::this_coro::executor, f.settings(), true);
          for (std::size_t i = 0; i <= SESSIONS; ++i) {
            const auto reply = co_await spent->handshake(random::u32());
            ++f.tally()[fmt::format("{}: sessions {}", what,
                                    reply.sid != messages::NO_SID ? "opened" : "refused")];
          }
        },
        asio::detached);
    io.run();
    io.restart();
  };
  ask("the first port at first");
  // Every other port stays open to the end, so that each is a port of its own.
  std::list<Session> others;
  unsigned left = f.settings().ports;
  const auto begin = Clock::now();
  in_flight(
      f, PORTS_IN_FLIGHT, std::nullopt,
      [&]() -> asio::awaitable<bool> {
        if (left == 0) co_return false;
        --left;
        co_await sessions_from(f, std::nullopt, SESSIONS, "the other ports", &others);
        co_return true;
      },
      [&] { others.clear(); });
  f.notes() += fmt::format("  the other ports took {:.1f} s\n", seconds_since(begin));
  ask("the first port after them");
}

// A bare session (handshake only) sends logins that are refused, up to 64 unacknowledged, and
// acknowledges the stable's answers, so the stable keeps it.
asio::awaitable<void> refused_logins(Flood& f) {
  const Settings& s = f.settings();
  const auto executor = co_await asio::this_coro::executor;
  std::optional<Session> session;
  const Bytes login = messages::encode_login("nobody", 0, "no ticket");
  const Step start = [&]() -> asio::awaitable<void> {
    session.emplace(executor, s, true);
    if ((co_await session->handshake(random::u32())).sid == messages::NO_SID) {
      error::fail("the stable refused the session");
    }
  };
  const Step step = [&]() -> asio::awaitable<void> {
    co_await session->send(messages::client_id::LOGIN, login);
    ++f.tally()["logins sent"];
  };
  co_await f.repeat(seconds_of(s, 60), start, step);
  co_await session->settle();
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
      const Ticket t = co_await sign_in(s_, s_.token);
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
    const Ticket t = co_await sign_in(s, s.token);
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
  const Step start = [&]() -> asio::awaitable<void> { t = co_await sign_in(s, s.token); };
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
      (void)co_await launcher(s, s.token, std::move(endpoint));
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
    const Ticket t = co_await sign_in(r.settings, r.settings.token);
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
  if (kind == "refused-logins") return run(refused_logins(f));
  if (kind == "addresses") return addresses(f);
  if (kind == "allowance") return allowance(f);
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
    "game-data",  "update-ticket",    "rejoin",      "honest",         "refused-logins",
    "addresses",  "allowance"};

bool needs_rider(std::string_view kind) {
  for (const std::string_view none : {"unacked", "unacked-sessions", "churn", "rejoin",
                                      "refused-logins", "addresses", "allowance"}) {
    if (kind == none) return false;
  }
  return true;
}
// Whether the log holds the start of each honest session among the flood whole, its record and
// its event, and names none of them in a count of records left out.
void check_honest_ports(Flood& f, const LogTail& log) {
  if (f.honest_ports().empty()) return;
  std::size_t records = 0;
  std::size_t events = 0;
  std::size_t counted = 0;
  for (const std::uint16_t port : f.honest_ports()) {
    const std::string from = fmt::format("from=127.0.0.1:{} ", port);
    const std::string address = fmt::format("\"address\":\"127.0.0.1:{}\"", port);
    records += log.count({"client connected", from}) != 0;
    events += log.count({"client_connected", address}) != 0;
    counted += log.count({fmt::format("address 127.0.0.1:{}:", port), "left out"});
  }
  f.notes() += fmt::format(
      "  self-test starts in the log: {} of {} records, {} of {} events; {} counts naming them\n",
      records, f.honest_ports().size(), events, f.honest_ports().size(), counted);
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
  app.add_option("--ports", s.ports, "allowance: the other ports")->check(CLI::Range(1u, 60000u));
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
    check_honest_ports(flood, LogTail(s.data_dir / "logs" / "server.log", before.log));
    report(flood, before, after);
    std::cout << fmt::format("  load at the end {}\n", load_average());
  } catch (...) {
    std::cerr << error::format_report(error::chain(std::current_exception()));
    return 1;
  }
  return 0;
}
