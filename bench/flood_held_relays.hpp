// The invite holder under many names: it joins as --names friends, opens relays with each
// name's ticket until the stable refuses, holds them open, and asks again for each name once a
// second, beside the honest client; what each name held and lost, and why.
#pragma once

#include "bench/flood_run.hpp"

namespace hollimar::bench::flood {

// Fills the places, then asks for --seconds (30 without it).
void held_relays(Flood& f);

}  // namespace hollimar::bench::flood
