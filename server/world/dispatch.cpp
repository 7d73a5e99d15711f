// The world's single entry for game messages: finds the id's row in the message table,
// applies its guard, runs its handler and logs a body that ends early in the row's group;
// an id without a row is logged as unhandled.
#include "server/world/dispatch.hpp"

#include <fmt/format.h>

namespace hollimar::world {

namespace {

bool spawned(const World& world, SessionId sid) {
  const Player* p = world.player(sid);
  return p && p->in_world;
}

void log_malformed(const MalformedLog& group, SessionId sid, std::uint8_t message_id,
                   const stream::Truncated& t) {
  const std::string message =
      fmt::format("malformed {} message: {}", group.what, stream::describe_truncated(t));
  if (group.opcode) {
    world_log().log(group.level, message, {{"sid", sid}, {"opcode", opcode_text(message_id)}});
  } else {
    world_log().log(group.level, message, {{"sid", sid}});
  }
}

}  // namespace

std::optional<stream::Truncated> ignore_client_report(const Message& m) {
  world_log().debug("client report ignored", {{"sid", m.sid}, {"opcode", unsigned{m.id}}});
  return std::nullopt;
}

void log_client_diagnostic(World&, SessionId sid, const messages::Diagnostic& diagnostic) {
  world_log().debug("client diagnostic", {{"sid", sid}, {"report", diagnostic.report}});
}

void handle_message(World& world, SessionId sid, std::uint8_t message_id,
                    std::span<const std::uint8_t> payload, Instant received) {
  const DispatchRow* row = world.rules.row(message_id);
  if (!row) {
    world_log().debug("unhandled message",
                      {{"sid", sid}, {"opcode", opcode_text(message_id)}, {"len", payload.size()}});
    return;
  }
  if (row->guard == Guard::rider && !spawned(world, sid)) return;
  const auto truncated = row->handle(Message{world, sid, message_id, payload, received});
  if (truncated && row->malformed) log_malformed(*row->malformed, sid, message_id, *truncated);
}

}  // namespace hollimar::world
