// Riders seeing and talking to each other: the text cleaners used for chat and for texts that
// go back to the game client, and the chat, relay, actor-sync and movement handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/log.hpp"
#include "proto/client_messages.hpp"
#include "server/world/world.hpp"

namespace hollimar::social {

// Handlers of decoded bodies; a session without a spawned rider is ignored.

// Message 20: relayed by channel to other riders, echoed to the sender as message 21.
void handle_chat(world::World& world, world::SessionId sid, const messages::Chat& chat);
// Message 22: two values relayed to the other riders with the sender's rider id between them.
void handle_relay_values(world::World& world, world::SessionId sid,
                         const messages::RelayValues& values);
// Messages 134 and 135: a text and a value relayed under the same id with the sender's id.
void handle_actor_sync(world::World& world, world::SessionId sid, std::uint8_t id,
                       const messages::ActorSync& sync);
// Message 24, decoded before the rider check: kept as the rider's movement and relayed,
// unsequenced, to the other riders; a session without a spawned rider is ignored.
void handle_movement(world::World& world, world::SessionId sid, const messages::EntityState& state);

// The longest chat text relayed, in characters.
inline constexpr std::size_t CHAT_TEXT_LIMIT = 300;
// The longest actor-sync text relayed, in bytes: a client cannot make the server send large
// texts to every rider.
inline constexpr std::size_t ACTOR_SYNC_TEXT_LIMIT = 1024;

const log::Target& social_log();

}  // namespace hollimar::social
