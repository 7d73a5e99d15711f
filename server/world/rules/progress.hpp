// Progress the game client reports and the server keeps for the rider: achievement progress,
// visited locations and their stars, transports, the home location, and the star-coin
// balance asked for.
#pragma once

#include "base/log.hpp"
#include "proto/client_messages.hpp"
#include "server/world/world.hpp"

namespace hollimar::progress {

using world::SessionId;
using world::World;

// Handlers of decoded bodies; the dispatcher lets only spawned riders through. Ids above
// 65535 of achievements and locations are dropped without a reply, as the stored lists hold
// 16-bit ids.

// Message 61 (achievement, amount): answered with 62 and the stored progress.
void handle_achievement(World& world, SessionId sid, const messages::U32s<2>& report);
// Message 69 (location, count): answered with 70 and the stored visits.
void handle_location_visited(World& world, SessionId sid, const messages::U32s<2>& report);
// Message 72 (location, star mask): answered with 73 also when storing failed.
void handle_location_stars(World& world, SessionId sid, const messages::U32s<2>& report);
// Message 74 (from, to, currency): echoed as 75; nothing is stored or charged.
void handle_transport(World& world, SessionId sid, const messages::U32s<3>& report);
// Message 132 (location): stored as the home location, answered with 133 also when storing
// failed.
void handle_home_location(World& world, SessionId sid, std::uint32_t location);
// Message 178: answered with the rider's star coins; its body is not read.
void handle_star_coin_balance(World& world, SessionId sid);

const log::Target& progress_log();

}  // namespace hollimar::progress
