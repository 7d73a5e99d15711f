#include "server/world/relay_budget.hpp"

#include <algorithm>

namespace hollimar::world {

namespace {

using std::chrono::nanoseconds;

constexpr nanoseconds SECOND = std::chrono::seconds(1);
constexpr nanoseconds MESSAGE_COST = SECOND / RELAY_MESSAGES_PER_SECOND;
constexpr nanoseconds MESSAGES_AHEAD = MESSAGE_COST * RELAY_MESSAGES_AT_ONCE;
constexpr nanoseconds BYTES_AHEAD = SECOND * static_cast<std::int64_t>(RELAY_BYTES_AT_ONCE) /
                                    static_cast<std::int64_t>(RELAY_BYTES_PER_SECOND);

nanoseconds bytes_cost(std::size_t bytes) {
  // Bodies are a few kilobytes at most, far from where this could overflow.
  return nanoseconds(static_cast<std::int64_t>(bytes) * SECOND.count() /
                     static_cast<std::int64_t>(RELAY_BYTES_PER_SECOND));
}

}  // namespace

bool RelayBudget::take(clock::Instant now, std::size_t bytes) {
  const clock::Instant messages = std::max(messages_whole_at_, now) + MESSAGE_COST;
  const clock::Instant body = std::max(bytes_whole_at_, now) + bytes_cost(bytes);
  if (messages - now > MESSAGES_AHEAD || body - now > BYTES_AHEAD) {
    ++dropped_;
    return false;
  }
  messages_whole_at_ = messages;
  bytes_whole_at_ = body;
  return true;
}

}  // namespace hollimar::world
