// Riders seeing and talking to each other: the text cleaners used for chat and for texts that
// go back to the game client, and the chat, relay and actor-sync handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "proto/stream.hpp"
#include "server/world/world.hpp"

namespace hollimar::social {

// Handlers for a spawned rider's session; a body that ends early is returned as Truncated
// (nothing sent), for the dispatcher to log.
using Handled = std::expected<void, stream::Truncated>;

// Message 20: relayed by channel to other riders, echoed to the sender as message 21.
Handled handle_chat(world::World& world, world::SessionId sid,
                    std::span<const std::uint8_t> payload);
// Message 22: two values relayed to the other riders with the sender's rider id between them.
Handled handle_relay_values(world::World& world, world::SessionId sid,
                            std::span<const std::uint8_t> payload);
// Messages 134 and 135: a text and a value relayed under the same id with the sender's id.
Handled handle_actor_sync(world::World& world, world::SessionId sid, std::uint8_t id,
                          std::span<const std::uint8_t> payload);

// The longest chat text relayed, in characters.
inline constexpr std::size_t CHAT_TEXT_LIMIT = 300;
// The longest actor-sync text relayed, in bytes: a client cannot make the server send large
// texts to every rider.
inline constexpr std::size_t ACTOR_SYNC_TEXT_LIMIT = 1024;

const log::Target& social_log();

}  // namespace hollimar::social
