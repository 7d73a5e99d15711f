// The addresses of friends' relays that have ended, kept for a while after each end so that
// nothing the relay forwarded before it (still in the game socket's receive queue, or read
// after the end was) opens a session that nothing would end for 30 s. Each comes with a lease
// on the relay's socket, which keeps the address bound, so no other socket can take it while
// the engine still drops what comes from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>

#include "server/net/events.hpp"
#include "server/net/reliability.hpp"
#include "server/net/session_table.hpp"

namespace hollimar::engine {

// Ended relays kept at most; beyond it the oldest is let go first. Each holds a socket of the
// relay's, and relays are capped (64 at a time), so only a flood of relays' ends reaches it.
inline constexpr std::size_t ENDED_RELAYS_KEPT = 128;
// How long at least an ended relay's address is kept, beyond the game socket's having been
// seen empty since the end: what the relay sent has reached the socket by then.
inline constexpr std::chrono::seconds ENDED_RELAY_KEPT_FOR{1};

class EndedRelays {
 public:
  // A relay ended at `now`, when the game socket had been seen empty `drains` times. The
  // lease (none is fine: the address is then only kept) goes when the address is let go.
  void add(const PeerAddress& address, std::shared_ptr<const void> lease, Instant now,
           std::uint64_t drains);
  bool contains(const PeerAddress& address) const {
    return !addresses_.empty() && addresses_.contains(address);
  }
  // Lets go of each relay that ended at least ENDED_RELAY_KEPT_FOR before `now` and after
  // which the game socket was seen empty (`drains` counts the times it was).
  void release(Instant now, std::uint64_t drains);
  std::size_t size() const { return in_order_.size(); }

 private:
  struct Ended {
    PeerAddress address;
    std::shared_ptr<const void> lease;
    Instant at;
    std::uint64_t drains = 0;
  };
  void pop_oldest();

  std::deque<Ended> in_order_;  // by their ends, oldest first
  std::unordered_set<PeerAddress, PeerAddressHash, PeerAddressEqual> addresses_;
};

}  // namespace hollimar::engine
