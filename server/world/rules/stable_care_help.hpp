// Stable care help: star coins paid for days ahead in which the rider's horses count as fully
// cared for (message 169). Part of the horse care rules, in a file of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/world/world.hpp"

namespace hollimar::horses {

using world::SessionId;
using world::World;

// Help reaches at most this many days ahead, today included.
inline constexpr std::int64_t CARE_HELP_MAX_DAYS = 30;
// The catalog item whose star-coin price is the price of one day of help.
inline constexpr std::uint32_t CARE_HELP_ITEM = 2743;

// Message 169 (days), decoded before the rider check: a session without a spawned rider is
// ignored. Answered with the days and each horse's new wellbeing, or with u32 1.
void handle_stable_care_help(World& world, SessionId sid, std::uint32_t days);
// Logs a refusal and queues the refusal reply.
void stable_care_help_refused(std::string_view rider, SessionId sid, std::uint32_t days,
                              std::int64_t left, World& world, std::string_view reason);
// The star coins of one day of help: item 2743's star-coin price in whole coins when the
// catalog prices it above 0, else the setting (at least 0).
std::int32_t care_help_day_price(const World& world);

}  // namespace hollimar::horses
