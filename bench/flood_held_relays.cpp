#include "bench/flood_held_relays.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  bool ours = false;  // the holder ended it
  // --silent: when the stable's close frame came, which was never answered.
  std::optional<Clock::time_point> closed_at;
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

// The close code of the first close frame in `bytes`, frames as a server sends them; the whole
// frames before it are dropped. None while no close frame is whole. A close frame without a
// code is told as 1005, as the protocol names it.
std::optional<unsigned> close_code(std::vector<std::uint8_t>& bytes) {
  for (;;) {
    if (bytes.size() < 2) return std::nullopt;
    const unsigned opcode = bytes[0] & 0x0Fu;
    std::uint64_t length = bytes[1] & 0x7Fu;
    std::size_t header = 2;
    if (length == 126 || length == 127) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (bytes.size() < 2 + extra) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | bytes[2 + i];
      header += extra;
    }
    if (bytes[1] & 0x80u) header += 4;  // a mask, which a server's frames never carry
    if (bytes.size() < header || bytes.size() - header < length) return std::nullopt;
    if (opcode == 8) {
      return length >= 2 ? unsigned{bytes[header]} << 8 | bytes[header + 1] : 1005u;
    }
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header + length));
  }
}

class Holder {
 public:
  Holder(Flood& f, std::vector<Name>& names) : f_(f), names_(names) {}

  // Fills the places, then asks for `asking`: a filling whose give-ways each wait for the
  // loser's end may take longer than the asks.
  asio::awaitable<void> run(Clock::time_point begin, Clock::duration asking) {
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
    const auto end = asking_from + asking;
    auto ping_at = Clock::now() + PING_EVERY;
    std::size_t second = 0;
    for (auto next = Clock::now() + ASK_EVERY; next < end; next += ASK_EVERY, ++second) {
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
      // The churned name asks last, so that the others fill the places it freed first and it
      // then asks with none against names holding more.
      std::size_t first = 0;
      if (f_.settings().churn) {
        const std::size_t churned = second % names_.size();
        for (HeldRelay& r : relays_) {
          if (r.name == churned && r.open) co_await end_ours(r);
        }
        first = churned + 1;
      }
      for (std::size_t k = 0; k < names_.size(); ++k) {
        Name& n = names_[(first + k) % names_.size()];
        ++n.asked;
        n.won += co_await ask((first + k) % names_.size()) ? 1 : 0;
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
      if (r.open || (r.closed_at && !r.ours)) co_await end_ours(r);
    }
  }

  // The give-ways the asks saw and, with --silent, how long the unanswered relays lived.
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
    if (f_.settings().silent) {
      notes += fmt::format(
          "  relays the stable closed, never answered: {}; {} of their connections dropped by the "
          "stable, {} after the close frame; {} still open at the end\n",
          unanswered_, dropped_after_close_.values.size(), dropped_after_close_.text(),
          unanswered_ - dropped_after_close_.values.size());
    }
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
    asio::co_spawn(executor, f_.settings().silent ? read_unanswered(r) : read(r), asio::detached);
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

  // The holder's own end of a relay: a normal close, or with --silent its connection dropped
  // (a close handshake would read beside the raw reads).
  asio::awaitable<void> end_ours(HeldRelay& r) {
    const bool was_open = r.open;
    r.open = false;
    r.ours = true;
    // The names' holdings at the end are told as they were before the holder let go.
    if (was_open && stretch_ != &after_) {
      --names_[r.name].held;
      if (f_.settings().churn && stretch_ == &asking_) ++f_.tally()["relays the holder closed"];
    }
    boost::system::error_code ignored;
    if (f_.settings().silent) {
      auto& socket = beast::get_lowest_layer(*r.ws).socket();
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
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

  // Reads what the stable sends until the relay ends, answering a close frame.
  asio::awaitable<void> read(HeldRelay& r) {
    const std::optional<unsigned> code = co_await read_until_end(*r.ws);
    ended_by_stable(r, code);
  }

  // --silent: reads the bytes under the websocket, so its close frame is seen but never
  // answered (Beast answers one only inside its own read), and the connection is kept until
  // the stable drops it.
  asio::awaitable<void> read_unanswered(HeldRelay& r) {
    auto& socket = beast::get_lowest_layer(*r.ws).socket();
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 1024> chunk{};
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = co_await socket.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (r.closed_at) continue;
      bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      if (const auto code = close_code(bytes)) {
        if (!r.open) continue;
        r.closed_at = Clock::now();
        ++unanswered_;
        ended_by_stable(r, code);
      }
    }
    if (r.ours) co_return;
    if (r.closed_at) {
      dropped_after_close_.values.push_back(
          std::chrono::duration<double>(Clock::now() - *r.closed_at).count());
    } else {
      ended_by_stable(r, std::nullopt);
    }
  }

  Flood& f_;
  std::vector<Name>& names_;
  std::list<HeldRelay> relays_;  // a relay's reads keep a reference to it
  std::optional<Ask> ask_;       // the ask open now, with its settle
  GiveWays filling_, asking_, after_;
  GiveWays* stretch_ = &filling_;
  double asking_seconds_ = 0;
  std::size_t unanswered_ = 0;
  Spread dropped_after_close_;
};

}  // namespace

void held_relays(Flood& f) {
  const Settings& s = f.settings();
  const auto begin = Clock::now();
  const auto asking = std::chrono::seconds(s.seconds.value_or(DEFAULT_SECONDS));
  std::vector<Name> names;
  for (std::string& name : names_to_join(s)) {
    Name n;
    n.name = std::move(name);
    n.ticket = run(join_for_ticket(s, n.name));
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
    asio::co_spawn(io, holder.run(begin, asking), [](std::exception_ptr e) {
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
