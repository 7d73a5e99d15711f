// Little-endian reads from a file held in memory, for the scanners of the client's data
// files. Callers check the bounds first.
#pragma once

#include <cstdint>
#include <span>

namespace hollimar::catalog {

inline std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t p) {
  return static_cast<std::uint16_t>(bytes[p] | (bytes[p + 1] << 8));
}

inline std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t p) {
  return static_cast<std::uint32_t>(bytes[p]) | (static_cast<std::uint32_t>(bytes[p + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[p + 2]) << 16) |
         (static_cast<std::uint32_t>(bytes[p + 3]) << 24);
}

}  // namespace hollimar::catalog
