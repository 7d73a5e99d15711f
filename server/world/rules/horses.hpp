// Horse care: the daily care roll-over of a horse's wellbeing, the four care tasks of a day
// and the care values the client reports, the vet who restores the active horse and the
// trainer who raises it by a level, both paid in star coins, and the day change that rolls
// every in-world rider's home horses over to the new day.
#pragma once

#include <cstdint>
#include <optional>

#include "base/log.hpp"
#include "server/db/characters.hpp"
#include "server/world/world.hpp"

namespace hollimar::horses {

using world::SessionId;
using world::World;

// Care flags with all four of a day's care tasks done.
inline constexpr std::uint8_t ALL_CARE_DONE = 15;
// Wellbeing runs from 0 to this.
inline constexpr std::uint8_t MAX_WELLBEING = 7;

// The care roll-over of one horse to `day` (a local day number), given the last day covered
// by the rider's stable care help (0 for none; a horse on Horse Island counts as unpaid). The
// days since the horse's care day cost wellbeing, full care on that day and paid days make up
// for them, and neglect alone never takes wellbeing below 4 (nor lowers it when already
// below). A care day of `day` or later leaves the row as it is.
db::HorseRow care_roll_over(db::HorseRow row, std::int64_t day, std::int64_t stable_care_until);

// Rolls the horse over to `day` with the session's rider's stable care and stores it; the
// rolled row, or none when its care day was `day` or later (nothing stored).
std::optional<db::HorseRow> roll_over_care(World& world, SessionId sid, db::HorseRow row,
                                           std::int64_t day);
// Stores the horse's care state (a failure is logged) and, in every case, hands the row to
// the world when it is the rider's active horse.
void save_horse_care(World& world, SessionId sid, const db::HorseRow& row);

const log::Target& horses_log();

}  // namespace hollimar::horses
