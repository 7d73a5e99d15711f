// Friends of a stable each holding one relay, as a new user's friends meet it, when one more
// friend comes: whether the stable refuses the newcomer or makes the friends end each other's
// relays; then whether a friend holding two gives one way to a friend holding none.
#pragma once

#include "bench/flood_run.hpp"

namespace hollimar::bench::flood {

// --friends friends, each holding one relay, and one more; its two phases (bench/README.md).
void friends_holding_one(Flood& f);

}  // namespace hollimar::bench::flood
