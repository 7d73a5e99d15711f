#include "bench/flood_held_relays.hpp"

#include <fmt/format.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bench/flood_honest_client.hpp"
#include "bench/flood_invite.hpp"
#include "proto/share_bodies.hpp"

namespace hollimar::bench::flood {

namespace {

constexpr auto PING_EVERY = 20s;  // as a friend's Hollimar pings its relay
constexpr auto ASK_EVERY = 1s;    // once filled, each name asks for one more relay this often
// The honest client starts once the places are filled.
constexpr auto HONEST_CLIENT_AFTER = 5s;
constexpr unsigned DEFAULT_SECONDS = 30;
// After the filling, before its count: the close frames of the relays that gave way arrive.
constexpr auto FILL_SETTLE = 250ms;

struct Name {
  std::string name;
  std::string ticket;
  unsigned held = 0;    // relays open now
  unsigned filled = 0;  // relays open when the first filling ended
  unsigned asked = 0;   // asks after the filling
  unsigned won = 0;     // of them admitted
  unsigned lost = 0;    // relays the stable closed
};

struct HeldRelay {
  Name* name = nullptr;
  std::optional<Relay> ws;
  bool open = false;
};

class Holder {
 public:
  Holder(Flood& f, std::vector<Name>& names) : f_(f), names_(names) {}

  asio::awaitable<void> run(Clock::time_point begin, Clock::time_point end) {
    for (Name& n : names_) {
      while (co_await open_one(n)) {
      }
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, FILL_SETTLE);
    co_await timer.async_wait(asio::use_awaitable);
    unsigned held = 0;
    for (Name& n : names_) held += n.filled = n.held;
    const std::string filled =
        fmt::format("  filled: {} relays held over {} names after {:.2f} s\n", held, names_.size(),
                    seconds_since(begin));
    std::cout << filled << std::flush;
    f_.notes() += filled;

    auto ping_at = Clock::now() + PING_EVERY;
    for (auto next = Clock::now() + ASK_EVERY; next < end; next += ASK_EVERY) {
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
      for (Name& n : names_) {
        ++n.asked;
        n.won += co_await open_one(n) ? 1 : 0;
      }
      if (Clock::now() >= ping_at) {
        ping_at += PING_EVERY;
        for (HeldRelay& r : relays_) {
          boost::system::error_code ignored;
          if (r.open)
            co_await r.ws->async_ping({}, asio::redirect_error(asio::use_awaitable, ignored));
        }
      }
    }
    for (HeldRelay& r : relays_) {
      if (!r.open) continue;
      r.open = false;
      boost::system::error_code ignored;
      co_await r.ws->async_close(beast::websocket::close_code::normal,
                                 asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  // One more relay for `n`: whether the stable admitted it. Its reads then run until it ends.
  asio::awaitable<bool> open_one(Name& n) {
    HeldRelay& r = relays_.emplace_back();
    r.name = &n;
    std::exception_ptr failure;
    try {
      co_await open_relay(f_.settings(), r.ws, n.ticket);
    } catch (const RelayRefused& refused) {
      ++f_.tally()[fmt::format("relays refused (status {})", refused.status)];
      relays_.pop_back();
      co_return false;
    } catch (...) {
      ++f_.tally()["relays not opened"];
      relays_.pop_back();
      co_return false;
    }
    ++f_.tally()["relays opened"];
    r.open = true;
    ++n.held;
    asio::co_spawn(co_await asio::this_coro::executor, read(r), asio::detached);
    co_return true;
  }

  // Reads what the stable sends until the relay ends; an end the holder did not ask for is the
  // stable's, counted by its close code.
  asio::awaitable<void> read(HeldRelay& r) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) {
      co_await r.ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      buffer.clear();
    }
    if (!r.open) co_return;
    r.open = false;
    --r.name->held;
    ++r.name->lost;
    ++f_.tally()[ec == beast::websocket::error::closed
                     ? fmt::format("relays the stable closed (code {})", r.ws->reason().code)
                     : std::string("relays the stable dropped")];
  }

  Flood& f_;
  std::vector<Name>& names_;
  std::list<HeldRelay> relays_;  // a relay's reads keep a reference to it
};

}  // namespace

void held_relays(Flood& f) {
  const Settings& s = f.settings();
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(s.seconds.value_or(DEFAULT_SECONDS));
  std::vector<Name> names;
  for (std::string& name : names_to_join(s)) {
    Name n;
    n.name = std::move(name);
    const auto joined = run(join_as(s, n.name));
    if (!joined.ok) error::fail("the join of {} was refused: {}", n.name, joined.error);
    n.ticket = share::relay_ticket(joined.launcher_hash);
    names.push_back(std::move(n));
  }
  f.tally()["relays opened"];
  f.tally()["relays refused (status 503)"];
  HonestClient honest(s, s.honest_token, HONEST_CLIENT_AFTER);
  {
    asio::io_context io;
    Holder holder(f, names);
    asio::co_spawn(io, holder.run(begin, end), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }
  f.set_seconds(seconds_since(begin));
  honest.stop();
  honest.report(f);
  f.notes() += "  name: held when filled, at the end; asks after, won; relays the stable closed\n";
  for (const Name& n : names) {
    f.notes() += fmt::format("    {:<12} {:>2} {:>2}; {:>3} {:>3}; {:>3}\n", n.name, n.filled,
                             n.held, n.asked, n.won, n.lost);
  }
}

}  // namespace hollimar::bench::flood
