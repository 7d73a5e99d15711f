// What one rider's messages may make the stable relay to the other riders (chat lines, their
// values, actor syncs, movement), in messages and in bytes a second. Without it one rider's
// flood became as many datagrams a second in every other rider's session, far more than a link
// carries. Far above honest play: the README gives the rates and the reasoning.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/clock.hpp"

namespace hollimar::world {

// Relayed messages a second, and how many may come at once after a quiet spell.
inline constexpr std::uint32_t RELAY_MESSAGES_PER_SECOND = 200;
inline constexpr std::uint32_t RELAY_MESSAGES_AT_ONCE = 400;
// The same in bytes of the relayed bodies (one copy, whoever receives them).
inline constexpr std::size_t RELAY_BYTES_PER_SECOND = std::size_t{64} << 10;
inline constexpr std::size_t RELAY_BYTES_AT_ONCE = std::size_t{128} << 10;

// One rider's budget. Each allowance keeps the instant at which it would be whole again: a
// message moves it on by its cost, from now when it lies in the past, and is let through while
// it then lies at most the allowance's "at once" share ahead.
class RelayBudget {
 public:
  // Takes one message of `bytes` relayed bytes when both allowances have room at `now`; when
  // either has not, takes nothing, counts the message as dropped and says false.
  bool take(clock::Instant now, std::size_t bytes);
  // Messages refused so far.
  std::uint64_t dropped() const { return dropped_; }

 private:
  clock::Instant messages_whole_at_{};
  clock::Instant bytes_whole_at_{};
  std::uint64_t dropped_ = 0;
};

}  // namespace hollimar::world
