// The world side of the rider and horse records: what the world puts into each field of a
// player record (message 23) and a horse record, from its rows, its settings and the clock.
#pragma once

#include <cstdint>

#include "base/clock.hpp"
#include "proto/records.hpp"
#include "server/db/characters.hpp"
#include "server/db/progress.hpp"
#include "server/gamedata/game_config.hpp"
#include "server/world/world.hpp"

namespace hollimar::world {

// A horse record in the own shape (`own`) or the other shape, at the pose the caller chose.
// `today` is the local day number of the current date: the care flags are sent only when
// the horse's care day is today.
messages::HorseRecord build_horse_record(const db::HorseRow& horse,
                                         const server::GameConfig& config, bool own,
                                         const messages::Pose& pose, std::int64_t today);

// The rider's player record with its active horse, in the own or the other shape. The
// progress lists of the own shape are left empty and the home location 0; the spawn fills
// them. Local time, date and today's day number come from `clock`.
messages::PlayerRecord build_character_record(const Player& player,
                                              const server::GameConfig& config, bool own,
                                              Instant started, const clock::Clock& clock);

// Copies the stored progress (items, achievements, quests, factions, home location,
// locations, best race times) into the own part of a record; nothing for the other shape.
void apply_progress(messages::PlayerRecord& record, const db::StoredProgress& progress);

}  // namespace hollimar::world
