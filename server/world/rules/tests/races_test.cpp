/*
 * Sends race results and highscore requests as raw message bodies to a test world and checks the
 * decoded replies, the stored rows and the log lines. Results go through a helper that sends one
 * message and takes its reply at once, so replies of successive races do not mix. The ranking
 * cases instead write times straight into the store and only then ask for the list. Database,
 * manual clock and log belong to the fixture, and cases that count log lines clear the log first.
 * The closing test leaves the world aside and checks local midnights against the host's time zone
 * rules.
 */
#include "server/world/rules/races.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "platform/clock.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

// NaN compares false with any number, so a check written as "too small or too large" would let it
// pass; the refusal cases include it for that reason.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Builds the 12-byte body of a finished race: competition, time as a 32-bit float, then the
// finished flag, which is 1 unless a case wants an abandoned race.
std::vector<std::uint8_t> race_body(std::uint32_t competition, float seconds,
                                    std::uint32_t finished = 1) {
  std::vector<std::uint8_t> b;
  stream::write_u32(b, competition);
  stream::write_f32(b, seconds);
  stream::write_u32(b, finished);
  return b;
}

// Builds four words, 16 bytes in all. The filter is signed, so that -1 can be sent and found again
// as -1 in the log.
std::vector<std::uint8_t> highscore_body(std::uint32_t competition, std::uint32_t scope = 0,
                                         std::int32_t filter = 0) {
  std::vector<std::uint8_t> b;
  stream::write_u32(b, competition);
  stream::write_u32(b, scope);
  stream::write_i32(b, filter);
  stream::write_u32(b, 0);
  return b;
}

// Reply 81 as the client reads it.
struct RaceReply {
  std::uint32_t stored = 0;
  std::uint32_t flags = 0;
  std::uint32_t competition = 0;
  // Kept as raw bits, because the reply must return the very float that was sent; comparing
  // numbers would treat 0.0 and -0.0 as equal.
  std::uint32_t time_bits = 0;
};

RaceReply race_reply(const std::vector<Sent>& sent, SessionId to) {
  // The ASSERT macros need a function returning void, so the count is checked with EXPECT and a
  // separate return keeps sent[0] from being read when there is no message.
  EXPECT_EQ(sent.size(), 1u);
  if (sent.size() != 1) return {};
  EXPECT_EQ(sent[0].id, server_id::RACE_RESULT);
  EXPECT_EQ(sent[0].to, to);
  EXPECT_EQ(sent[0].delivery, 0);
  Body b(sent[0].payload);
  RaceReply r;
  r.stored = b.u32();
  // The reply has two lengths: a refusal ends after its first word and an accepted result carries
  // three more. The check for zero remaining bytes then catches a refusal that sends too much.
  if (r.stored == 1) {
    r.flags = b.u32();
    r.competition = b.u32();
    r.time_bits = b.u32();
  }
  EXPECT_EQ(b.remaining(), 0u);
  return r;
}

// Unix seconds of a local time of a clock `offset` seconds ahead of UTC.
std::int64_t local_time(int year, int month, int day, int hour, int minute, std::int64_t offset) {
  // Counts days from 1970 and takes the offset off to get back to UTC. For 2024-01-10 12:00 at
  // offset 3600 that is 19732 * 86400 + 43200 - 3600 = 1704884400.
  return (clock::day_number(year, month, day) - clock::day_number(1970, 1, 1)) * 86400 +
         hour * 3600 + minute * 60 - offset;
}

// Local time one hour ahead of UTC, so that local and UTC days differ.
constexpr std::int64_t LOCAL_OFFSET = 3600;

// A world with two riders already inside: Anna is session 1 and Ben is session 2, which is how the
// step tables below name them.
class RaceResultTest : public WorldTest {
 protected:
  RaceResultTest() {
    // Wednesday 2024-01-10, 12:00 local.
    clock = std::make_shared<clock::ManualClock>(local_time(2024, 1, 10, 12, 0, LOCAL_OFFSET),
                                                 LOCAL_OFFSET);
    make_world({});
    anna = make_rider("anna", "Anna", "Berg");
    ben = make_rider("ben", "Ben", "Moor");
    enter(1, anna);
    enter(2, ben);
    // Entering the world may log lines too; clearing them here lets tests look at race records
    // alone.
    logs.clear();
  }

  // Sends one result and decodes its answer, which must go to the sender. Taking the reply right
  // away leaves nothing behind for the next race.
  RaceReply race(SessionId sid, std::uint32_t competition, float seconds,
                 std::uint32_t finished = 1) {
    send(sid, client_id::RACE_FINISHED, race_body(competition, seconds, finished));
    return race_reply(take(), sid);
  }
  std::int64_t stored_rows() {
    return db->locked([](sqlite::Connection& c) {
      return c.single_value<std::int64_t>("SELECT COUNT(*) FROM race_results");
    });
  }

  Rider anna, ben;
};

struct Refusal {
  std::uint32_t competition;
  float seconds;
  std::uint32_t finished;
  std::string record;  // level and text of the one record
};

TEST_F(RaceResultTest, RefusedResultsAreAnsweredWithZeroAndNothingReachesTheStore) {
  // The limits are tried at their edges: 3600 seconds is already too long, since the upper bound
  // is exclusive, and 65536 is the first id that no longer fits 16 bits. A cut-down id would
  // become 0 and store a time under the wrong competition.
  const Refusal cases[] = {
      {5, 0.0f, 1, "WARN hollimar_server::races: implausible race time; not stored"},
      {5, -1.0f, 1, "WARN hollimar_server::races: implausible race time; not stored"},
      {5, NaN, 1, "WARN hollimar_server::races: implausible race time; not stored"},
      {5, INF, 1, "WARN hollimar_server::races: implausible race time; not stored"},
      {5, -INF, 1, "WARN hollimar_server::races: implausible race time; not stored"},
      {5, 3600.0f, 1, "WARN hollimar_server::races: implausible race time; not stored"},
      {65536, 10.0f, 1, "WARN hollimar_server::races: race id out of range; not stored"},
      {0xFFFFFFFF, 10.0f, 1, "WARN hollimar_server::races: race id out of range; not stored"},
      // An unfinished race is refused before its id and time are looked at.
      {70000, NaN, 0, "DEBUG hollimar_server::races: race not finished"},
  };
  for (const Refusal& c : cases) {
    logs.clear();
    const RaceReply r = race(1, c.competition, c.seconds, c.finished);
    EXPECT_EQ(r.stored, 0u) << c.seconds;
    // Searching by the common prefix finds records of any server module, so the size check also
    // fails when a refusal logs a second line elsewhere.
    const auto lines = logs.find({"hollimar_server::"});
    ASSERT_EQ(lines.size(), 1u) << c.seconds;
    EXPECT_NE(lines[0].find(c.record), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" sid=1 competition=" + std::to_string(c.competition)),
              std::string::npos)
        << lines[0];
  }
  EXPECT_EQ(stored_rows(), 0);
}

struct Accepted {
  std::uint32_t competition;
  float seconds;
};

TEST_F(RaceResultTest, PlausibleTimesAreStoredAndEchoedBitForBit) {
  // These values lie just inside the limits: a time slightly under 3600, the smallest float above
  // zero, and the largest 16-bit id.
  const Accepted cases[] = {
      {1, 3599.99f},
      {2, std::numeric_limits<float>::denorm_min()},
      {65535, 42.25f},
  };
  for (const Accepted& c : cases) {
    logs.clear();
    const RaceReply r = race(1, c.competition, c.seconds);
    EXPECT_EQ(r.stored, 1u);
    EXPECT_EQ(r.flags, 30u);  // the first result of a competition beats every period
    EXPECT_EQ(r.competition, c.competition);
    EXPECT_EQ(r.time_bits, std::bit_cast<std::uint32_t>(c.seconds));
    EXPECT_TRUE(logs.has({"INFO hollimar_server::races: race finished by Anna Berg", "sid=1",
                          "competition=" + std::to_string(c.competition), "flags=30"}));
    // The column holds a double. Each float has an exact double, so casting back must give the
    // original value without any tolerance.
    const auto stored = db->locked([&](sqlite::Connection& conn) {
      return conn.single_value<double>(
          "SELECT seconds FROM race_results WHERE competition_id = ?1 AND character_id = ?2",
          c.competition, anna.character_id);
    });
    EXPECT_EQ(static_cast<float>(stored), c.seconds);
  }
  EXPECT_EQ(stored_rows(), 3);
}

// The clock stands still, so day, week and month share the same bests throughout. Bit 16 marks the
// rider's own best, and 2, 4 and 8 those of the day, the week and the month. Only a faster time
// sets a bit; an equal one does not.
TEST_F(RaceResultTest, FlagsNameOnlyTheBestsBeatenStrictly) {
  struct Step {
    SessionId sid;
    float seconds;
    std::uint32_t flags;
  };
  const Step steps[] = {
      {1, 50.0f, 30},                  // the first result ever: 16 + 2 + 4 + 8
      {1, 50.0f, 0},                   // equal to every best: nothing beaten
      {2, 50.0f, 16},                  // Ben's first time, equal to the period bests
      {2, 49.0f, 30}, {1, 49.5f, 16},  // Anna's own best only
  };
  for (const Step& s : steps) {
    const RaceReply r = race(s.sid, 9, s.seconds);
    EXPECT_EQ(r.stored, 1u);
    EXPECT_EQ(r.flags, s.flags) << s.sid << " " << s.seconds;
  }
  // Results that beat nothing are stored as well: the row count is five although the second step
  // had no flags.
  EXPECT_EQ(stored_rows(), 5);
}

TEST_F(RaceResultTest, PeriodsStartAtLocalMidnightsOfTheDayTheMondayAndTheFirst) {
  // A third rider is needed so that the Monday step is again somebody's first time and sets bit
  // 16.
  const Rider cleo = make_rider("cleo", "Cleo", "Hill");
  enter(3, cleo);
  struct Step {
    SessionId sid;
    std::int64_t at;
    float seconds;
    std::uint32_t flags;
  };
  const Step steps[] = {
      {1, local_time(2024, 1, 2, 10, 0, LOCAL_OFFSET), 50.0f, 30},  // Tuesday
      // Sunday 23:59 still counts in the week that began on Monday the 1st.
      {2, local_time(2024, 1, 7, 23, 59, LOCAL_OFFSET), 55.0f, 16 + 2},
      // Monday 00:00 starts a new week; the month still holds the 50.
      {3, local_time(2024, 1, 8, 0, 0, LOCAL_OFFSET), 55.0f, 16 + 2 + 4},
      // Thursday the 1st of February: a new month, in a week that began in January.
      {1, local_time(2024, 2, 1, 0, 0, LOCAL_OFFSET), 60.0f, 2 + 4 + 8},
  };
  for (const Step& s : steps) {
    // Must come before the race, since the server takes the finishing time from its clock and the
    // message carries none. The first step moves the clock back from January 10 to January 2.
    clock->set_unix_seconds(s.at);
    const RaceReply r = race(s.sid, 4, s.seconds);
    EXPECT_EQ(r.flags, s.flags) << s.at;
  }
  const auto times = db->locked([](sqlite::Connection& c) {
    std::vector<std::int64_t> out;
    // Row ids grow with each insert here, so this order is the order of the steps and the times
    // can be compared one to one.
    auto q = c.query("SELECT finished_at FROM race_results ORDER BY rowid");
    while (q.step()) out.push_back(q.get<std::int64_t>(0));
    return out;
  });
  std::vector<std::int64_t> want;
  for (const Step& s : steps) want.push_back(s.at);
  EXPECT_EQ(times, want);
}

// Dropping the table makes both the save and the ranking query fail. The two differ in their
// answer: a result gets the short refusal, a list request still gets a well-formed list with no
// rows.
TEST_F(RaceResultTest, StoreErrorsAnswerZeroAndAFailedRankingAnEmptyList) {
  db->locked([](sqlite::Connection& c) { c.execute("DROP TABLE race_results"); });
  EXPECT_EQ(race(1, 4, 50.0f).stored, 0u);
  EXPECT_TRUE(logs.has({"WARN hollimar_server::races: saving race result failed:", "sid=1"}));
  EXPECT_FALSE(logs.has({"race finished"}));

  send(1, client_id::HIGHSCORE_LIST, highscore_body(4));
  const auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  Body b(sent[0].payload);
  EXPECT_EQ(b.u32(), 4u);
  EXPECT_EQ(b.u32(), 1u);
  EXPECT_EQ(b.u32(), 0u);
  EXPECT_TRUE(logs.has({"WARN hollimar_server::races: loading highscores failed:", "sid=1"}));
}

// ---- highscore lists ----

constexpr std::uint32_t COMPETITION = 7;

struct Row {
  std::string name;
  float best;
  // Exact comparison of floats works here because the times are whole numbers between 101 and 125,
  // which a float holds without rounding.
  bool operator==(const Row&) const = default;
};

struct Highscores {
  std::uint32_t competition = 0;
  // In the cases below this is 0 when the asker's row is added beneath the top ten, and 1 when the
  // asker is already among them or has no time.
  std::uint32_t own_row = 0;
  std::vector<Row> rows;
};

// Reads the competition, the own-row word and a row count, then for each row a name followed by
// the time's bits. Zero remaining bytes at the end shows that the count matches the rows sent.
Highscores highscores(const std::vector<Sent>& sent, SessionId to) {
  EXPECT_EQ(sent.size(), 1u);
  if (sent.size() != 1) return {};
  EXPECT_EQ(sent[0].id, server_id::HIGHSCORES);
  EXPECT_EQ(sent[0].to, to);
  Body b(sent[0].payload);
  Highscores h;
  h.competition = b.u32();
  h.own_row = b.u32();
  const std::uint32_t n = b.u32();
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string name = b.text();
    h.rows.push_back({std::move(name), std::bit_cast<float>(b.u32())});
  }
  EXPECT_EQ(b.remaining(), 0u);
  return h;
}

struct ListCase {
  int riders;                // ranked riders, the k-th (from 1) with the time 100 + k
  std::optional<int> asker;  // the asker's place; none: the asker has no time
  std::vector<int> shown;    // places shown, in order
  std::uint32_t own_row;
};

class HighscoreList : public WorldTest, public ::testing::WithParamInterface<ListCase> {};

// Fills the store first, enters the asker afterwards and compares the entire list, so order, names
// and times must all fit.
TEST_P(HighscoreList, ShowsTheTopTenAndTheAskersPlaceBelowThem) {
  const ListCase& c = GetParam();
  std::optional<Rider> asker;
  for (int place = 1; place <= c.riders; ++place) {
    const Rider r = make_rider("rider" + std::to_string(place), "First" + std::to_string(place),
                               "Last" + std::to_string(place));
    // Slower times first and a second, slower time each: the ranking takes each rider's best.
    db::record_race_result(*db, r.character_id, COMPETITION, 200.0f + static_cast<float>(place), 0,
                           0, 0, 0);
    // Gives each rider a second row that is exactly 100 seconds faster. A ranking that failed to
    // group by rider, or took the first time, would show repeated names or times above 200.
    db::record_race_result(*db, r.character_id, COMPETITION, 100.0f + static_cast<float>(place), 0,
                           0, 0, 0);
    // An empty optional is unequal to any place, so without a wanted place nobody is picked here
    // and the next step creates a rider who has no time.
    if (c.asker == place) asker = r;
  }
  if (!asker) asker = make_rider("asker", "Ask", "Er");
  enter(1, *asker);

  // Scope and filter are checked only through the log line at the end.
  send(1, client_id::HIGHSCORE_LIST, highscore_body(COMPETITION, 3, -1));
  const Highscores h = highscores(take(), 1);
  EXPECT_EQ(h.competition, COMPETITION);
  EXPECT_EQ(h.own_row, c.own_row);
  std::vector<Row> want;
  for (int place : c.shown) {
    want.push_back({"First" + std::to_string(place) + " Last" + std::to_string(place),
                    100.0f + static_cast<float>(place)});
  }
  EXPECT_EQ(h.rows, want);
  EXPECT_TRUE(logs.has({"DEBUG hollimar_server::races: highscore list requested", "sid=1",
                        "competition=7", "scope=3", "filter=-1"}));
}

std::vector<int> places(int from, int to) {
  std::vector<int> out;
  for (int p = from; p <= to; ++p) out.push_back(p);
  return out;
}

std::vector<int> top_ten_and(int place) {
  std::vector<int> out = places(1, 10);
  out.push_back(place);
  return out;
}

// Ten and eleven riders mark the border: place 10 still belongs to the top, while place 11 is
// added as an extra row. An empty ranking must also produce a proper reply.
INSTANTIATE_TEST_SUITE_P(
    Rankings, HighscoreList,
    ::testing::Values(ListCase{10, 4, places(1, 10), 1},             // exactly ten riders
                      ListCase{25, 17, top_ten_and(17), 0},          // the asker further down
                      ListCase{25, 3, places(1, 10), 1},             // the asker in the top ten
                      ListCase{11, 11, top_ten_and(11), 0},          // just below the top ten
                      ListCase{25, std::nullopt, places(1, 10), 1},  // the asker without a time
                      ListCase{0, std::nullopt, {}, 1}));

TEST_F(RaceResultTest, OutOfRangeCompetitionsGetAnEmptyListAndShortBodiesNoAnswer) {
  // The u16 the store would see of 70000 holds a time: it must not be listed.
  db::record_race_result(*db, ben.character_id, 70000 - 65536, 50.0f, 0, 0, 0, 0);
  // Cut to 16 bits, 70000 becomes 4464, the competition for which Ben has just been given a time.
  // An empty list proves that the id is checked before it is narrowed.
  send(1, client_id::HIGHSCORE_LIST, highscore_body(70000));
  const auto sent = take();
  ASSERT_EQ(sent.size(), 1u);
  // Twelve bytes are the three leading words alone: the id as it was asked for, the own-row word
  // and a count of zero.
  EXPECT_EQ(sent[0].payload.size(), 12u);
  const Highscores h = highscores(sent, 1);
  EXPECT_EQ(h.competition, 70000u);
  EXPECT_EQ(h.own_row, 1u);
  EXPECT_TRUE(h.rows.empty());

  logs.clear();
  auto body = highscore_body(7);
  body.pop_back();
  send(1, client_id::HIGHSCORE_LIST, body);
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(
      logs.has({"DEBUG hollimar_server::world: malformed race message: payload ended "
                "early at byte 12 (needed 1 more)",
                "sid=1", "opcode=\"0x53\""}));
}

// ---- local midnights on the host's clock ----

TEST(RaceMidnights, MissingMidnightsTakeNowAndDoubledOnesTheEarlier) {
#ifdef _WIN32
  GTEST_SKIP() << "the C runtime on Windows (msvcrt) understands only POSIX-style TZ values, "
                  "not IANA zone names";
#endif
  // Sets the process's time zone, so it has to stand before the host clock is asked for any local
  // date.
  const testsupport::ZoneGuard zone("America/Havana");
  const clock::Clock& host = clock::system_clock();
  // Clocks went forward at midnight on 2024-03-10: that midnight never happened.
  EXPECT_EQ(races::local_midnight(host, clock::day_number(2024, 3, 10), 777), 777);
  // And back at 01:00 on 2024-11-03: midnight came at 04:00 and at 05:00 UTC.
  EXPECT_EQ(races::local_midnight(host, clock::day_number(2024, 11, 3), 0), 1730606400);
  // The following midnight lies 90000 seconds later, because the day on which clocks went back
  // lasted 25 hours.
  EXPECT_EQ(races::local_midnight(host, clock::day_number(2024, 11, 4), 0), 1730696400);

  // Noon on 2024-03-10 (16:00 UTC): its day starts now, its week and month at standard time.
  const std::int64_t noon = 1710086400;
  // The week starts on Monday, March 4 and the month on March 1, both at 05:00 UTC. The offset
  // valid at noon, four hours, would wrongly put them at 04:00, so each midnight needs the offset
  // of its own date.
  EXPECT_EQ(races::period_starts(host, noon), (races::PeriodStarts{noon, 1709528400, 1709269200}));
}

}  // namespace
}  // namespace hollimar::world::testing
