#include "bench/flood_held_relays.hpp"

#include <fmt/format.h>

#include <algorithm>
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
// A relay that gives way for an ask is closed during the ask when the stable ends it before it
// answers the newcomer, or just after the newcomer's 101 when it answers first: a close with
// 1013 counts as an admitted ask's give-way while it arrives during the ask or within this long
// after its 101, and the next ask waits that long.
constexpr auto ASK_SETTLE = 50ms;
constexpr unsigned GAVE_WAY_CODE = 1013;  // try again later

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
  std::size_t name = 0;  // its index among the names
  std::optional<Relay> ws;
  bool open = false;
};

// One ask of one name: what each name held as it began, and the names whose relays the stable
// closed with 1013 while it was open (the ask and its settle).
struct Ask {
  std::size_t asker = 0;
  std::vector<unsigned> held_before;
  std::vector<std::size_t> losers;
};

// Seconds, of which the median and the largest are told, in seconds or in milliseconds.
struct Spread {
  std::vector<double> values;
  std::string text(bool ms = false) {
    if (values.empty()) return "-";
    std::ranges::sort(values);
    const double median = values[(values.size() - 1) / 2];
    if (ms) return fmt::format("p50 {:.1f} ms, max {:.1f} ms", median * 1000, values.back() * 1000);
    return fmt::format("p50 {:.2f} s, max {:.2f} s", median, values.back());
  }
};

// The give-ways the holder saw in one stretch of the run, each given to the admitted ask it
// came in: by how many relays the loser held more than the asker before the ask.
struct GiveWays {
  std::map<long, unsigned> by_difference;
  unsigned in_refused_asks = 0;  // a 1013 close during an ask the stable then refused
  unsigned outside_asks = 0;     // one with no ask open
  Spread ask_times;              // from an ask that made a relay give way to its 101

  unsigned total() const {
    unsigned n = in_refused_asks + outside_asks;
    for (const auto& [difference, count] : by_difference) n += count;
    return n;
  }
  std::string text(std::string_view stretch) {
    std::string out = fmt::format("    {}: {} give-ways;", stretch, total());
    unsigned by_two = 0;
    unsigned admitted = 0;
    for (const auto& [difference, count] : by_difference) {
      out += fmt::format(" {:+}: {},", difference, count);
      admitted += count;
      by_two += difference >= 2 ? count : 0;
    }
    out += fmt::format(
        " so {} by two or more and {} by fewer; {} during refused asks, {} outside any ask; the "
        "asks that won them, from the ask to its 101: {}\n",
        by_two, admitted - by_two, in_refused_asks, outside_asks, ask_times.text(true));
    return out;
  }
};

class Holder {
 public:
  Holder(Flood& f, std::vector<Name>& names) : f_(f), names_(names) {}

  asio::awaitable<void> run(Clock::time_point begin, Clock::time_point end) {
    stretch_ = &filling_;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      while (co_await ask(i)) {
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

    stretch_ = &asking_;
    const auto asking_from = Clock::now();
    auto ping_at = Clock::now() + PING_EVERY;
    for (auto next = Clock::now() + ASK_EVERY; next < end; next += ASK_EVERY) {
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
      for (std::size_t k = 0; k < names_.size(); ++k) {
        Name& n = names_[k];
        ++n.asked;
        n.won += co_await ask(k) ? 1 : 0;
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
    asking_seconds_ = seconds_since(asking_from);
    stretch_ = &after_;
    for (HeldRelay& r : relays_) {
      if (r.open) co_await end_ours(r);
    }
  }

  // The give-ways the asks saw.
  std::string report() {
    std::string notes =
        "  give-ways seen from the asks (a relay of the holder closed with 1013 during an "
        "admitted ask or within 50 ms of its 101), by what the loser held more than the asker "
        "before the ask:\n";
    notes += filling_.text("filling") + asking_.text("asking");
    if (after_.total() != 0) notes += after_.text("after the asks");
    notes += fmt::format("  relays that gave way while asking: {} in {:.1f} s, {:.1f} a second\n",
                         asking_.total(), asking_seconds_,
                         asking_seconds_ > 0 ? asking_.total() / asking_seconds_ : 0.0);
    return notes;
  }

 private:
  // One more relay for name `i`: whether the stable admitted it. Its reads then run until it
  // ends.
  asio::awaitable<bool> ask(std::size_t i) {
    Name& n = names_[i];
    Ask& current = ask_.emplace();
    current.asker = i;
    for (const Name& other : names_) current.held_before.push_back(other.held);
    const auto start = Clock::now();
    const auto place = relays_.emplace(relays_.end());
    HeldRelay& r = *place;
    r.name = i;
    std::optional<std::string> refusal;
    try {
      co_await open_relay(f_.settings(), r.ws, n.ticket);
    } catch (const RelayRefused& refused) {
      refusal = fmt::format("relays refused (status {})", refused.status);
    } catch (...) {
      refusal = "relays not opened";
    }
    if (refusal) {
      ++f_.tally()[*refusal];
      relays_.erase(place);
      stretch_->in_refused_asks += static_cast<unsigned>(ask_->losers.size());
      ask_.reset();
      co_return false;
    }
    const double answered = seconds_since(start);
    ++f_.tally()["relays opened"];
    r.open = true;
    ++n.held;
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, read(r), asio::detached);
    asio::steady_timer settle(executor, ASK_SETTLE);
    co_await settle.async_wait(asio::use_awaitable);
    for (const std::size_t loser : ask_->losers) {
      const long difference =
          static_cast<long>(ask_->held_before[loser]) - static_cast<long>(ask_->held_before[i]);
      ++stretch_->by_difference[difference];
    }
    if (!ask_->losers.empty()) stretch_->ask_times.values.push_back(answered);
    ask_.reset();
    co_return true;
  }

  // The holder's own normal close of a relay.
  asio::awaitable<void> end_ours(HeldRelay& r) {
    const bool was_open = r.open;
    r.open = false;
    // The names' holdings at the end are told as they were before the holder let go.
    if (was_open && stretch_ != &after_) --names_[r.name].held;
    boost::system::error_code ignored;
    co_await r.ws->async_close(beast::websocket::close_code::normal,
                               asio::redirect_error(asio::use_awaitable, ignored));
  }

  // The stable ended relay `r`, with a close frame of `code` or by dropping its connection.
  void ended_by_stable(HeldRelay& r, std::optional<unsigned> code) {
    if (!r.open) return;
    r.open = false;
    Name& n = names_[r.name];
    --n.held;
    ++n.lost;
    ++f_.tally()[code ? fmt::format("relays the stable closed (code {})", *code)
                      : std::string("relays the stable dropped")];
    if (code != GAVE_WAY_CODE) return;
    if (ask_) {
      ask_->losers.push_back(r.name);
    } else {
      ++stretch_->outside_asks;
    }
  }

  // Reads what the stable sends until the relay ends, answering a close frame as a friend's
  // Hollimar does (Beast answers it inside the read).
  asio::awaitable<void> read(HeldRelay& r) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) {
      co_await r.ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      buffer.clear();
    }
    ended_by_stable(r, ec == beast::websocket::error::closed
                           ? std::optional<unsigned>(r.ws->reason().code)
                           : std::nullopt);
  }

  Flood& f_;
  std::vector<Name>& names_;
  std::list<HeldRelay> relays_;  // a relay's reads keep a reference to it
  std::optional<Ask> ask_;       // the ask open now, with its settle
  GiveWays filling_, asking_, after_;
  GiveWays* stretch_ = &filling_;
  double asking_seconds_ = 0;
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
  SocketSampler sampler(s, f.pid());
  HonestClient honest(s, s.honest_token, HONEST_CLIENT_AFTER);
  std::string gave_way;
  {
    asio::io_context io;
    // After the context, so that its relays go before it does.
    Holder holder(f, names);
    asio::co_spawn(io, holder.run(begin, end), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    gave_way = holder.report();
  }
  f.set_seconds(seconds_since(begin));
  const auto sockets = sampler.mark();
  honest.stop();
  honest.report(f);
  f.notes() += "  name: held when filled, at the end; asks after, won; relays the stable closed\n";
  for (const Name& n : names) {
    f.notes() += fmt::format("    {:<12} {:>2} {:>2}; {:>3} {:>3}; {:>3}\n", n.name, n.filled,
                             n.held, n.asked, n.won, n.lost);
  }
  f.notes() += gave_way + SocketSampler::text(sockets, "  ");
}

}  // namespace hollimar::bench::flood
