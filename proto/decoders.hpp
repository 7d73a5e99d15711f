// Every decoder of the game protocol (datagram header, handshake records, message bodies) in
// one list, each with a representative body, so that the fuzz test and the benchmark reach
// every decoder, a new one included, without naming them one by one.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "proto/stream.hpp"

namespace hollimar::messages {

// What a decoder does with a body that stops short of its sample.
enum class ShortBody {
  truncated,  // fails with the reader's Truncated
  rejected,   // fails without one (the handshake records and the datagram header)
  accepted,   // decodes anyway (readers that take any payload)
};

// What one decoder made of one payload.
struct DecodeOutcome {
  bool decoded = false;
  std::optional<stream::Truncated> truncated;  // set only when a body reader ran out
};

struct DecoderEntry {
  std::string_view name;
  ShortBody short_body;
  DecodeOutcome (*decode)(std::span<const std::uint8_t> payload);
  // A body as the wire carries it, which decodes with no byte to spare: unless the decoder
  // accepts short bodies, every strict prefix of it fails.
  stream::Bytes (*sample)();
};

std::span<const DecoderEntry> decoders();

}  // namespace hollimar::messages
