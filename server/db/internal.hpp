// Helpers shared by the database modules; not part of the interface.
#pragma once

#include <cstdint>
#include <limits>

#include "server/db/sqlite.hpp"

namespace hollimar::db::detail {

// A new row's id as the program holds ids (u32); a larger id is a conversion error.
inline std::uint32_t id_from_rowid(std::int64_t rowid) {
  if (rowid < 0 || rowid > std::numeric_limits<std::uint32_t>::max()) {
    throw sqlite::ConversionError("row id " + std::to_string(rowid) + " is out of range for u32");
  }
  return static_cast<std::uint32_t>(rowid);
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace hollimar::db::detail
