// Local midnight from the system's local time, the same way on every system.
#include <ctime>

#include "platform/platform.hpp"

namespace hollimar::platform {

std::optional<std::time_t> local_midnight(int year, int month, int day) {
  // Ask for midnight with DST first assumed on, then off; the earlier valid result wins.
  std::optional<std::time_t> best;
  for (int dst : {1, 0}) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    const std::optional<std::tm> back = local_time(t);
    if (!back) continue;
    if (back->tm_year == year - 1900 && back->tm_mon == month - 1 && back->tm_mday == day &&
        back->tm_hour == 0 && back->tm_min == 0 && back->tm_sec == 0) {
      if (!best || t < *best) best = t;
    }
  }
  return best;
}

}  // namespace hollimar::platform
