// The program's one token bucket, coded as the instant it is whole again: taking moves that
// instant on by the units' cost (from now, when it lies in the past), and a take is let through
// while the instant then lies at most the rate's "at once" share ahead. Eight bytes a bucket, so
// a table of many hosts stays small; the rate is the caller's, one for every bucket of a kind.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/clock.hpp"

namespace hollimar::rate {

// So many units a second, and so many at once after a quiet spell.
struct Rate {
  std::uint64_t per_second = 1;
  std::uint64_t at_once = 1;

  // What `units` cost, as the time the bucket takes to win them back, to the nanosecond below.
  // Whole seconds and the rest apart, so no product wraps: exact while `units` are less than
  // 292 years at the rate (9.2e9 bytes even at a byte a second) and `per_second` less than
  // 1.8e10. `per_second` is at least 1: a bucket coded as an instant cannot stand still.
  constexpr std::chrono::nanoseconds cost(std::uint64_t units) const {
    constexpr std::uint64_t NS = 1'000'000'000;
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(units / per_second * NS + units % per_second * NS / per_second));
  }
  // How far ahead of now a full spend may put the whole instant.
  constexpr std::chrono::nanoseconds depth() const { return cost(at_once); }
};

class Allowance {
 public:
  // Whether `units` fit at `now`, taking nothing.
  bool holds(clock::Instant now, const Rate& rate, std::uint64_t units = 1) const {
    return after(now, rate, units) - now <= rate.depth();
  }
  // Takes `units` when they fit at `now`; when not, takes nothing and says false.
  bool take(clock::Instant now, const Rate& rate, std::uint64_t units = 1) {
    const clock::Instant next = after(now, rate, units);
    if (next - now > rate.depth()) return false;
    whole_at_ = next;
    return true;
  }
  // Takes `units` whether they fit or not (a cost known only once the work is done); the
  // bucket then stays spent until it has won them back.
  void spend(clock::Instant now, const Rate& rate, std::uint64_t units) {
    whole_at_ = after(now, rate, units);
  }
  // The same, but owing no more than `most` units after it: a debt that must be paid, yet may
  // put the bucket off no longer than winning those back takes.
  void spend(clock::Instant now, const Rate& rate, std::uint64_t units, std::uint64_t most) {
    whole_at_ = std::min(after(now, rate, units), now + rate.cost(most));
  }
  // Whether nothing of it is in use at `now`: forgetting it then loses nothing.
  bool whole(clock::Instant now) const { return whole_at_ <= now; }
  clock::Instant whole_at() const { return whole_at_; }

 private:
  clock::Instant after(clock::Instant now, const Rate& rate, std::uint64_t units) const {
    return (whole_at_ > now ? whole_at_ : now) + rate.cost(units);
  }

  clock::Instant whole_at_{};
};

}  // namespace hollimar::rate
