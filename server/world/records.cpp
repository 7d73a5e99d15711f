/*
 * Fills the rider and horse records that go to clients, from stored rows, the configuration, the
 * live movement state and the clock. build_character_record picks the poses and calls
 * build_horse_record for the active horse, and `own` decides in both which fields are filled.
 * apply_progress is a second step for an own record, and it uses the presence of the own part to
 * tell the shapes apart. Nothing here changes the player or the database.
 */
#include "server/world/records.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace hollimar::world {

namespace {

// NaN, infinite and negative care values go out as 0, so the client gets a finite number that is
// not negative.
float sendable_care(float v) { return std::isfinite(v) && v >= 0.0f ? v : 0.0f; }

messages::PlayerLookTexts look_texts(const db::PlayerLook& look) {
  messages::PlayerLookTexts out;
  // The order of the field table decides which slot a text lands in, so reordering that table
  // changes the record.
  for (std::size_t i = 0; i < db::player_look_fields.size(); ++i) {
    out[i] = look.*(db::player_look_fields[i].member);
  }
  return out;
}

messages::HorseLookTexts look_texts(const db::HorseLook& look) {
  messages::HorseLookTexts out;
  for (std::size_t i = 0; i < db::horse_look_fields.size(); ++i) {
    out[i] = look.*(db::horse_look_fields[i].member);
  }
  return out;
}

std::uint32_t ms_since(Instant start, Instant now) {
  // A start that lies ahead of `now` gives 0; the negative difference would otherwise become a
  // huge unsigned number.
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  // Keeps the low 32 bits, so the count starts again from 0 after about 49.7 days.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

}  // namespace

messages::HorseRecord build_horse_record(const db::HorseRow& horse,
                                         const server::GameConfig& config, bool own,
                                         const messages::Pose& pose, std::int64_t today) {
  const LevelInfo lv = level_for_xp(config, horse.xp, LevelOf::horse);
  messages::HorseRecord r;
  if (own) {
    r.shape = horse.original ? 1 : 0;
    // The stall number is sent only for a horse that is neither the main one nor on the island;
    // the others carry 0.
    r.stall = (horse.at_island || horse.is_main) ? 0 : horse.stall;
    r.level_floor = lv.floor;
    r.next_level = lv.next;
    for (std::size_t i = 0; i < r.care.size(); ++i) r.care[i] = sendable_care(horse.care[i]);
  } else {
    r.shape = messages::HORSE_OTHER_SHAPE;
    r.owner_character_id = horse.character_id;
  }
  r.id = horse.id;
  r.name = horse.name;
  r.xp = horse.xp;
  r.level = lv.level;
  r.pose = pose;
  r.look = look_texts(horse.look);
  r.wellbeing = std::min(horse.wellbeing, messages::MAX_WIRE_WELLBEING);
  // With a care day of 19 and `today` 20 the flags go out as 0, although the row still holds
  // yesterday's.
  r.care_flags_today = horse.care_day == today ? horse.care_flags : 0;
  // A row with type 0 takes the configured type.
  r.type_id = horse.type_id != 0 ? horse.type_id : config.horse_type_id;
  return r;
}

messages::PlayerRecord build_character_record(const Player& player,
                                              const server::GameConfig& config, bool own,
                                              Instant started, const clock::Clock& clock) {
  const db::CharacterRow& c = player.character;
  const LevelInfo lv = level_for_xp(config, c.xp, LevelOf::rider);

  messages::Pose rider_pose;
  messages::Pose horse_pose;
  if (player.movement) {
    // While motion_pose is set it places the rider only; the horse stays at the movement's own
    // pose.
    rider_pose =
        player.movement->motion_pose ? *player.movement->motion_pose : player.movement->pose;
    horse_pose = player.movement->pose;
  } else {
    // Without movement state the stored poses are used, or the defaults when none was stored.
    rider_pose = from_stored_pose(c.pose ? *c.pose : default_rider_pose());
    horse_pose = from_stored_pose(player.horse.pose ? *player.horse.pose : default_horse_pose());
  }

  messages::PlayerRecord r;
  r.entity_id = player.entity_id;
  r.subscription = config.subscription_level;
  r.character_id = c.id;
  r.first_name = c.first_name;
  r.last_name = c.last_name;
  r.xp = c.xp;
  // Level 0 goes only to the rider herself, and only while the intro is on and her stored level is
  // 0; otherwise the level follows from her xp.
  r.level = (own && config.new_character_intro && c.level == 0) ? 0 : lv.level;
  r.stars = c.stars;
  r.level_floor = lv.floor;
  r.next_level = lv.next;
  r.look = look_texts(c.look);
  r.pose = rider_pose;

  // One reading serves both the day number and the local time below, so the two agree even around
  // midnight.
  const std::int64_t unix_now = clock.unix_seconds();
  const std::int64_t today = clock.local_day(unix_now);
  r.horse = build_horse_record(player.horse, config, own, horse_pose, today);

  if (own) {
    const clock::LocalDateTime local = clock.local_time(unix_now);
    messages::PlayerOwnPart o;
    o.account_id = player.account_id;
    o.money = c.money;
    o.star_money = c.star_money;
    o.server_ms = ms_since(started, clock.now());
    o.hour = static_cast<std::uint32_t>(local.hour);
    o.minute = static_cast<std::uint32_t>(local.minute);
    o.second = static_cast<std::uint32_t>(local.second);
    // Half past two in the afternoon gives 14.5; seconds are left out.
    o.hour_fraction = static_cast<float>(local.hour) + static_cast<float>(local.minute) / 60.0f;
    o.weekday = static_cast<std::uint32_t>(local.weekday);
    o.day_of_month = static_cast<std::uint32_t>(local.day);
    o.release_version = config.release_version;
    o.original_horse_name = player.original_horse_name;
    r.own = std::move(o);
  }
  return r;
}

void apply_progress(messages::PlayerRecord& record, const db::StoredProgress& progress) {
  if (!record.own) return;
  messages::PlayerOwnPart& o = *record.own;
  // Each list is emptied before it is filled, so a second call replaces the progress and does not
  // double it.
  o.items.clear();
  for (const auto& i : progress.items) {
    o.items.push_back({i.item_id, i.container, i.slot, i.count});
  }
  o.achievements.clear();
  for (const auto& a : progress.achievements) {
    o.achievements.push_back({a.achievement_id, a.progress});
  }
  o.locations.clear();
  for (const auto& l : progress.locations) {
    o.locations.push_back({l.location_id, l.visits, l.star_mask});
  }
  o.race_bests.clear();
  for (const auto& b : progress.race_bests) {
    o.race_bests.push_back({b.competition_id, static_cast<float>(b.seconds)});
  }
  o.quests.clear();
  for (const auto& q : progress.quests) {
    o.quests.push_back({q.quest_id, q.state, q.data, q.time_lock});
  }
  o.factions.clear();
  for (const auto& f : progress.factions) {
    o.factions.push_back({f.faction_id, f.reputation, f.tier});
  }
  o.home_location = progress.home_location;
}

}  // namespace hollimar::world
