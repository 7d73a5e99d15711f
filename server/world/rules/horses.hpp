// Horse care: the daily care roll-over of a horse's wellbeing, the four care tasks of a day
// and the care values the client reports, the vet who restores the active horse and the
// trainer who raises it by a level, both paid in star coins, and the day change that rolls
// every in-world rider's home horses over to the new day; and stable care help, star coins
// paid for days ahead in which the rider's horses count as fully cared for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "proto/client_messages.hpp"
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

// ---- Handlers; the dispatcher lets only spawned riders through ----

// Message 54: the vet restores the active horse for star coins, answered with 55.
void handle_vet(World& world, SessionId sid);
// Message 56: the trainer raises the active horse one level for star coins, answered with 57.
void handle_training(World& world, SessionId sid);
// Message 58: answered with 59; a task for a slot above 3 or a horse that is not the rider's
// changes nothing and is not answered.
void handle_care_task(World& world, SessionId sid, const messages::CareTask& task);
// Message 60: the rider's horse keeps the first four values; no reply.
void handle_care_values(World& world, SessionId sid, const messages::CareReport& report);

// The day change: every in-world rider's horses at home rolled over to `day`, each announced
// to its rider with message 59.
void roll_over_day(World& world, std::int64_t day);

// ---- Stable care help ----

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

const log::Target& horses_log();

}  // namespace hollimar::horses
