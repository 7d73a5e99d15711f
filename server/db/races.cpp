/*
 * Stores a finished race and reads back the best times it competes with, and ranks a competition
 * by each rider's fastest result. Both database functions work on the connection that Db::locked
 * passes to their lambda. Recording reads four minimums and then inserts, all in one transaction,
 * so the order of those steps decides what the caller gets. The ranking turns its rows into
 * structures through a helper that relies on column order.
 */
#include "server/db/races.hpp"

namespace hollimar::db {

RaceBests record_race_result(const Db& db, std::uint32_t character_id, std::uint16_t competition_id,
                             float seconds, std::int64_t finished_at, std::int64_t day_start,
                             std::int64_t week_start, std::int64_t month_start) {
  return db.locked([&](sqlite::Connection& connection) {
    // An exception from any step below leaves the lambda without a commit, and the guard then
    // rolls the insert back.
    sqlite::Transaction transaction(connection);
    RaceBests bests;
    // MIN over no rows is NULL: no best.
    bests.own = connection.single_value<std::optional<float>>(
        "SELECT MIN(seconds) FROM race_results WHERE character_id = ?1 AND competition_id = ?2",
        character_id, competition_id);
    // The start is inclusive and there is no upper bound, so a result finished exactly at the
    // start counts.
    const auto since = [&](std::int64_t start) {
      return connection.single_value<std::optional<float>>(
          // "+seconds" keeps the planner off the (competition, seconds) index, which would
          // walk the competition's results by time until one falls in the period.
          "SELECT MIN(+seconds) FROM race_results WHERE competition_id = ?1 AND finished_at >= ?2",
          competition_id, start);
    };
    bests.day = since(day_start);
    bests.week = since(week_start);
    bests.month = since(month_start);
    // The insert comes after the four reads: with 62.5 stored and 60.0 finished now, the own best
    // returned is 62.5, where an earlier insert would make it 60.0.
    connection.execute(
        "INSERT INTO race_results (character_id, competition_id, seconds, finished_at) VALUES "
        "(?1, ?2, ?3, ?4)",
        character_id, competition_id, static_cast<double>(seconds), finished_at);
    transaction.commit();
    return bests;
  });
}

RankingRow ranking_from_row(const sqlite::Statement& row) {
  RankingRow ranking;
  ranking.character_id = row.get<std::uint32_t>(0);
  ranking.name = row.get<std::string>(1) + " " + row.get<std::string>(2);
  ranking.best = row.get<float>(3);
  return ranking;
}

std::vector<RankingRow> race_ranking(const Db& db, std::uint16_t competition_id) {
  return db.locked([&](sqlite::Connection& connection) {
    auto statement = connection.query(
        "SELECT r.character_id, c.first_name, c.last_name, MIN(r.seconds) AS best\n"
        "FROM race_results r JOIN characters c ON c.id = r.character_id\n"
        "WHERE r.competition_id = ?1\n"
        "GROUP BY r.character_id ORDER BY best, r.character_id",
        competition_id);
    std::vector<RankingRow> rows;
    while (statement.step()) rows.push_back(ranking_from_row(statement));
    return rows;
  });
}

}  // namespace hollimar::db
