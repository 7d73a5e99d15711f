// The host's clocks and time zone behind the program's clock interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.hpp"

namespace hollimar::clock {

// The steady clock, the system clock and the host's local time zone.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  std::int64_t unix_seconds() const override;
  std::optional<LocalDateTime> try_local_time(std::int64_t unix_seconds) const override;
  std::optional<std::int64_t> local_midnight(int year, int month, int day) const override;
};

const Clock& system_clock();
// The same clock for holders that share their clock.
std::shared_ptr<const Clock> shared_system_clock();

}  // namespace hollimar::clock
