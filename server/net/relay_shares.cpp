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
  // Above total / senders, without the division's rounding. A sole sender is never above it.
  const std::uint64_t own = counts.previous + counts.current;
  return own * by_sender_.size() > offered();
}

std::uint64_t RelayShares::offered_by(SessionId sender) const {
  const auto it = by_sender_.find(sender);
  return it == by_sender_.end() ? 0 : it->second.previous + it->second.current;
}

}  // namespace hollimar::engine
