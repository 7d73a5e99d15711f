// Builders of expected body bytes for the message tests: little-endian u32 fields,
// length-prefixed text, and buffers joined or cut short, so a layout reads field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "proto/stream.hpp"

namespace hollimar::messages::testing {

using B = std::vector<std::uint8_t>;

inline B u32s(std::initializer_list<std::uint32_t> values) { return stream::u32_bytes(values); }

inline B cat(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline B text(std::string_view s) {
  B out;
  stream::write_bytes(out, s);
  return out;
}

// The first `n` bytes of `b`.
inline B prefix(const B& b, std::size_t n) {
  return B(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace hollimar::messages::testing
