// Host actions on a running stable: kick a rider, give a rider shillings or star coins, show a
// message to everyone in the world. Each answers the host with a success or a failure text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "server/db/stable.hpp"
#include "server/net/events.hpp"
#include "server/world/world.hpp"

namespace hollimar::admin {

// The kick text when the host gave none.
inline constexpr std::string_view DEFAULT_KICK_TEXT = "The host sent you back to the stable.";
// The longest broadcast shown, in characters (as a chat line).
inline constexpr std::size_t BROADCAST_LIMIT = 300;

// Runs one host action on the world; what it sends is in the world's outbox.
engine::HostActionResult run_host_action(world::World& world, const engine::AdminCommand& command);

// Tells the in-world rider (user name without ASCII case) why, then ends its world session and
// its engine session; "{} is not online" when no such rider is in the world.
std::expected<void, std::string> kick_rider(world::World& world, std::string_view user_name,
                                            std::string_view text);

// A credited rider: the stored balance and its session when it is in the world.
struct CreditedRider {
  std::int32_t balance = 0;
  std::optional<world::SessionId> session;
};

// Adds `amount` to the rider's stored balance (kept within 0 and the cap) and mirrors it in
// the world when the rider is there; the failure text of an unknown name, an account without
// a rider or a database error otherwise.
std::expected<CreditedRider, std::string> find_rider(world::World& world,
                                                     std::string_view user_name,
                                                     db::Currency currency, std::int32_t amount);

const log::Target& admin_log();

}  // namespace hollimar::admin
