/*
 * Weighs each relayed message against two allowances, a count and a byte total; take() spends from
 * both only once both have room, so a refused message uses up neither.
 */
#include "server/world/relay_budget.hpp"

namespace hollimar::world {

namespace {

constexpr rate::Rate MESSAGES{RELAY_MESSAGES_PER_SECOND, RELAY_MESSAGES_AT_ONCE};
constexpr rate::Rate MOVEMENT{MOVEMENT_PER_SECOND, MOVEMENT_AT_ONCE};
constexpr rate::Rate BYTES{RELAY_BYTES_PER_SECOND, RELAY_BYTES_AT_ONCE};

}  // namespace

const rate::Rate& RelayBudget::messages() const {
  // Only the count rate depends on the kind; BYTES applies to movement too.
  return kind_ == Kind::movement ? MOVEMENT : MESSAGES;
}

bool RelayBudget::fits(clock::Instant now, std::size_t bytes) const {
  return messages_.holds(now, messages()) && bytes_.holds(now, BYTES, bytes);
}

bool RelayBudget::admits(clock::Instant now, std::size_t bytes) {
  if (fits(now, bytes)) return true;
  // Counted here, so take() need not count it again.
  ++dropped_;
  return false;
}

bool RelayBudget::take(clock::Instant now, std::size_t bytes) {
  if (!admits(now, bytes)) return false;
  spend(now, bytes);
  return true;
}

void RelayBudget::spend(clock::Instant now, std::size_t bytes) {
  messages_.spend(now, messages(), 1);
  bytes_.spend(now, BYTES, bytes);
}

}  // namespace hollimar::world
