// The rider's stable: buying a horse of a catalog type, selling one, the lists of the horses
// at home and on Horse Island, riding another stalled horse, and sending a horse to Horse
// Island with a ticket and fetching it back. The store keeps the stalls and the payments;
// these rules choose the prices from the catalog, keep the world's rider in step with what
// the store kept and answer the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "proto/client_messages.hpp"
#include "proto/records.hpp"
#include "server/db/characters.hpp"
#include "server/world/world.hpp"

namespace hollimar::stable {

using world::SessionId;
using world::World;

// Shillings a sold horse brings.
inline constexpr std::int32_t HORSE_SALE_SHILLINGS = 2500;
// The ticket items that take a horse to Horse Island.
inline constexpr std::uint32_t ISLAND_TICKET_A = 3186;
inline constexpr std::uint32_t ISLAND_TICKET_B = 3187;
// Longest name of a bought horse, in characters: the character creator's limit for the first
// horse's name.
inline constexpr std::size_t HORSE_NAME_LIMIT = 64;

// Handlers of decoded bodies; a session without a spawned rider is ignored.

// Message 160: answered with 161, the new horse or the refusal.
void handle_buy_horse(World& world, SessionId sid, const messages::HorsePurchase& purchase);
// Message 162: only logged; the world takes the shilling balance the store kept.
void handle_sell_horse(World& world, SessionId sid, std::uint32_t horse_id);
// Messages 163 and 174: answered with 164 (the horses at home) or 174 (the horses on Horse
// Island), their care rolled over to today first.
void handle_stable_report(World& world, SessionId sid, std::uint8_t id);
// Message 165: the horse becomes the active one; the other riders get 165 with it.
void handle_switch_horse(World& world, SessionId sid, const messages::HorseSwitch& change);
// Messages 166 and 167: one debug record.
void handle_stable_notice(World& world, SessionId sid, std::uint8_t id);
// Message 175: answered with 175 when the horse went; refusals are only logged.
void handle_island_transport(World& world, SessionId sid, const messages::IslandTransport& move);
// Message 176: answered with 176 when the horse came home; refusals are only logged.
void handle_island_fetch(World& world, SessionId sid, std::uint32_t horse_id);

// The name of a bought horse: the parts joined, control characters dropped, cut to
// HORSE_NAME_LIMIT characters and trimmed; empty when nothing is left.
std::string bought_horse_name(std::string_view first, std::string_view second);

// Logs a refused purchase and queues reply 161 with u32 1.
void buy_horse_refused(std::string_view rider, SessionId sid, std::uint32_t type_id, World& world,
                       std::string_view reason);
// The rider's horses at home (but the main horse) or on Horse Island, in the store's order,
// each rolled over to today (and stored when the day moved on), as own-shape records; empty
// when the horses cannot be read.
std::vector<messages::HorseRecord> stable_report(World& world, SessionId sid,
                                                 std::uint32_t rider_id, bool island);
// Makes `row` the rider's active horse at `pose` and shows it to the other riders.
void swap_active_horse(World& world, SessionId sid, const db::HorseRow& row,
                       const messages::Pose& pose);

// The pose of the horse records the stable sends: the origin, no rotation.
messages::Pose stable_record_pose();
// A horse's record in the own shape at the stable's pose, with today's care flags.
messages::HorseRecord own_horse_record(const World& world, const db::HorseRow& horse);

const log::Target& stable_log();

}  // namespace hollimar::stable
