// Who may open a relay, and how fast. A friend that joined presents the ticket of its join (a
// digest of the launcher token the join gave it); each such friend has places and openings of
// its own, so one who asks without pause spends only its own. Relays without a known ticket (a
// friend's Hollimar from before tickets, a ticket from before the stable's start, anyone with
// the invite alone) share one opening rate and at most half the places.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/rate.hpp"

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
  places,    // every place open to this relay is taken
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

   private:
    friend class RelayGate;
    Pass(std::shared_ptr<RelayGate> gate, std::optional<std::uint32_t> account)
        : gate_(std::move(gate)), account_(account) {}
    std::shared_ptr<RelayGate> gate_;
    std::optional<std::uint32_t> account_;
  };

  static std::shared_ptr<RelayGate> make(RelayGateLimits limits,
                                         std::shared_ptr<const clock::Clock> clock);

  // Records the ticket of a join of `account`; its oldest past the friend's count goes.
  void issue(std::string_view ticket, std::uint32_t account);
  // Admits a relay presenting `ticket` (empty: none), or says why not. Nothing is spent by a
  // refusal for want of places.
  std::expected<Pass, RelayRefusal> admit(std::string_view ticket);

  // For tests and the stop record.
  std::size_t open() const;
  std::size_t tickets() const;

  RelayGate(RelayGateLimits limits, std::shared_ptr<const clock::Clock> clock);

 private:
  struct Friend {
    rate::Allowance opens;
    std::size_t open = 0;
    std::deque<std::string> tickets;  // oldest first
  };
  struct Ticket {
    std::uint32_t account = 0;
    clock::Instant expires;
  };

  clock::Instant now() const;
  void give_back(std::optional<std::uint32_t> account);
  // Drops expired tickets and friends with nothing left; called as the tickets grow, so its
  // cost is spread over the joins that made them.
  void sweep(clock::Instant now);

  const RelayGateLimits limits_;
  const std::shared_ptr<const clock::Clock> clock_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t anonymous_open_ = 0;
  rate::Allowance anonymous_opens_;
  std::unordered_map<std::string, Ticket> tickets_;
  std::unordered_map<std::uint32_t, Friend> friends_;
  std::size_t sweep_at_ = 1024;
};

}  // namespace hollimar::share
