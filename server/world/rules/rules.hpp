// The game's rules as the world core calls them: the message table's rows, which hand each
// client message to its rule's handler, the spawn of a rider, the day change and the host's
// actions. Whoever builds a world hands these in; the core itself never includes a rule.
#pragma once

#include <cstdint>
#include <span>

#include "server/world/dispatch.hpp"
#include "server/world/world.hpp"

namespace hollimar::world {

// The rules every stable runs.
Rules game_rules();

// Every row of the message table, in ascending id order.
std::span<const DispatchRow> dispatch_table();
// The row of an id; nullptr for an id that has none (logged as unhandled).
const DispatchRow* dispatch_row(std::uint8_t id);

// The spawn of a logged-in rider whose login delay ran out: late quest rewards, the active
// horse's care rolled over, the rider's own record, then the riders already in the world and
// the new one introduced to each other.
void spawn(World& world, SessionId sid);

}  // namespace hollimar::world
