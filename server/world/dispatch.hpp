// The message table's shape and its dispatcher: one row per client message id that the world
// handles, ignores or logs, with the row's guard, the log group of a body that ends early and
// its handler. The rows sit with the rules they call (rules/message_table.cpp) and reach the
// dispatcher through the world's Rules; a new message is one row there, and the dispatcher
// and its tests follow the table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/log.hpp"
#include "proto/stream.hpp"
#include "server/world/world.hpp"

namespace hollimar::world {

// Which sessions reach a row's handler.
enum class Guard {
  none,          // every session, logged in or not
  rider,         // only a session whose rider is in the world; others are dropped unlogged
  decode_first,  // every session's body is decoded, so a short one is always logged; the
                 // handler itself drops sessions without a rider in the world
};

// How a body that ends early is logged: "malformed {what} message: {}" on the world's target
// at `level`, with the field `sid` and, when `opcode` is set, the message id.
struct MalformedLog {
  std::string_view what;
  log::Level level = log::Level::debug;
  bool opcode = false;
};

// The log group of each rule area.
namespace malformed {
inline constexpr MalformedLog LOGIN{"login", log::Level::warn, false};
inline constexpr MalformedLog MOVEMENT{"movement", log::Level::debug, false};
inline constexpr MalformedLog SOCIAL{"social", log::Level::debug, true};
inline constexpr MalformedLog INVENTORY{"inventory", log::Level::warn, true};
inline constexpr MalformedLog QUEST{"quest", log::Level::warn, true};
inline constexpr MalformedLog PROGRESS{"progress", log::Level::debug, true};
inline constexpr MalformedLog HORSE_CARE{"horse care", log::Level::warn, true};
inline constexpr MalformedLog STABLE_CARE{"stable care", log::Level::warn, false};
inline constexpr MalformedLog RACE{"race", log::Level::debug, true};
inline constexpr MalformedLog STABLE{"stable", log::Level::warn, true};
}  // namespace malformed

// One message as the dispatcher hands it to a row's handler.
struct Message {
  World& world;
  SessionId sid;
  std::uint8_t id;
  std::span<const std::uint8_t> payload;
  Instant received;
};

// Decodes the body and acts on the record; a body that ends early comes back as its
// Truncated with nothing done but the answer a rule owes it all the same.
using RowHandler = std::optional<stream::Truncated> (*)(const Message& message);

// Whether a row's message makes the stable send to the other riders, so that its sender's relay
// budget is asked before the body is decoded; a horse switch also asks the rider's allowance of
// switches, as each is a database write.
enum class Spend { nothing, relay_budget, horse_switch };

struct DispatchRow {
  std::uint8_t id;
  Guard guard;
  std::optional<MalformedLog> malformed;  // none: the row's body cannot end early
  RowHandler handle;
  Spend spend = Spend::nothing;
};

// A row whose message is relayed to the other riders (or makes the stable tell them): past its
// sender's relay budget it is dropped unread.
constexpr DispatchRow relayed(DispatchRow row, Spend spend = Spend::relay_budget) {
  row.spend = spend;
  return row;
}

// ---- Row handlers made of a rule's handler ----
// A rule's handler takes the world and the session; then the message id, where one handler
// serves several ids; then the decoded record, if the body is read; then the receive time,
// where it needs it.

namespace detail {
template <auto Handle, typename... Record>
auto call_rule(const Message& m, const Record&... record) {
  using H = decltype(Handle);
  if constexpr (std::is_invocable_v<H, World&, SessionId, const Record&...>) {
    return Handle(m.world, m.sid, record...);
  } else if constexpr (std::is_invocable_v<H, World&, SessionId, std::uint8_t, const Record&...>) {
    return Handle(m.world, m.sid, m.id, record...);
  } else {
    return Handle(m.world, m.sid, record..., m.received);
  }
}
}  // namespace detail

// Decodes the body and hands the record to the rule. A rule that answers before the whole body
// is read (the item action's echo) takes a record that holds the rest's outcome and returns its
// Truncated.
template <auto Decode, auto Handle>
std::optional<stream::Truncated> decoded(const Message& m) {
  auto record = Decode(m.payload);
  if (!record) return record.error();
  using Returned = decltype(detail::call_rule<Handle>(m, *record));
  if constexpr (std::is_same_v<Returned, std::optional<stream::Truncated>>) {
    return detail::call_rule<Handle>(m, *record);
  } else {
    detail::call_rule<Handle>(m, *record);
    return std::nullopt;
  }
}

// A message whose body is not read.
template <auto Handle>
std::optional<stream::Truncated> body_unread(const Message& m) {
  detail::call_rule<Handle>(m);
  return std::nullopt;
}

// A rule that reads the body itself (the look change answers a body that ends early too).
template <auto Handle>
std::optional<stream::Truncated> reads_body(const Message& m) {
  return Handle(m.world, m.sid, m.payload);
}

// The handler of the client reports that the world ignores: one debug record.
std::optional<stream::Truncated> ignore_client_report(const Message& message);
// The client's diagnostic text: one debug record, with the text cut as a peer's text is.
std::optional<stream::Truncated> log_client_diagnostic(const Message& message);

}  // namespace hollimar::world
