#include "server/world/rules/social.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "proto/message_ids.hpp"
#include "proto/server_messages.hpp"

namespace hollimar::social {

namespace {

// An actor sync's record shows this much of its path: five a second is honest play, so the record
// is what most of a rider's log budget goes to, and a path's head names the actor.
constexpr std::size_t ACTOR_SYNC_PATH_LOG_BYTES = 64;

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

namespace {

// Relays `message` from session `sid`'s rider to `to` when `budget` holds one message and the
// encoded body's bytes, taken once however many receive it; otherwise drops it, counted by the
// budget, with a limited record. Whether it was relayed.
template <messages::ServerMessage M>
bool relay(world::World& world, world::SessionId sid, world::RelayBudget& budget,
           std::uint8_t received_id, std::span<const world::SessionId> to, const M& message,
           bool reliable = true) {
  const stream::Bytes body = messages::encode(message);
  if (!budget.take(world.clock->now(), body.size())) {
    social_log().limited().warn(
        "relay budget spent; message dropped",
        {{"sid", sid}, {"opcode", world::opcode_text(received_id)}, {"dropped", budget.dropped()}});
    return false;
  }
  world.relay_to_all(sid, to, M::ID, body, reliable);
  return true;
}

}  // namespace

void handle_chat(world::World& world, world::SessionId sid, const messages::Chat& chat) {
  auto rider = world::player_name(world, sid);
  if (!rider) return;
  const auto& [character_id, full_name] = *rider;

  const std::string cleaned = text::strip_controls(chat.text, CHAT_TEXT_LIMIT);
  if (text::is_blank(cleaned)) return;

  // Every line counts against the budget, whoever it reaches; one over it is neither relayed,
  // logged nor echoed, so the sender sees it was not said.
  const std::string line = fmt::format("<{}> {}", text::strip_markup(full_name), cleaned);
  if (!relay(world, sid, world.player(sid)->relay_budget, messages::client_id::CHAT,
             chat_recipients(world, sid, chat.channel, chat.target),
             messages::ChatLine{chat.channel, character_id, line})) {
    return;
  }
  social_log().info(fmt::format("chat <{}> {}", text::escape(full_name), cleaned),
                    {{"sid", sid}, {"channel", unsigned{chat.channel}}});
  world.send(sid, messages::ChatEcho{chat.channel, chat.target, cleaned});
}

void handle_relay_values(world::World& world, world::SessionId sid,
                         const messages::RelayValues& values) {
  auto rider = world::player_name(world, sid);
  if (!rider) return;
  relay(world, sid, world.player(sid)->relay_budget, messages::client_id::RELAY_VALUES,
        world::other_in_world_sessions(world, sid),
        messages::RelayedValues{values[0], rider->first, values[1]});
}

void handle_actor_sync(world::World& world, world::SessionId sid, std::uint8_t id,
                       const messages::ActorSync& sync) {
  auto rider = world::player_name(world, sid);
  if (!rider) return;
  if (sync.path.size() > ACTOR_SYNC_TEXT_LIMIT) {
    social_log().limited().debug(
        "actor sync text too long; not relayed",
        {{"sid", sid}, {"opcode", world::opcode_text(id)}, {"len", sync.path.size()}});
    return;
  }
  // A path is the client's own text: its head as written, with the count of what is left out.
  const log::Target& log = social_log();
  if (log.admit(log::Level::debug, "actor sync")) {
    log.write(log::Level::debug, "actor sync",
              {{"sid", sid},
               {"opcode", world::opcode_text(id)},
               {"path", text::cut_for_log(sync.path, ACTOR_SYNC_PATH_LOG_BYTES)},
               {"arg", sync.arg}});
  }
  // The relay goes out under the id it came in with.
  const auto others = world::other_in_world_sessions(world, sid);
  world::Player& p = *world.player(sid);
  if (id == messages::client_id::ACTOR_SYNC_A) {
    relay(world, sid, p.relay_budget, id, others,
          messages::ActorSyncA{sync.path, sync.arg, rider->first});
  } else {
    relay(world, sid, p.relay_budget, id, others,
          messages::ActorSyncB{sync.path, sync.arg, rider->first});
  }
}

// ---- movement ----

void handle_movement(world::World& world, world::SessionId sid,
                     const messages::EntityState& state) {
  world::Player* p = world.player(sid);
  if (!p || !p->in_world) return;
  const auto& pos = state.pose.position;
  const std::string pos_text = fmt::format("({}, {}, {})", pos[0], pos[1], pos[2]);
  const log::Fields fields = {{"sid", sid},
                              {"entity", p->entity_id},
                              {"state", unsigned{state.motion}},
                              log::Field::display("pos", pos_text)};
  if (!p->movement) world::world_log().debug("first movement", fields);
  world::world_log().trace("movement", fields);

  p->movement = state;
  p->moved = true;
  // Over the budget the state is still kept: the snapshot pass sends it within a second.
  if (relay(world, sid, p->movement_budget, messages::client_id::MOVEMENT,
            world::other_in_world_sessions(world, sid), world::state_list(*p), false)) {
    p->state_sent_at = world.clock->now();
  }
}

}  // namespace hollimar::social
