#include "server/net/relay_shares.hpp"

#include <iterator>

namespace hollimar::engine {

void RelayShares::turn_window(Instant now) {
  // A gap of a whole window or more leaves nothing recent to carry over.
  const bool carry = started_ && now - window_start_ < 2 * RELAY_SHARE_WINDOW;
  previous_total_ = carry ? current_total_ : 0;
  current_total_ = 0;
  for (auto it = by_sender_.begin(); it != by_sender_.end();) {
    it->second.previous = carry ? it->second.current : 0;
    it->second.current = 0;
    it = it->second.previous == 0 ? by_sender_.erase(it) : std::next(it);
  }
  window_start_ = now;
  started_ = true;
}

bool RelayShares::offer_over_share(SessionId sender, std::size_t payload_bytes, Instant now) {
  if (!started_ || now - window_start_ >= RELAY_SHARE_WINDOW) turn_window(now);
  const std::uint64_t cost = payload_bytes + RELAY_MESSAGE_OVERHEAD;
  Counts& counts = by_sender_[sender];
  counts.current += cost;
  current_total_ += cost;
  // Above half of total / senders, without the division's rounding. Against the full share,
  // equal flooders sat about it by turns, so half of them still got through and took a lagging
  // session on to the mark where everything is cut, honest riders' traffic too; at half of it
  // every heavy sender is cut, and riders at honest rates, far below, are not. A sole sender is
  // never above it.
  const std::uint64_t own = counts.previous + counts.current;
  const std::size_t senders = by_sender_.size();
  return senders > 1 && 2 * own * senders > offered();
}

std::uint64_t RelayShares::offered_by(SessionId sender) const {
  const auto it = by_sender_.find(sender);
  return it == by_sender_.end() ? 0 : it->second.previous + it->second.current;
}

}  // namespace hollimar::engine
