// The message table: one row per client message id that the world handles, ignores or logs,
// with the row's guard, the log group of a body that ends early and its handler. A new
// message is one row here; the dispatcher and its tests follow the table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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
// Truncated with nothing done.
using RowHandler = std::optional<stream::Truncated> (*)(const Message& message);

struct DispatchRow {
  std::uint8_t id;
  Guard guard;
  std::optional<MalformedLog> malformed;  // none: the row's body cannot end early
  RowHandler handle;
};

// Every row, in ascending id order.
std::span<const DispatchRow> dispatch_table();
// The row of an id; nullptr for an id that has none (logged as unhandled).
const DispatchRow* dispatch_row(std::uint8_t id);

// The handler of the client reports that the world ignores: one debug record.
std::optional<stream::Truncated> ignore_client_report(const Message& message);

}  // namespace hollimar::world
