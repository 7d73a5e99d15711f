// The world's single entry for game messages: chooses the handler by message id, applies the
// rider guard, logs bodies that cannot be decoded, ignored client reports, the client's
// diagnostic texts and every id that has no handler.
#include <fmt/format.h>

#include "base/text.hpp"
#include "proto/stream.hpp"
#include "server/world/rules/social.hpp"
#include "server/world/world.hpp"

namespace hollimar::world {

namespace {

bool spawned(const World& world, SessionId sid) {
  const Player* p = world.player(sid);
  return p && p->in_world;
}

void log_malformed(std::string_view what, log::Level level, SessionId sid, std::uint8_t id,
                   const stream::Truncated& t, bool with_opcode) {
  const std::string message =
      fmt::format("malformed {} message: {}", what, stream::describe_truncated(t));
  if (with_opcode) {
    world_log().log(level, message, {{"sid", sid}, {"opcode", opcode_text(id)}});
  } else {
    world_log().log(level, message, {{"sid", sid}});
  }
}

void client_diagnostic(SessionId sid, std::span<const std::uint8_t> payload) {
  const std::string report =
      payload.size() < 4 ? std::string() : text::decode_lossy(payload.subspan(4));
  world_log().debug("client diagnostic", {{"sid", sid}, {"report", report}});
}

bool is_ignored_report(std::uint8_t id) {
  switch (id) {
    case 89:
    case 154:
    case 156:
    case 157:
    case 158:
    case 159:
    case 173:
      return true;
    default:
      return false;
  }
}

}  // namespace

void handle_message(World& world, SessionId sid, std::uint8_t id,
                    std::span<const std::uint8_t> payload, Instant received) {
  switch (id) {
    case 13: {
      auto record = messages::decode_login(payload);
      if (!record) {
        return log_malformed("login", log::Level::warn, sid, id, record.error(), false);
      }
      return login(world, sid, *record, received);
    }
    case 24: {
      stream::Reader reader(payload);
      auto state = messages::decode_entity_state(reader);
      if (!state) {
        return log_malformed("movement", log::Level::debug, sid, id, state.error(), false);
      }
      return handle_movement(world, sid, *state);
    }
    case 20:
    case 22:
    case 134:
    case 135: {
      if (!spawned(world, sid)) return;
      auto done = id == 20   ? social::handle_chat(world, sid, payload)
                  : id == 22 ? social::handle_relay_values(world, sid, payload)
                             : social::handle_actor_sync(world, sid, id, payload);
      if (!done) log_malformed("social", log::Level::debug, sid, id, done.error(), true);
      return;
    }
    case 172:
      return client_diagnostic(sid, payload);
    default:
      break;
  }
  if (is_ignored_report(id)) {
    world_log().debug("client report ignored", {{"sid", sid}, {"opcode", unsigned{id}}});
    return;
  }
  // Quests, factions and progress, races, inventory and looks, horse care, the stable and
  // Horse Island have their own handlers; until they are wired in their ids land here too.
  world_log().debug("unhandled message",
                    {{"sid", sid}, {"opcode", opcode_text(id)}, {"len", payload.size()}});
}

}  // namespace hollimar::world
