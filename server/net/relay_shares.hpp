// What each other rider offered one session to relay lately, so that a session behind with its
// acknowledgements can leave out the heaviest senders' traffic first and keep receiving what
// riders at honest rates send it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "server/net/events.hpp"
#include "server/net/reliability.hpp"

namespace hollimar::engine {

// A relayed message costs its payload's bytes and this much more, for its datagram header and
// the acknowledgement it asks for: a flood of small messages is not free.
inline constexpr std::size_t RELAY_MESSAGE_OVERHEAD = 32;
// The counts are kept in two windows of this length: the one running and the one before it.
inline constexpr std::chrono::seconds RELAY_SHARE_WINDOW{1};

class RelayShares {
 public:
  // Counts a relayed message of `payload_bytes` that `sender` offered at `now` (whether it is
  // then sent or left out), and says whether the sender has now offered more than half a fair
  // share over the last one or two windows, a fair share being the total offered over the
  // number of senders heard in them. One hash lookup; the senders are walked once a window.
  bool offer_over_share(SessionId sender, std::size_t payload_bytes, Instant now);

  // What `sender` offered over the windows kept; 0 for one not heard.
  std::uint64_t offered_by(SessionId sender) const;
  // What every sender offered over the windows kept.
  std::uint64_t offered() const { return previous_total_ + current_total_; }
  // The senders heard in the windows kept.
  std::size_t senders() const { return by_sender_.size(); }

 private:
  struct Counts {
    std::uint64_t previous = 0;
    std::uint64_t current = 0;
  };
  // Starts a new window at `now`; the running one becomes the one before, unless it ended a
  // whole window ago, and senders heard in neither are forgotten.
  void turn_window(Instant now);

  std::unordered_map<SessionId, Counts> by_sender_;
  std::uint64_t previous_total_ = 0;
  std::uint64_t current_total_ = 0;
  Instant window_start_{};
  bool started_ = false;
};

}  // namespace hollimar::engine
