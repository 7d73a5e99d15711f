// The bodies of the friend-sharing routes, written and read by both ends of a friend's join:
// the answer of "/hollimar/hello", the request and answer of "/hollimar/join" (compact JSON,
// keys in a fixed order) and the query of the relay websocket "/hollimar/relay".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/strict_json.hpp"

namespace hollimar::share {

// Who a stable is and whether it is open to friends. Written with "hollimar": 1 first, which
// marks the answer as a stable's; the reader passes over it.
struct Hello {
  std::string name;
  bool sharing = false;
  std::string hollimar_version;

  // {"hollimar":1,"hollimar_version":...,"name":...,"sharing":...}
  std::string serialize() const;
  static std::expected<Hello, std::string> deserialize(std::string_view body);
  static const strict_json::Schema<Hello>& json_schema();
};

// A friend asks to join with the invite secret, a rider name and the device key.
struct JoinRequest {
  std::string code;
  std::string username;
  std::string device_key;
  std::optional<std::string> hollimar_version;  // missing or null: none

  // {"code":...,"username":...,"device_key":...,"hollimar_version":...}; no version is written
  // as the empty text.
  std::string serialize() const;
  static std::expected<JoinRequest, std::string> deserialize(std::string_view body);
  static const strict_json::Schema<JoinRequest>& json_schema();
};

// The host's answer to a join: admitted with an account and a launcher token, or refused with
// a text for the friend. The host's version is written last; the reader passes over it.
struct JoinResponse {
  bool ok = false;
  std::string error;
  std::string username;
  std::uint32_t user_id = 0;
  std::string launcher_hash;
  std::string hollimar_version;  // written only

  // {"ok":...,"error":...,"username":...,"user_id":...,"launcher_hash":...,
  // "hollimar_version":...}
  std::string serialize() const;
  static std::expected<JoinResponse, std::string> deserialize(std::string_view body);
  static const strict_json::Schema<JoinResponse>& json_schema();
};

// The relay websocket's query: the invite secret as "code", exactly once, and the friend's
// ticket as "ticket", at most once (missing: empty); other keys are passed over. Pairs are
// form-decoded ('+' is a space, percent escapes).
struct RelayQuery {
  std::string code;
  std::string ticket;

  static std::expected<RelayQuery, std::string> deserialize(std::string_view query);
};

// The ticket a friend presents with its relays: a digest of the launcher token its join was
// given (64 lower-case hexadecimal characters). The host keeps it from the join, so it tells
// that friend's relays apart from others'; it leaks nothing of the token itself.
std::string relay_ticket(std::string_view launcher_token);

// What each end of the relay websocket holds the other to. A message is one datagram, far
// shorter than the limit; a longer one ends the websocket with close code 1009 and is never
// held whole. A write that has not completed in its limit, and a closing handshake that has
// not ended in its own, end the connection: a peer that stops reading or never closes its
// side would otherwise hold it for good.
inline constexpr std::size_t RELAY_MESSAGE_LIMIT = 64 * 1024;
inline constexpr std::chrono::milliseconds RELAY_WRITE_LIMIT{10'000};
inline constexpr std::chrono::milliseconds RELAY_CLOSE_LIMIT{5'000};

}  // namespace hollimar::share
