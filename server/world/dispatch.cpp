// The world's single entry for game messages: chooses the handler by message id, applies the
// rider guard, logs bodies that cannot be decoded, ignored client reports, the client's
// diagnostic texts and every id that has no handler.
#include <fmt/format.h>

#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"
#include "proto/stream.hpp"
#include "server/world/rules/social.hpp"
#include "server/world/world.hpp"

namespace hollimar::world {

namespace {

namespace id = messages::client_id;

bool spawned(const World& world, SessionId sid) {
  const Player* p = world.player(sid);
  return p && p->in_world;
}

void log_malformed(std::string_view what, log::Level level, SessionId sid, std::uint8_t message_id,
                   const stream::Truncated& t, bool with_opcode) {
  const std::string message =
      fmt::format("malformed {} message: {}", what, stream::describe_truncated(t));
  if (with_opcode) {
    world_log().log(level, message, {{"sid", sid}, {"opcode", opcode_text(message_id)}});
  } else {
    world_log().log(level, message, {{"sid", sid}});
  }
}

bool is_ignored_report(std::uint8_t message_id) {
  switch (message_id) {
    case id::REPORT_89:
    case id::REPORT_154:
    case id::REPORT_156:
    case id::REPORT_157:
    case id::REPORT_158:
    case id::REPORT_159:
    case id::REPORT_173:
      return true;
    default:
      return false;
  }
}

}  // namespace

void handle_message(World& world, SessionId sid, std::uint8_t message_id,
                    std::span<const std::uint8_t> payload, Instant received) {
  switch (message_id) {
    case id::LOGIN: {
      auto record = messages::decode_login(payload);
      if (!record) {
        return log_malformed("login", log::Level::warn, sid, message_id, record.error(), false);
      }
      return login(world, sid, *record, received);
    }
    case id::MOVEMENT: {
      auto state = messages::decode_movement(payload);
      if (!state) {
        return log_malformed("movement", log::Level::debug, sid, message_id, state.error(), false);
      }
      return handle_movement(world, sid, *state);
    }
    case id::CHAT: {
      if (!spawned(world, sid)) return;
      auto chat = messages::decode_chat(payload);
      if (!chat)
        return log_malformed("social", log::Level::debug, sid, message_id, chat.error(), true);
      return social::handle_chat(world, sid, *chat);
    }
    case id::RELAY_VALUES: {
      if (!spawned(world, sid)) return;
      auto values = messages::decode_u32s<2>(payload);
      if (!values)
        return log_malformed("social", log::Level::debug, sid, message_id, values.error(), true);
      return social::handle_relay_values(world, sid, *values);
    }
    case id::ACTOR_SYNC_A:
    case id::ACTOR_SYNC_B: {
      if (!spawned(world, sid)) return;
      auto sync = messages::decode_actor_sync(payload);
      if (!sync)
        return log_malformed("social", log::Level::debug, sid, message_id, sync.error(), true);
      return social::handle_actor_sync(world, sid, message_id, *sync);
    }
    case id::DIAGNOSTIC: {
      const auto diagnostic = messages::decode_diagnostic(payload);
      world_log().debug("client diagnostic", {{"sid", sid}, {"report", diagnostic->report}});
      return;
    }
    default:
      break;
  }
  if (is_ignored_report(message_id)) {
    world_log().debug("client report ignored", {{"sid", sid}, {"opcode", unsigned{message_id}}});
    return;
  }
  // Quests, factions and progress, races, inventory and looks, horse care, the stable and
  // Horse Island have their own handlers; until they are wired in their ids land here too.
  world_log().debug("unhandled message",
                    {{"sid", sid}, {"opcode", opcode_text(message_id)}, {"len", payload.size()}});
}

}  // namespace hollimar::world
