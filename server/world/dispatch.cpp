// The world's single entry for game messages: finds the id's row in the message table,
// applies its guard, runs its handler and logs a body that ends early in the row's group;
// an id without a row is logged as unhandled. Any session can send these at will, so their
// records are limited.
#include "server/world/dispatch.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "proto/client_messages.hpp"

namespace hollimar::world {

namespace {

bool spawned(const World& world, SessionId sid) {
  const Player* p = world.player(sid);
  return p && p->in_world;
}

// Each group's short bodies are one kind of record, whatever the byte they ended at.
void log_malformed(const MalformedLog& group, SessionId sid, std::uint8_t message_id,
                   const stream::Truncated& t) {
  const log::Target& peer = world_log().limited();
  const std::string kind = fmt::format("malformed {} message", group.what);
  if (!peer.admit(group.level, kind)) return;
  const std::string message = fmt::format("{}: {}", kind, stream::describe_truncated(t));
  if (group.opcode) {
    peer.write(group.level, message, {{"sid", sid}, {"opcode", opcode_text(message_id)}});
  } else {
    peer.write(group.level, message, {{"sid", sid}});
  }
}

}  // namespace

std::optional<stream::Truncated> ignore_client_report(const Message& m) {
  world_log().limited().debug("client report ignored",
                              {{"sid", m.sid}, {"opcode", unsigned{m.id}}});
  return std::nullopt;
}

std::optional<stream::Truncated> log_client_diagnostic(const Message& m) {
  // Decoded only for a record that is written: the text can be as long as a message.
  const log::Target& peer = world_log().limited();
  if (!peer.admit(log::Level::debug, "client diagnostic")) return std::nullopt;
  const auto diagnostic = messages::decode_diagnostic(m.payload);
  const std::string report = diagnostic ? text::cut_for_log(diagnostic->report) : std::string();
  peer.write(log::Level::debug, "client diagnostic", {{"sid", m.sid}, {"report", report}});
  return std::nullopt;
}

namespace {

// Asks the rider's relay budget for one more message, and for a horse switch takes one of her
// allowance of switches; a refusal is counted with the budget's and recorded (limited). Only
// for a message whose datagram was checked whole, so that what it counts and writes in her name
// is hers.
bool budget_admits(World& world, SessionId sid, Player& p, std::uint8_t message_id, Spend spend,
                   std::size_t payload_bytes) {
  const Instant now = world.clock->now();
  if (!p.relay_budget.admits(now, payload_bytes)) {
    world_log().limited().warn(
        "relay budget spent; message dropped",
        {{"sid", sid}, {"opcode", opcode_text(message_id)}, {"dropped", p.relay_budget.dropped()}});
    return false;
  }
  if (spend == Spend::horse_switch && !p.horse_switches.take(now, HORSE_SWITCHES)) {
    p.relay_budget.refuse();
    world_log().limited().warn(
        "horse switches too fast; switch refused",
        {{"sid", sid}, {"opcode", opcode_text(message_id)}, {"dropped", p.relay_budget.dropped()}});
    return false;
  }
  return true;
}

}  // namespace

bool refuses_unread(const World& world, SessionId sid, std::uint8_t message_id,
                    std::size_t payload_bytes) {
  const DispatchRow* row = world.rules.row(message_id);
  if (!row || row->guard != Guard::rider) return false;
  const Player* p = world.player(sid);
  if (!p || !p->in_world) return true;
  if (row->spend == Spend::nothing) return false;
  // Only asks: nothing past the datagram's first block was checked, so anyone who can send
  // from her address could have made it, and it may write, count or take nothing in her name.
  const Instant now = world.clock->now();
  if (!p->relay_budget.fits(now, payload_bytes)) return true;
  return row->spend == Spend::horse_switch && !p->horse_switches.holds(now, HORSE_SWITCHES);
}

void handle_message(World& world, SessionId sid, std::uint8_t message_id,
                    std::span<const std::uint8_t> payload, Instant received) {
  const DispatchRow* row = world.rules.row(message_id);
  if (!row) {
    world_log().limited().debug(
        "unhandled message",
        {{"sid", sid}, {"opcode", opcode_text(message_id)}, {"len", payload.size()}});
    return;
  }
  if (row->guard == Guard::rider && !spawned(world, sid)) return;
  // A flood past the budget is refused before its body is decoded or its text cleaned.
  if (row->spend != Spend::nothing &&
      !budget_admits(world, sid, *world.player(sid), message_id, row->spend, payload.size())) {
    return;
  }
  const auto truncated = row->handle(Message{world, sid, message_id, payload, received});
  if (truncated && row->malformed) log_malformed(*row->malformed, sid, message_id, *truncated);
}

}  // namespace hollimar::world
