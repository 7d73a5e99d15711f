// Little-endian integers in byte buffers: the game's datagrams, handshake records and data
// files store every number this way. Reads and writes at a position do not check bounds; the
// callers have checked them already.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hollimar::bytes {

// The sizeof(T) bytes at `at`, lowest first.
template <std::unsigned_integral T>
constexpr T le_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    v = static_cast<T>(v | static_cast<T>(static_cast<T>(bytes[at + i]) << (8 * i)));
  }
  return v;
}

constexpr std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return le_at<std::uint16_t>(bytes, at);
}

constexpr std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return le_at<std::uint32_t>(bytes, at);
}

// Overwrites the sizeof(T) bytes at `at`.
template <std::unsigned_integral T>
constexpr void put_le_at(std::span<std::uint8_t> bytes, std::size_t at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

constexpr void put_u16_at(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t v) {
  put_le_at(bytes, at, v);
}

constexpr void put_u32_at(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t v) {
  put_le_at(bytes, at, v);
}

// Appends the sizeof(T) bytes of `v`.
template <std::unsigned_integral T>
void append_le(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace hollimar::bytes
