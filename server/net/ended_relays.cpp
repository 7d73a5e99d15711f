#include "server/net/ended_relays.hpp"

#include <algorithm>
#include <utility>

namespace hollimar::engine {

void EndedRelays::add(const PeerAddress& address, std::shared_ptr<const void> lease, Instant now,
                      std::uint64_t drains) {
  if (addresses_.contains(address)) {
    // Ended again (a relay named twice): kept from this end on.
    const PeerAddressEqual same;
    std::erase_if(in_order_, [&](const Ended& e) { return same(e.address, address); });
  } else {
    if (in_order_.size() >= ENDED_RELAYS_KEPT) pop_oldest();
    addresses_.insert(address);
  }
  in_order_.push_back(Ended{address, std::move(lease), now, drains});
}

void EndedRelays::release(Instant now, std::uint64_t drains) {
  while (!in_order_.empty()) {
    const Ended& oldest = in_order_.front();
    if (oldest.drains >= drains || now - oldest.at < ENDED_RELAY_KEPT_FOR) return;
    pop_oldest();
  }
}

void EndedRelays::pop_oldest() {
  addresses_.erase(in_order_.front().address);
  // The lease goes with it, ending the relay's socket on the relay's own executor.
  in_order_.pop_front();
}

}  // namespace hollimar::engine
