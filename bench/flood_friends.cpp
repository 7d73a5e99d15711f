#include "bench/flood_friends.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <iostream>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bench/flood_invite.hpp"
#include "bench/flood_outside.hpp"
#include "proto/share_bodies.hpp"

namespace hollimar::bench::flood {

namespace {

constexpr auto ASK_EVERY = 1s;  // a friend without its relay asks again this often
constexpr auto CROWDED = 10s;   // the first phase: the newcomer asks this long
// After a phase's last ask, before its count: close frames still on their way arrive.
constexpr auto CLOSES_SETTLE = 1s;
// Asks of a friend for a place that is free (the first relays, the second phase's setting),
// once a second: a refusal then is the friend's opening rate.
constexpr unsigned TRIES = 15;
constexpr unsigned OPENED = 101;  // the status of an upgrade answered; 0: no answer

struct Friend {
  std::string name;
  std::string ticket;
  unsigned held = 0;
  // Its keeper's wait, cut short when the stable closes one of its relays.
  std::optional<asio::steady_timer> wait;
};

struct FriendRelay {
  std::size_t owner = 0;
  std::optional<Relay> ws;
  bool open = false;
};

// What one phase saw.
struct Phase {
  std::map<unsigned, unsigned> newcomer;   // the newcomer's answers by status
  std::map<std::string, unsigned> closed;  // relays the stable ended, by close code
  std::map<std::size_t, unsigned> losers;  // and whose
  unsigned rewon = 0;                      // asks of friends whose relay was closed, admitted
  std::map<unsigned, unsigned> refused;    // and refused, by status
};

std::string by_status(const std::map<unsigned, unsigned>& answers) {
  if (answers.empty()) return "none";
  std::string out;
  for (const auto& [status, count] : answers) {
    out += fmt::format("{}{} x {}", out.empty() ? "" : ", ", count,
                       status == 0 ? std::string("no answer") : fmt::format("{}", status));
  }
  return out;
}

class Friends {
 public:
  Friends(Flood& f, std::vector<Friend>& friends, SocketSampler& sampler)
      : f_(f), friends_(friends), sampler_(sampler) {}

  asio::awaitable<void> run() {
    const auto begin = Clock::now();
    const std::size_t newcomer = friends_.size() - 1;
    co_await everyone_holds_one();
    note(fmt::format("  {} friends hold {} relays after {:.2f} s\n", newcomer, held(),
                     seconds_since(begin)));
    std::cout << "  phase A: the newcomer asks for " << std::chrono::seconds(CROWDED).count()
              << " s\n"
              << std::flush;

    // The first phase: every friend keeps one relay, the newcomer among them.
    start_phase();
    const auto end = Clock::now() + CROWDED;
    asio::steady_timer all_ended(co_await asio::this_coro::executor, Clock::time_point::max());
    unsigned running = 0;
    for (std::size_t who = 0; who < friends_.size(); ++who) {
      ++running;
      asio::co_spawn(co_await asio::this_coro::executor, keep_one(who, end),
                     [&](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                       if (--running == 0) all_ended.cancel();
                     });
    }
    while (running > 0) {
      boost::system::error_code ignored;
      co_await all_ended.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    const std::string asks = fmt::format(
        "    the newcomer's answers: {}; it holds {} at the end\n"
        "    the others' asks after a close: {} admitted, refused {}\n",
        by_status(phase_.newcomer), friends_[newcomer].held, phase_.rewon,
        by_status(phase_.refused));
    const std::string phase_a = co_await end_phase();
    note(fmt::format(
        "  phase A: the newcomer {} asked once a second for {} s until it held a relay, the "
        "others asked again whenever theirs was closed:\n{}{}",
        friends_[newcomer].name, std::chrono::seconds(CROWDED).count(), asks, phase_a));

    // Back to every friend but the newcomer holding one, whatever the first phase left.
    for (FriendRelay& r : relays_) {
      if (r.open && r.owner == newcomer) co_await close(r);
    }
    co_await everyone_holds_one();
    // The second phase: the last friend leaves, the first opens a second relay.
    for (FriendRelay& r : relays_) {
      if (r.open && r.owner == newcomer - 1) co_await close(r);
    }
    co_await ask_until_open(0);
    note(fmt::format("  {} closed its relay and {} opened a second: {} held, {} by {}\n",
                     friends_[newcomer - 1].name, friends_[0].name, held(), friends_[0].held,
                     friends_[0].name));
    std::cout << "  phase B: the newcomer asks once\n" << std::flush;
    start_phase();
    const auto asked = Clock::now();
    const unsigned status = co_await ask(newcomer);
    const double answered_ms = seconds_since(asked) * 1000;
    const std::string phase_b = co_await end_phase();
    note(fmt::format(
        "  phase B: the newcomer {}, holding none, asked once:\n"
        "    its answer: {} after {:.1f} ms; it holds {}\n{}",
        friends_[newcomer].name, status, answered_ms, friends_[newcomer].held, phase_b));

    for (FriendRelay& r : relays_) {
      if (r.open) co_await close(r);
    }
  }

 private:
  void note(const std::string& line) { f_.notes() += line; }

  unsigned held() const {
    unsigned n = 0;
    for (const Friend& fr : friends_) n += fr.held;
    return n;
  }

  void start_phase() {
    phase_ = Phase{};
    log_from_ = size_or_0(log_path());
    sampler_.mark();
  }

  // The phase's lines on what the stable closed, the log's give-way records and the sockets.
  asio::awaitable<std::string> end_phase() {
    asio::steady_timer settle(co_await asio::this_coro::executor, CLOSES_SETTLE);
    co_await settle.async_wait(asio::use_awaitable);
    const auto sockets = sampler_.mark();
    const fs::path log = log_path();
    co_await log_settled(log);
    const GaveWayRecords records = gave_way_records(LogTail(log, log_from_));
    unsigned closed = 0;
    std::string codes;
    for (const auto& [code, count] : phase_.closed) {
      closed += count;
      codes += fmt::format("{}{}: {}", codes.empty() ? " (" : ", ", code, count);
    }
    std::string whose;
    for (const auto& [who, count] : phase_.losers) {
      whose += fmt::format("{}{} {}", whose.empty() ? "" : ", ", friends_[who].name, count);
    }
    co_return fmt::format(
        "    relays the stable closed: {}{}; whose: {}\n"
        "    \"relay gave way\" records in the log: {}, {} more left out\n{}",
        closed, codes.empty() ? codes : codes + ")", whose.empty() ? "none" : whose,
        records.written, records.left_out, SocketSampler::text(sockets, "    "));
  }

  fs::path log_path() const { return f_.settings().data_dir / "logs" / "server.log"; }

  // One ask of friend `who`: the status of the answer, OPENED when it got its relay.
  asio::awaitable<unsigned> ask(std::size_t who) {
    // Erased by its place: the other friends' asks add theirs meanwhile.
    const auto place = relays_.emplace(relays_.end());
    FriendRelay& r = *place;
    r.owner = who;
    unsigned status = 0;
    try {
      co_await open_relay(f_.settings(), r.ws, friends_[who].ticket);
      status = OPENED;
    } catch (const RelayRefused& refused) {
      status = refused.status;
    } catch (...) {
      status = 0;
    }
    if (status != OPENED) {
      ++f_.tally()[status == 0 ? std::string("relays not opened")
                               : fmt::format("relays refused (status {})", status)];
      relays_.erase(place);
      co_return status;
    }
    ++f_.tally()["relays opened"];
    r.open = true;
    ++friends_[who].held;
    asio::co_spawn(co_await asio::this_coro::executor, read(r), asio::detached);
    co_return status;
  }

  // Asks once a second until friend `who` holds one more relay than it did.
  asio::awaitable<void> ask_until_open(std::size_t who) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (unsigned tries = 1;; ++tries) {
      const auto next = Clock::now() + ASK_EVERY;
      const unsigned status = co_await ask(who);
      if (status == OPENED) co_return;
      if (tries == TRIES) {
        error::fail("{} got no relay in {} asks (last answer {})", friends_[who].name, TRIES,
                    status);
      }
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  // Every friend but the newcomer asks until it holds a relay; again while one lost its relay
  // meanwhile, to a friend that asked.
  asio::awaitable<void> everyone_holds_one() {
    for (unsigned round = 0; round < TRIES; ++round) {
      bool all = true;
      for (std::size_t who = 0; who + 1 < friends_.size(); ++who) {
        if (friends_[who].held > 0) continue;
        all = false;
        co_await ask_until_open(who);
      }
      if (all) co_return;
    }
    error::fail("the friends did not all get their relay back");
  }

  // The first phase's friend: while it holds no relay it asks, at once after the stable closed
  // its relay, else once a second, until `end`.
  asio::awaitable<void> keep_one(std::size_t who, Clock::time_point end) {
    Friend& fr = friends_[who];
    const bool newcomer = who + 1 == friends_.size();
    asio::steady_timer& timer = fr.wait.emplace(co_await asio::this_coro::executor);
    auto next_ask = Clock::now();
    while (Clock::now() < end) {
      boost::system::error_code ignored;
      if (fr.held > 0 || Clock::now() < next_ask) {
        timer.expires_at(fr.held > 0 ? end : next_ask);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // Woken before its time: the stable closed its relay.
        if (Clock::now() < end && fr.held == 0 && timer.expiry() > Clock::now()) {
          next_ask = Clock::now();
        }
        continue;
      }
      next_ask = Clock::now() + ASK_EVERY;
      const unsigned status = co_await ask(who);
      if (newcomer) {
        ++phase_.newcomer[status];
      } else if (status == OPENED) {
        ++phase_.rewon;
      } else {
        ++phase_.refused[status];
      }
    }
    fr.wait.reset();
  }

  // Reads what the stable sends until the relay ends; an end the friend did not ask for is the
  // stable's, counted by its close code.
  asio::awaitable<void> read(FriendRelay& r) {
    const std::optional<unsigned> closed = co_await read_until_end(*r.ws);
    if (!r.open) co_return;
    r.open = false;
    Friend& fr = friends_[r.owner];
    --fr.held;
    const std::string code = closed ? fmt::format("code {}", *closed) : std::string("dropped");
    ++phase_.closed[code];
    ++phase_.losers[r.owner];
    ++f_.tally()[fmt::format("relays the stable ended ({})", code)];
    if (fr.wait) fr.wait->cancel();
  }

  // The friend's own normal close.
  asio::awaitable<void> close(FriendRelay& r) {
    r.open = false;
    --friends_[r.owner].held;
    boost::system::error_code ignored;
    co_await r.ws->async_close(beast::websocket::close_code::normal,
                               asio::redirect_error(asio::use_awaitable, ignored));
  }

  Flood& f_;
  std::vector<Friend>& friends_;
  SocketSampler& sampler_;
  std::list<FriendRelay> relays_;  // a relay's reads keep a reference to it
  Phase phase_;
  std::uint64_t log_from_ = 0;
};

}  // namespace

void friends_holding_one(Flood& f) {
  const Settings& s = f.settings();
  const auto begin = Clock::now();
  std::vector<Friend> friends;
  for (std::string& name : names_to_join(s)) {
    Friend fr;
    fr.name = std::move(name);
    fr.ticket = run(join_for_ticket(s, fr.name));
    friends.push_back(std::move(fr));
  }
  std::cout << fmt::format("  {} friends joined in {:.2f} s\n", friends.size(),
                           seconds_since(begin))
            << std::flush;
  f.tally()["relays opened"];
  SocketSampler sampler(s, f.pid());
  {
    asio::io_context io;
    Friends run_friends(f, friends, sampler);
    asio::co_spawn(io, run_friends.run(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }
  f.set_seconds(seconds_since(begin));
}

}  // namespace hollimar::bench::flood
