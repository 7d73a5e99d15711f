#include "server/world/rules/social.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "proto/message_ids.hpp"

namespace hollimar::social {

namespace {

std::vector<world::SessionId> chat_recipients(const world::World& world, world::SessionId sid,
                                              std::uint8_t channel, std::uint32_t target) {
  switch (channel) {
    case 0:
    case 2:
    case 3:
    case 6:
      return world::other_in_world_sessions(world, sid);
    case 4:
      if (auto to = world::find_session_by_character_id(world, target)) return {*to};
      return {};
    default:
      return {};
  }
}

}  // namespace

const log::Target& social_log() {
  static const log::Target target("hollimar_server::social");
  return target;
}

Handled handle_chat(world::World& world, world::SessionId sid,
                    std::span<const std::uint8_t> payload) {
  auto rider = world::player_name(world, sid);
  if (!rider) return {};
  const auto& [character_id, full_name] = *rider;

  stream::Reader reader(payload);
  auto channel = stream::read_u8(reader);
  if (!channel) return std::unexpected(channel.error());
  auto target = stream::read_u32(reader);
  if (!target) return std::unexpected(target.error());
  auto text = stream::read_string(reader);
  if (!text) return std::unexpected(text.error());

  const std::string cleaned = text::clean_chat_text(*text, CHAT_TEXT_LIMIT);
  if (text::is_blank(cleaned)) return {};

  social_log().info(fmt::format("chat <{}> {}", full_name, cleaned),
                    {{"sid", sid}, {"channel", unsigned{*channel}}});

  const std::string line = "<" + text::strip_markup(full_name) + "> " + cleaned;
  std::vector<std::uint8_t> relay;
  stream::write_u8(relay, *channel);
  stream::write_u32(relay, character_id);
  stream::write_bytes(relay, line);
  world.send_to_all(chat_recipients(world, sid, *channel, *target), messages::server_id::CHAT_LINE,
                    relay);

  std::vector<std::uint8_t> echo;
  stream::write_u8(echo, 0);
  stream::write_u8(echo, *channel);
  stream::write_u32(echo, *target);
  stream::write_bytes(echo, cleaned);
  world.send(sid, messages::server_id::CHAT_ECHO, std::move(echo));
  return {};
}

Handled handle_relay_values(world::World& world, world::SessionId sid,
                            std::span<const std::uint8_t> payload) {
  auto rider = world::player_name(world, sid);
  if (!rider) return {};
  stream::Reader reader(payload);
  auto first = stream::read_u32(reader);
  if (!first) return std::unexpected(first.error());
  auto second = stream::read_u32(reader);
  if (!second) return std::unexpected(second.error());

  std::vector<std::uint8_t> relay;
  stream::write_u32(relay, *first);
  stream::write_u32(relay, rider->first);
  stream::write_u32(relay, *second);
  world.send_to_all(world::other_in_world_sessions(world, sid), messages::server_id::RELAYED_VALUES,
                    relay);
  return {};
}

Handled handle_actor_sync(world::World& world, world::SessionId sid, std::uint8_t id,
                          std::span<const std::uint8_t> payload) {
  auto rider = world::player_name(world, sid);
  if (!rider) return {};
  stream::Reader reader(payload);
  auto path = stream::read_string(reader);
  if (!path) return std::unexpected(path.error());
  auto arg = stream::read_u32(reader);
  if (!arg) return std::unexpected(arg.error());
  auto dropped = stream::read_u32(reader);
  if (!dropped) return std::unexpected(dropped.error());

  if (path->size() > ACTOR_SYNC_TEXT_LIMIT) {
    social_log().debug("actor sync text too long; not relayed",
                       {{"sid", sid}, {"opcode", world::opcode_text(id)}, {"len", path->size()}});
    return {};
  }
  social_log().debug(
      "actor sync",
      {{"sid", sid}, {"opcode", world::opcode_text(id)}, {"path", *path}, {"arg", *arg}});
  std::vector<std::uint8_t> relay;
  stream::write_bytes(relay, *path);
  stream::write_u32(relay, *arg);
  stream::write_u32(relay, rider->first);
  world.send_to_all(world::other_in_world_sessions(world, sid), id, relay);
  return {};
}

}  // namespace hollimar::social

// ---- movement ----

namespace hollimar::world {

void handle_movement(World& world, SessionId sid, const messages::EntityState& state) {
  Player* p = world.player(sid);
  if (!p || !p->in_world) return;
  const auto& pos = state.pose.position;
  const std::string pos_text = fmt::format("({}, {}, {})", pos[0], pos[1], pos[2]);
  const log::Fields fields = {{"sid", sid},
                              {"entity", p->entity_id},
                              {"state", unsigned{state.motion}},
                              log::Field::display("pos", pos_text)};
  if (!p->movement) world_log().debug("first movement", fields);
  world_log().trace("movement", fields);

  p->movement = state;
  p->state_sent_at = world.clock->now();
  p->moved = true;
  world.send_to_all(other_in_world_sessions(world, sid), messages::server_id::ENTITY_STATES,
                    single_state_list(p->entity_id, visible_state(*p)), false);
}

}  // namespace hollimar::world
