// Riders playing beside and against each other: two riders' honest play, one rider moving far
// faster than play does while she chats, and a crowd of riders each sending just under its
// relay budget beside two honest riders and a bystander.
#pragma once

#include <boost/asio.hpp>

#include "bench/flood_run.hpp"

namespace hollimar::bench::flood {

// Two riders in the world, each sending what honest play sends at most for --seconds (60) and
// acknowledging what comes; what each sent of each kind is set against what the other received
// (of message 24 the stable's own snapshot of a rider quiet for a second may add one).
asio::awaitable<void> honest(Flood& f);

// A rider moving --mover-rate times a second and chatting once a second for --seconds (60),
// and a second rider that only acknowledges: what the first sent of each against what reached
// the second.
asio::awaitable<void> mover(Flood& f);

// CROWD riders, each sending actor syncs with a 1,000-byte path CROWD_RATE times a second
// (just under a rider's relay budget), beside two riders in honest play and a bystander that
// acknowledges late, for --seconds (10): what each honest rider sent of each kind against what
// of it reached the bystander.
void crowd(Flood& f);

}  // namespace hollimar::bench::flood
