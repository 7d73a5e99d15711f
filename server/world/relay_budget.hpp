// What one rider's messages may make the stable send to the other riders, in messages and in
// bytes a second: chat lines, their values, actor syncs and the record of a newly chosen horse
// share one budget; movement has a budget of its own, so no rate of movement can starve the
// rest. Without them one rider's flood became as many datagrams a second in every other
// rider's session, far more than a link carries. Far above honest play: the README gives the
// rates and the reasoning.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/clock.hpp"
#include "base/rate.hpp"

namespace hollimar::world {

// Relayed messages a second, and how many may come at once after a quiet spell.
inline constexpr std::uint32_t RELAY_MESSAGES_PER_SECOND = 200;
inline constexpr std::uint32_t RELAY_MESSAGES_AT_ONCE = 400;
// The same in bytes of the relayed bodies (one copy, whoever receives them).
inline constexpr std::size_t RELAY_BYTES_PER_SECOND = std::size_t{64} << 10;
inline constexpr std::size_t RELAY_BYTES_AT_ONCE = std::size_t{128} << 10;
// Movement relayed a second, and at once. A movement body is one small state entry, so the
// count alone bounds its bytes.
inline constexpr std::uint32_t MOVEMENT_PER_SECOND = 200;
inline constexpr std::uint32_t MOVEMENT_AT_ONCE = 400;

// Horse switches a rider may make, each a database write and a record for every other rider:
// a few at once, then two a second. Honest play switches a few times a minute.
inline constexpr rate::Rate HORSE_SWITCHES{2, 8};

// One rider's budget for one kind of relayed traffic.
class RelayBudget {
 public:
  enum class Kind { messages, movement };

  explicit RelayBudget(Kind kind = Kind::messages) : kind_(kind) {}

  // Whether one more message of about `bytes` fits at `now`: the check made before a message is
  // decoded, with the size of the body received, so a flood past the budget costs nothing more.
  // A refusal is counted.
  bool admits(clock::Instant now, std::size_t bytes = 1);
  // The same question, counting nothing: the engine's early one, asked of a datagram of which
  // nothing past the first block is checked, so that it may not be hers at all.
  bool fits(clock::Instant now, std::size_t bytes = 1) const;
  // Takes one message of `bytes` relayed bytes when both allowances have room at `now`; when
  // either has not, takes nothing, counts the message as dropped and says false.
  bool take(clock::Instant now, std::size_t bytes);
  // Takes one message of `bytes` that admits() let through and that is sent whatever its size
  // (its cost was known only once the work was done): it may take the budget past its
  // "at once" share by that one message.
  void spend(clock::Instant now, std::size_t bytes);
  // Counts a message refused by another bound that goes with this budget.
  void refuse() { ++dropped_; }
  // Messages refused so far.
  std::uint64_t dropped() const { return dropped_; }

 private:
  const rate::Rate& messages() const;

  Kind kind_;
  rate::Allowance messages_;
  rate::Allowance bytes_;
  std::uint64_t dropped_ = 0;
};

}  // namespace hollimar::world
