#include "bench/flood_session_kinds.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "bench/flood_honest_client.hpp"
#include "bench/flood_invite.hpp"
#include "bench/probe_kit.hpp"
#include "bench/probe_session.hpp"
#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"

namespace hollimar::bench::flood {

namespace {

constexpr auto VICTIM_EVERY = 10ms;      // the churn's victim pings this often
constexpr std::size_t CHURN_BURST = 32;  // the churn's connect requests in flight
constexpr auto ROUND_SETTLE = 250ms;     // after a round of relays, before the sessions are counted
constexpr auto UNACKED_PING_EVERY = 5s;  // each of unacked-sessions' sessions pings this often
// The honest client beside a session-table flood starts this far in, so that it meets the
// flood whole.
constexpr auto HONEST_CLIENT_AFTER = 2s;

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
// progress line every PROGRESS_EVERY, and `each_second` called every second.
void in_flight(
    Flood& f, unsigned workers, std::optional<unsigned> seconds,
    const std::function<asio::awaitable<bool>()>& one, const std::function<void()>& at_end = [] {},
    const std::function<void()>& each_second = [] {}) {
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
        for (auto next = begin + 1s; running != 0; next += 1s) {
          progress.expires_at(next);
          co_await progress.async_wait(asio::use_awaitable);
          each_second();
          if ((next - begin) % PROGRESS_EVERY == Clock::duration::zero()) f.progress(begin);
        }
      },
      [](std::exception_ptr) {});  // cancelled once the last worker ends
  io.run();
}

// The tally's name for a relay the stable refused, when `e` is that refusal.
std::optional<std::string> refused_status(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const RelayRefused& refused) {
    return fmt::format("relays refused (status {})", refused.status);
  } catch (...) {
    return std::nullopt;
  }
}

// Relays opened as fast as the stable takes them, --relays at once, each sending --in-flight
// connect requests and closing at once, for `seconds`, beside the honest client.
void relays_for(Flood& f, unsigned seconds, const std::string& ticket) {
  const Settings& s = f.settings();
  HonestClient honest(s, s.honest_token, HONEST_CLIENT_AFTER);
  f.tally()["relays opened"];
  f.tally()["relays refused (status 503)"];  // when every place is taken
  in_flight(f, s.relays, seconds, [&]() -> asio::awaitable<bool> {
    std::optional<Relay> relay;
    std::exception_ptr failure;
    try {
      co_await open_relay(s, relay, ticket);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      ++f.tally()[refused_status(failure).value_or("relays not opened")];
      co_return true;
    }
    ++f.tally()["relays opened"];
    try {
      co_await end_relay(s, *relay);
      f.tally()["connect requests sent through them"] += s.in_flight;
    } catch (...) {
      ++f.tally()["relays failed before their close"];
    }
    co_return true;
  });
  honest.stop();
  honest.report(f);
  f.notes() += fmt::format("  live sessions after the flood: {}\n", run(live_sessions(s)));
}

}  // namespace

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

void relays(Flood& f) {
  const Settings& s = f.settings();
  const auto joined = run(join(s));
  if (!joined.ok) error::fail("the join was refused: {}", joined.error);
  // With --ticket the holder's relays present its join's ticket, as a friend's Hollimar does.
  const std::string ticket = s.relay_ticket ? share::relay_ticket(joined.launcher_hash) : "";
  if (s.seconds) return relays_for(f, *s.seconds, ticket);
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
        if (e) ++f.tally()[refused_status(e).value_or(std::string(what))];
      };
    };
    for (auto& relay : round_relays) {
      asio::co_spawn(io, open_relay(s, relay, ticket), counted("relays not opened"));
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
    const auto refusal = run(self_test(s, s.token, port));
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

void addresses(Flood& f) {
  constexpr unsigned ADDRESSES = 38;
  constexpr unsigned SESSIONS_PER_ADDRESS = 8;  // each a socket (a port) of its own
  constexpr auto KEEP_ALIVE = 1s;               // a ping this often shows the session lives
  constexpr auto ENDED_AFTER = 3s;              // without a pong: the stable ended it
  const Settings& s = f.settings();
  const auto end = Clock::now() + std::chrono::seconds(seconds_of(s, 30));
  HonestClient honest(s, s.honest_token, HONEST_CLIENT_AFTER);
  unsigned next = 0;
  std::size_t held = 0;
  std::vector<std::size_t> held_each_second;
  in_flight(
      f, ADDRESSES * SESSIONS_PER_ADDRESS, std::nullopt,
      [&]() -> asio::awaitable<bool> {
        const unsigned n = next++;
        const asio::ip::address_v4 source(0x7F010000u | (n / SESSIONS_PER_ADDRESS + 1));
        Session session(co_await asio::this_coro::executor, s, true, source);
        bool live = false;
        auto last_pong = Clock::now();
        while (Clock::now() < end) {
          if (!live) {
            std::optional<messages::ConnectReply> reply;
            try {
              reply = co_await session.handshake(random::u32());
            } catch (...) {
              ++f.tally()["connect requests unanswered"];
              continue;
            }
            if (reply->sid == messages::NO_SID) {
              ++f.tally()["sessions refused"];
              co_await session.listen(Clock::now() + KEEP_ALIVE);
              continue;
            }
            ++f.tally()["sessions opened"];
            live = true;
            ++held;
            last_pong = Clock::now();
          }
          const auto pongs = session.pongs();
          co_await session.ping();
          co_await session.listen(Clock::now() + KEEP_ALIVE);
          if (session.pongs() > pongs) {
            last_pong = Clock::now();
          } else if (Clock::now() - last_pong >= ENDED_AFTER) {
            ++f.tally()["sessions ended by the stable"];
            live = false;
            --held;
          }
        }
        if (live) {
          --held;
          co_await session.disconnect();
        }
        co_return false;
      },
      [] {}, [&] { held_each_second.push_back(held); });
  honest.stop();
  honest.report(f);
  std::string row;
  for (std::size_t i = 0; i < held_each_second.size(); ++i) {
    row += fmt::format("{}{}", i % 15 == 0 ? "\n   " : " ", held_each_second[i]);
  }
  f.notes() +=
      fmt::format("  sessions held of {}, each second:{}\n", ADDRESSES * SESSIONS_PER_ADDRESS, row);
}

void allowance(Flood& f) {
  constexpr std::size_t SESSIONS = 16;
  constexpr unsigned PORTS_IN_FLIGHT = 64;
  constexpr auto FRESH_PORT_EVERY = 100ms;
  const Settings& s = f.settings();
  asio::io_context io;
  // Every port's socket stays open to the end, so that each is a port of its own.
  std::list<Session> held;
  std::optional<HonestClient> honest;
  bool done = false;
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds_of(s, 30));
  unsigned running = 0;
  const auto counted = [&](std::exception_ptr e) {
    if (e) ++f.tally()["ports failed"];
    --running;
  };
  const auto port = [&](std::string_view what) -> asio::awaitable<void> {
    co_await sessions_from(f, std::nullopt, SESSIONS, what, &held);
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex);
        const auto settle = [&]() -> asio::awaitable<void> {
          while (running != 0) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::use_awaitable);
          }
        };
        Session& first = held.emplace_back(ex, s, true);
        const auto ask_first = [&](std::string_view what) -> asio::awaitable<void> {
          for (std::size_t i = 0; i <= SESSIONS; ++i) {
            const auto reply = co_await first.handshake(random::u32());
            ++f.tally()[fmt::format("{}: sessions {}", what,
                                    reply.sid != messages::NO_SID ? "opened" : "refused")];
          }
        };
        co_await ask_first("the first port at first");
        honest.emplace(s, s.honest_token, HONEST_CLIENT_AFTER);
        unsigned left = s.ports;
        const auto others = [&]() -> asio::awaitable<void> {
          while (left > 0) {
            --left;
            co_await port("the other ports");
          }
        };
        for (unsigned w = 0; w < PORTS_IN_FLIGHT; ++w) {
          ++running;
          asio::co_spawn(ex, others(), counted);
        }
        co_await settle();
        f.notes() += fmt::format("  the other ports took {:.1f} s\n", seconds_since(begin));
        while (Clock::now() < end) {
          ++running;
          asio::co_spawn(ex, port("fresh ports"), counted);
          timer.expires_after(FRESH_PORT_EVERY);
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_await settle();
        co_await ask_first("the first port after them");
      },
      [&](std::exception_ptr e) {
        if (e) f.notes() += "  the run failed: " + error::chain_text(e) + "\n";
        done = true;
      });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (auto next = begin + PROGRESS_EVERY; !done;) {
          timer.expires_after(100ms);
          co_await timer.async_wait(asio::use_awaitable);
          if (Clock::now() < next) continue;
          f.progress(begin);
          next += PROGRESS_EVERY;
        }
      },
      asio::detached);
  io.run();
  f.set_seconds(seconds_since(begin));
  held.clear();
  if (honest) {
    honest->stop();
    honest->report(f);
  }
}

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

}  // namespace hollimar::bench::flood
