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
#include "server/world.hpp"

namespace hollimar::social {

// Drops control characters (code points below 32 and 127 to 159) and keeps at most `limit`
// of the remaining characters (characters, not bytes).
std::string clean_chat_text(std::string_view text, std::size_t limit);

// Drops the double quote, the backslash and control characters: the result can stand between
// the quotes of a JSON string as it is.
std::string clean_json_text(std::string_view text);

// Drops the characters < and > and control characters.
std::string strip_markup(std::string_view text);

// True when every character of the text is Unicode white space (also for the empty text).
bool is_blank(std::string_view text);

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
