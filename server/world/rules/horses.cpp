#include "server/world/rules/horses.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "server/db/handle.hpp"

namespace hollimar::horses {

namespace {

// Neglect alone never takes wellbeing below this.
constexpr std::int64_t NEGLECT_FLOOR = 4;

std::uint8_t one_more(std::uint8_t wellbeing) {
  return static_cast<std::uint8_t>(std::min<int>(wellbeing + 1, MAX_WELLBEING));
}

std::int64_t stable_care_of(const World& world, SessionId sid) {
  const world::Player* p = world.player(sid);
  return p ? p->character.stable_care_until : 0;
}

}  // namespace

const log::Target& horses_log() {
  static const log::Target target("hollimar_server::horses");
  return target;
}

db::HorseRow care_roll_over(db::HorseRow row, std::int64_t day, std::int64_t stable_care_until) {
  if (row.care_day >= day) return row;
  const std::int64_t paid = row.at_island ? 0 : stable_care_until;
  if (row.care_day > 0) {
    const std::int64_t bonus = row.care_flags == ALL_CARE_DONE || paid >= row.care_day ? 1 : 0;
    // Paid days after the care day up to yesterday; both ends lie above the care day, so no
    // difference below can overflow whatever the stored days are.
    const std::int64_t covered = paid > row.care_day ? std::min(day - 1, paid) - row.care_day : 0;
    const std::int64_t missed = (day - row.care_day) - covered;  // at least 1
    const std::int64_t wellbeing = row.wellbeing;
    const std::int64_t floor = std::min(wellbeing, NEGLECT_FLOOR);
    const std::int64_t value = wellbeing + bonus - missed;
    row.wellbeing =
        static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, floor, MAX_WELLBEING));
  }
  row.care_flags = 0;
  row.care_day = day;
  if (paid >= day) {
    row.care_flags = ALL_CARE_DONE;
    row.wellbeing = one_more(row.wellbeing);
    row.care = {};
  }
  return row;
}

std::optional<db::HorseRow> roll_over_care(World& world, SessionId sid, db::HorseRow row,
                                           std::int64_t day) {
  if (row.care_day >= day) return std::nullopt;
  row = care_roll_over(std::move(row), day, stable_care_of(world, sid));
  save_horse_care(world, sid, row);
  return row;
}

void save_horse_care(World& world, SessionId sid, const db::HorseRow& row) {
  const auto saved = db::attempt([&] { db::save_horse_care(world.db, row); });
  if (!saved) {
    horses_log().warn(fmt::format("saving horse care failed: {}", saved.error()),
                      {{"sid", sid}, {"horse", row.id}});
  }
  world::active_horse(world, sid, row);
}

}  // namespace hollimar::horses
