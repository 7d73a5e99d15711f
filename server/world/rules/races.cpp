/*
 * Judges finished races and serves the ranking of a competition. A finish report passes checks on
 * its flag, id and time, is stored together with the periods it counts in, and is answered with
 * flags for the bests it beat; a known rider whose report is rejected gets an empty result
 * instead. A highscore request reads the ranking and cuts it to the top rows, adding the rider's
 * own row if it lies further down. Storage failures are logged and answered with an empty result
 * or list, so the client still gets its reply.
 */
#include "server/world/rules/races.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "base/text.hpp"
#include "proto/message_ids.hpp"
#include "proto/server_messages.hpp"

namespace hollimar::races {

namespace {

// With no earlier time any result is a best. The comparison is strict, so equalling a best does
// not beat it.
bool beats(const std::optional<float>& best, float seconds) { return !best || seconds < *best; }

void refuse(world::World& world, world::SessionId sid) { world.send(sid, messages::RaceResult{}); }

}  // namespace

const log::Target& races_log() {
  static const log::Target target("hollimar_server::races");
  return target;
}

// Rejects NaN, the infinities, zero, negative times and TIME_LIMIT itself.
bool plausible_time(float seconds) {
  return std::isfinite(seconds) && seconds > 0.0f && seconds < TIME_LIMIT;
}

// The bests must be those from before this result, as a time never beats itself. Example: with an
// own best of 62 and day, week and month bests of 60, a time of 61 sets only PERSONAL_BEST.
std::uint32_t record_flags(const db::RaceBests& bests, float seconds) {
  std::uint32_t flags = 0;
  if (beats(bests.own, seconds)) flags |= PERSONAL_BEST;
  if (beats(bests.day, seconds)) flags |= BEST_OF_DAY;
  if (beats(bests.week, seconds)) flags |= BEST_OF_WEEK;
  if (beats(bests.month, seconds)) flags |= BEST_OF_MONTH;
  return flags;
}

// A date whose local midnight the clock cannot give falls back to `now`, so that period starts at
// the present moment.
std::int64_t local_midnight(const clock::Clock& clock, std::int64_t day, std::int64_t now) {
  int year = 0, month = 0, day_of_month = 0;
  clock::date_of_day(day, year, month, day_of_month);
  return clock.local_midnight(year, month, day_of_month).value_or(now);
}

// The week starts on weekday 1: on weekday 3 the start lies 3 - 1 = 2 days back. Subtracting from
// a day number, not from the day of the month, lets a week reach back into the previous month or
// year.
PeriodStarts period_starts(const clock::Clock& clock, std::int64_t now) {
  const clock::LocalDateTime local = clock.local_time(now);
  const std::int64_t today = clock::day_number(local.year, local.month, local.day);
  return PeriodStarts{
      local_midnight(clock, today, now),
      local_midnight(clock, today - (local.weekday - 1), now),
      local_midnight(clock, clock::day_number(local.year, local.month, 1), now),
  };
}

// Takes the result by value so that the rows can be moved out. On failure the error is logged and
// an empty ranking stands in.
std::vector<db::RankingRow> highscore_reply(
    std::expected<std::vector<db::RankingRow>, std::string> ranking, world::SessionId sid) {
  if (ranking) return std::move(*ranking);
  races_log().warn(fmt::format("loading highscores failed: {}", ranking.error()), {{"sid", sid}});
  return {};
}

Highscores highscore_rows(std::span<const db::RankingRow> ranking, std::uint32_t character_id) {
  Highscores shown;
  const std::size_t top = std::min(ranking.size(), TOP_ROWS);
  shown.rows.assign(ranking.begin(), ranking.begin() + static_cast<std::ptrdiff_t>(top));
  const auto rest = ranking.subspan(top);
  // Searches only below the top rows, so a rider already among them is not listed twice.
  const auto own = std::find_if(rest.begin(), rest.end(), [&](const db::RankingRow& row) {
    return row.character_id == character_id;
  });
  if (own != rest.end()) {
    shown.rows.push_back(*own);
    // Set only when the own row was appended; otherwise own_row keeps its default.
    shown.own_row = 0;
  }
  return shown;
}

void handle_race_finished(world::World& world, world::SessionId sid,
                          const messages::RaceFinished& race) {
  const auto rider = world::player_name(world, sid);
  if (!rider) return;
  const auto& [character_id, full_name] = *rider;

  if (race.finished == 0) {
    races_log().limited().debug("race not finished",
                                {{"sid", sid}, {"competition", race.competition}});
    return refuse(world, sid);
  }
  // Must come before the cast to 16 bits below, which could turn a large id into that of another
  // race.
  if (race.competition >= COMPETITION_LIMIT) {
    races_log().limited().warn("race id out of range; not stored",
                               {{"sid", sid}, {"competition", race.competition}});
    return refuse(world, sid);
  }
  if (!plausible_time(race.seconds)) {
    races_log().limited().warn(
        "implausible race time; not stored",
        {{"sid", sid}, {"competition", race.competition}, {"seconds", double{race.seconds}}});
    return refuse(world, sid);
  }

  // One reading of the clock for the result's time and the periods it counts in.
  const std::int64_t now = world.clock->unix_seconds();
  // Uses the same `now` as the stored result. With a second reading, a race ending around midnight
  // could be dated on one day and compared with the bests of the next.
  const PeriodStarts starts = period_starts(*world.clock, now);
  const auto competition = static_cast<std::uint16_t>(race.competition);
  const auto bests = db::attempt([&] {
    return db::record_race_result(world.db, character_id, competition, race.seconds, now,
                                  starts.day, starts.week, starts.month);
  });
  if (!bests) {
    races_log().warn(fmt::format("saving race result failed: {}", bests.error()), {{"sid", sid}});
    return refuse(world, sid);
  }

  const std::uint32_t flags = record_flags(*bests, race.seconds);
  races_log().info(fmt::format("race finished by {}", text::escape(full_name)),
                   {{"sid", sid},
                    {"competition", race.competition},
                    {"seconds", double{race.seconds}},
                    {"flags", flags}});
  world.send(sid, messages::RaceResult{{{flags, race.competition, race.seconds}}});
}

void handle_highscore_list(world::World& world, world::SessionId sid,
                           const messages::HighscoreRequest& request) {
  const auto rider = world::player_name(world, sid);
  if (!rider) return;
  races_log().limited().debug("highscore list requested", {{"sid", sid},
                                                           {"competition", request.competition},
                                                           {"scope", request.scope},
                                                           {"filter", request.filter}});

  std::vector<db::RankingRow> ranking;
  // An id out of range skips the database and leaves the ranking empty, but the request is still
  // answered.
  if (request.competition < COMPETITION_LIMIT) {
    const auto competition = static_cast<std::uint16_t>(request.competition);
    ranking =
        highscore_reply(db::attempt([&] { return db::race_ranking(world.db, competition); }), sid);
  }
  const Highscores shown = highscore_rows(ranking, rider->first);
  messages::Highscores reply{request.competition, shown.own_row, {}};
  reply.rows.reserve(shown.rows.size());
  for (const db::RankingRow& row : shown.rows) {
    // Sends the bits of the float unchanged in a 32-bit field; a numeric conversion would lose the
    // fractions of a second.
    reply.rows.push_back({row.name, std::bit_cast<std::uint32_t>(row.best)});
  }
  world.send(sid, reply);
}

}  // namespace hollimar::races
