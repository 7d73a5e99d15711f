// Who may open a relay, and how fast. A friend that joined presents the ticket of its join (a
// digest of the launcher token the join gave it); each such friend has places and openings of
// its own, so one who asks without pause spends only its own. Relays without a known ticket (a
// friend's Hollimar from before tickets, a ticket from before the stable's start, anyone with
// the invite alone) share one opening rate and at most half the places, and count as one friend
// below.
//
// When every place is taken, a newcomer wins a place only from the friend holding most, and only
// when that friend holds at least two more than the newcomer's friend: after the change the
// newcomer holds no more than the one that gave way. So:
// - a friend holding none gets a place whenever another holds two or more, however many names
//   one holder of the invite joined under;
// - a friend holding one relay never loses it to a newcomer, and no two friends can win a place
//   back and forth: each give-way lowers the sum of the squares of what friends hold by two at
//   least, so among friends that keep asking, give-ways come to an end;
// - the stable holds at most `places` relays, each with a socket and a task: one that gave way
//   keeps its place until it has ended, and the newcomer waits for it (RelayGate::Pass::placed).
// It does not promise every friend a place: with more friends than places, each holding one, the
// next one is refused, and nobody is ended for it. Relays without a ticket are many parties
// counted as one, so among them the newest gives way, and one of them may lose its relay to a
// friend holding none while the others hold one each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/rate.hpp"
#include "server/http/gate_signal.hpp"

namespace hollimar::share {

struct RelayGateLimits {
  // Relays open at once, all friends together: each holds a socket and a task for as long as
  // its friend stays.
  std::size_t places = 64;
  // Relays without a known ticket, all of them together: a friend opens one as a game starts
  // or starts again, so 32 at once lets a group of friends start together, and 2 a second is
  // far above what friends start, yet bounds what one invite holder can make the stable set up.
  rate::Rate anonymous_opens{2, 32};
  // Each friend's own, for the relays that present its ticket: a friend's game holds one relay
  // and opens another when it starts again or its connection drops, so 8 at once and one a
  // second, and 8 open, are far above its need.
  rate::Rate friend_opens{1, 8};
  std::size_t friend_places = 8;
  // A friend's newest tickets kept (one a join), and how long each is good for: as long as the
  // launcher token it is made from.
  std::size_t tickets_per_friend = 4;
  std::chrono::seconds ticket_life{6 * 3600};
};

enum class RelayRefusal {
  places,    // every place open to this relay is taken, and none can be won
  too_fast,  // its openings are spent
};

class RelayGate : public std::enable_shared_from_this<RelayGate> {
 public:
  // One admitted relay's place, given back when the pass goes.
  class Pass {
   public:
    Pass(Pass&& other) noexcept = default;
    Pass& operator=(Pass&&) = delete;
    ~Pass();
    // The friend's account; none for a relay without a known ticket.
    std::optional<std::uint32_t> account() const { return account_; }
    // Fires when the relay has its place: at once for a free place; for a place won from a
    // friend holding more, once a relay that gave way has ended. Nothing of the relay may be
    // set up before.
    const std::shared_ptr<GateSignal>& placed() const { return placed_; }
    // Fires when the relay must give its place to a friend holding fewer. Its place is still
    // its own until the pass goes.
    const std::shared_ptr<GateSignal>& give_way() const { return give_way_; }

   private:
    friend class RelayGate;
    Pass(std::shared_ptr<RelayGate> gate, std::optional<std::uint32_t> account, std::uint64_t seat,
         std::shared_ptr<GateSignal> placed, std::shared_ptr<GateSignal> give_way)
        : gate_(std::move(gate)),
          account_(account),
          seat_(seat),
          placed_(std::move(placed)),
          give_way_(std::move(give_way)) {}
    std::shared_ptr<RelayGate> gate_;
    std::optional<std::uint32_t> account_;
    std::uint64_t seat_ = 0;
    std::shared_ptr<GateSignal> placed_;
    std::shared_ptr<GateSignal> give_way_;
  };

  static std::shared_ptr<RelayGate> make(RelayGateLimits limits,
                                         std::shared_ptr<const clock::Clock> clock);

  // Records the ticket of a join of `account`; its oldest past the friend's count goes.
  void issue(std::string_view ticket, std::uint32_t account);
  // Admits a relay presenting `ticket` (empty: none), or says why not. When every place is
  // taken it wins one if the friend holding most holds at least two more than its own; that
  // friend's oldest relay (the newest, for relays without a ticket) then gives way. Nothing is
  // spent by a refusal for want of places, and a refusal for the opening rate makes no relay
  // give way.
  std::expected<Pass, RelayRefusal> admit(std::string_view ticket);

  // For tests: the places held (by admitted relays that have theirs, and by relays that gave way
  // and have not ended yet), the admitted relays that wait for one, and the tickets kept.
  std::size_t open() const;
  std::size_t waiting() const;
  std::size_t tickets() const;

  RelayGate(RelayGateLimits limits, std::shared_ptr<const clock::Clock> clock);

 private:
  struct Friend {
    rate::Allowance opens;
    std::deque<std::string> tickets;  // oldest first
  };
  // Whose relay: a friend's account, or none for the relays without a known ticket, which
  // count as one friend when places are won.
  using Holder = std::optional<std::uint32_t>;
  struct Seat {
    std::uint64_t id = 0;  // in the order of admission
    std::shared_ptr<GateSignal> placed;
    std::shared_ptr<GateSignal> give_way;
  };
  struct Ticket {
    std::uint32_t account = 0;
    clock::Instant expires;
  };

  clock::Instant now() const;
  std::size_t held(const Holder& holder) const;
  // The holder that gives way when every place is taken: the one holding most; of several, the
  // one whose oldest relay is the newest, so a friend long in place is the last to be moved.
  std::optional<Holder> heaviest() const;
  // Takes the seat that gives way from `holder`; its place stays taken until its pass goes.
  Seat unseat(const Holder& holder);
  // A pass went: its seat, if it still had one, and its place, if it held one (`placed` has
  // fired), which goes to the seat waiting longest.
  void give_back(const Holder& holder, std::uint64_t seat, const GateSignal& placed);
  // Drops expired tickets and friends with nothing left; called as the tickets grow, so its
  // cost is spread over the joins that made them.
  void sweep(clock::Instant now);

  const RelayGateLimits limits_;
  const std::shared_ptr<const clock::Clock> clock_;
  mutable std::mutex mutex_;
  rate::Allowance anonymous_opens_;
  // Each holder of relays with its seats, oldest first; no entry holds none. The seats, all
  // holders together, number at most as many as places: they are what the shares count.
  std::map<Holder, std::deque<Seat>> holders_;
  std::size_t seated_ = 0;
  // Places held: by seated relays that have theirs, and by relays that gave way and have not
  // yet ended. Never more than `places`; while any seat waits, all are held.
  std::size_t open_ = 0;
  // Seats that wait for a place, oldest first; never more than the relays that gave way and
  // still hold theirs. A place is handed over, and `placed` fired, under the gate's lock.
  struct Waiter {
    std::uint64_t seat = 0;
    std::shared_ptr<GateSignal> placed;
  };
  std::deque<Waiter> waiting_;
  std::uint64_t next_seat_ = 0;
  std::unordered_map<std::string, Ticket> tickets_;
  std::unordered_map<std::uint32_t, Friend> friends_;
  std::size_t sweep_at_ = 1024;
};

}  // namespace hollimar::share
