// The dispatcher against its own table: every row is exercised through the loops below, so a
// new row is tested without new test code.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "base/log_limit.hpp"
#include "server/world/dispatch.hpp"
#include "server/world/rules/rules.hpp"
#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

// Holds each dispatch row to what its own fields promise: its id must find it again, its guard
// decides what a session without a spawned rider gets, and its malformed group spells the record
// that an empty body logs. The fixture tests push messages in with send, drain the answers with
// take and read the captured log. Answers and log lines pile up across a loop, so each loop drains
// or clears what it is about to judge. Expected log text is built from the row, while the expected
// guards and replies are written out by hand here.
std::string_view level_text(log::Level level) {
  switch (level) {
    case log::Level::trace:
      return "TRACE";
    case log::Level::debug:
      return "DEBUG";
    case log::Level::info:
      return "INFO";
    case log::Level::warn:
      return "WARN";
    case log::Level::error:
      return "ERROR";
    case log::Level::off:
      break;
  }
  return "OFF";
}

// The quotes belong to the logged text, and the number is padded to two uppercase digits: 200
// gives opcode="0xC8", 5 gives opcode="0x05".
std::string hex_opcode(std::uint8_t id) { return fmt::format("opcode=\"0x{:02X}\"", id); }

// Told by the handler and not by a list of ids, so a further row with this handler joins the guard
// rule and the ignored-report test by itself.
bool ignored(const DispatchRow& row) { return row.handle == ignore_client_report; }

// The one record a short body gives, as the row's group spells it.
void expect_malformed_record(const testsupport::LogCapture& logs, const DispatchRow& row,
                             SessionId sid) {
  // The prefix stops before the module name, so a second record from another server module also
  // breaks the count below. The caller must have cleared the log before it sent the message.
  const auto lines = logs.find({"hollimar_server::"});
  // A failed ASSERT leaves only this helper, before lines[0] is touched; the caller's loop goes on
  // with the next row.
  ASSERT_EQ(lines.size(), 1u) << int{row.id};
  const std::string& line = lines[0];
  // Byte 0 holds only for an empty body, where the first read already fails. The row must have a
  // malformed group, which the caller checks.
  const std::string head =
      fmt::format("{} hollimar_server::world: malformed {} message: payload ended early at byte 0",
                  level_text(row.malformed->level), row.malformed->what);
  EXPECT_NE(line.find(head), std::string::npos) << line;
  EXPECT_NE(line.find(fmt::format("sid={}", sid)), std::string::npos) << line;
  if (row.malformed->opcode) {
    EXPECT_NE(line.find(hex_opcode(row.id)), std::string::npos) << line;
  } else {
    // Looks for the bare key, so an opcode in any notation fails a group that is meant to leave it
    // out.
    EXPECT_EQ(line.find("opcode="), std::string::npos) << line;
  }
}

TEST(DispatchTable, LookupFindsEveryRowAndNothingElse) {
  std::set<int> ids;
  for (const DispatchRow& row : dispatch_table()) {
    // insert reports false for an id that an earlier row already took. The int{} makes a failure
    // print a number, as a uint8_t would be streamed as a character.
    EXPECT_TRUE(ids.insert(row.id).second) << int{row.id};
    EXPECT_GE(row.id, messages::FIRST_GAME_MESSAGE);
    // Compares addresses: the lookup must return this very row of the table, not an equal one
    // elsewhere.
    EXPECT_EQ(dispatch_row(row.id), &row) << int{row.id};
  }
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int id = 0; id <= 255; ++id) {
    EXPECT_EQ(dispatch_row(static_cast<std::uint8_t>(id)) != nullptr, ids.contains(id)) << id;
  }
  // The loops above would still agree if a row vanished from the table, since the lookup and the
  // set would both lack it. This fixed list is what notices a lost row.
  for (std::uint8_t id : {client_id::LOGIN,
                          client_id::CHAT,
                          client_id::MOVEMENT,
                          client_id::QUEST_STATE,
                          client_id::QUEST_LOCKS_BOUGHT,
                          client_id::ITEM_ACTION,
                          client_id::VET_VISIT,
                          client_id::HORSE_TRAINING,
                          client_id::CARE_TASK,
                          client_id::CARE_VALUES,
                          client_id::ACHIEVEMENT_PROGRESS,
                          client_id::FACTION_REPUTATION,
                          client_id::FACTION_LEVEL_BOUGHT,
                          client_id::LOCATION_VISITED,
                          client_id::LOCATION_STARS,
                          client_id::TRANSPORT,
                          client_id::LOOK_CHANGE,
                          client_id::RACE_FINISHED,
                          client_id::HIGHSCORE_LIST,
                          client_id::HOME_LOCATION,
                          client_id::DIAGNOSTIC,
                          client_id::REPORT_157,
                          client_id::BUY_HORSE,
                          client_id::SELL_HORSE,
                          client_id::HOME_STABLE_REPORT,
                          client_id::STABLE_CARE_HELP,
                          client_id::ISLAND_REPORT,
                          client_id::SWITCH_HORSE,
                          client_id::STABLE_NOTICE_A,
                          client_id::STABLE_NOTICE_B,
                          client_id::ISLAND_TRANSPORT,
                          client_id::ISLAND_FETCH,
                          client_id::STAR_COIN_BALANCE}) {
    EXPECT_TRUE(ids.contains(id)) << int{id};
  }
}

// Only the login, the client's diagnostic and the ignored reports reach the world before its
// rider is in it; movement and stable care help decode first and check the rider themselves.
TEST(DispatchTable, GuardsFollowTheRules) {
  for (const DispatchRow& row : dispatch_table()) {
    // The rider guard is the default, so a new row with a weaker guard fails until it is named
    // below or uses the ignoring handler.
    Guard want = Guard::rider;
    if (row.id == client_id::LOGIN || row.id == client_id::DIAGNOSTIC || ignored(row)) {
      want = Guard::none;
    } else if (row.id == client_id::MOVEMENT || row.id == client_id::STABLE_CARE_HELP) {
      want = Guard::decode_first;
    }
    EXPECT_EQ(row.guard, want) << int{row.id};
  }
}

// What a row still sends for an empty body: the look change is answered whatever its body,
// and the rows that read nothing of their body answer it as any other.
std::vector<std::uint8_t> replies_to_an_empty_body(std::uint8_t id) {
  switch (id) {
    case client_id::LOOK_CHANGE:
      return {server_id::LOOK_CHANGE_REPLY};
    case client_id::VET_VISIT:
      return {server_id::VET_REPLY};
    case client_id::HORSE_TRAINING:
      return {server_id::TRAINING_REPLY};
    case client_id::HOME_STABLE_REPORT:
      return {server_id::STABLE_REPORT};
    case client_id::ISLAND_REPORT:
      return {server_id::ISLAND_REPORT};
    case client_id::STAR_COIN_BALANCE:
      return {server_id::STAR_COIN_BALANCE};
    // A row not named here is expected to stay silent. One that answers an empty body needs a
    // case, as two tests compare against this list.
    default:
      return {};
  }
}

TEST_F(WorldTest, EveryRowWithABodyLogsAShortOneInItsGroupAndSendsOnlyItsReplies) {
  // The rider has to be in the world: rows with the rider guard drop the message without a record
  // otherwise, and there would be no malformed line to find.
  enter(1, make_rider("anna", "Anna", "Berg"));
  std::size_t rows = 0;
  for (const DispatchRow& row : dispatch_table()) {
    if (!row.malformed) continue;
    ++rows;
    logs.clear();
    send(1, row.id, {});
    std::vector<std::uint8_t> sent_ids;
    // The ids are kept in sending order, so the comparison also catches an extra, missing or
    // reordered reply.
    for (const Sent& s : take()) sent_ids.push_back(s.id);
    EXPECT_EQ(sent_ids, replies_to_an_empty_body(row.id)) << int{row.id};
    expect_malformed_record(logs, row, 1);
  }
  // Without this the test would pass on a table where no row has a malformed group.
  EXPECT_GT(rows, 0u);
  EXPECT_TRUE(world->player(1)->in_world);  // no message ends the session
}

TEST_F(WorldTest, RowsWithoutABodyGroupNeverReportAShortBody) {
  for (const DispatchRow& row : dispatch_table()) {
    if (row.malformed) continue;
    for (std::size_t n = 0; n <= 8; ++n) {
      const std::vector<std::uint8_t> payload(n, 0xFF);
      // Calls the handler directly, so no guard runs first, and session 1 has not logged in here.
      // A returned value would be the report of a short body, which these rows must not give at
      // any length from 0 to 8.
      EXPECT_FALSE(row.handle(Message{*world, 1, row.id, payload, clock->now()}).has_value())
          << int{row.id} << " with " << n << " bytes";
    }
  }
}

TEST_F(WorldTest, RowsWithoutABodyGroupAnswerAnEmptyBody) {
  // Puts the rider in the world so that guarded rows reach their handlers and can answer.
  enter(1, make_rider("anna", "Anna", "Berg"));
  for (const DispatchRow& row : dispatch_table()) {
    if (row.malformed) continue;
    send(1, row.id, {});
    std::vector<std::uint8_t> sent_ids;
    for (const Sent& s : take()) sent_ids.push_back(s.id);
    EXPECT_EQ(sent_ids, replies_to_an_empty_body(row.id)) << int{row.id};
  }
}

TEST_F(WorldTest, GuardedRowsIgnoreSessionsWithoutARiderInTheWorld) {
  login(1, make_rider("anna", "Anna", "Berg"));  // logged in, not spawned yet
  // Drops what the login itself sent; the first row would otherwise be blamed for it.
  take();
  for (const DispatchRow& row : dispatch_table()) {
    logs.clear();
    // Each row in windows of its own: the records' limit is not what this test reads.
    log::Limiter::process().close_all();
    for (SessionId sid : {SessionId{1}, SessionId{9}}) send(sid, row.id, {});  // 9: no player
    switch (row.guard) {
      case Guard::rider:
        // The guard turns both sessions away in silence, with neither a record nor a reply.
        EXPECT_TRUE(logs.lines().empty()) << int{row.id};
        EXPECT_TRUE(take().empty()) << int{row.id};
        break;
      case Guard::decode_first:
        // The body is decoded first: a bad one is logged whoever sent it.
        ASSERT_TRUE(row.malformed.has_value()) << int{row.id};
        EXPECT_EQ(logs.find({"malformed", std::string(row.malformed->what)}).size(), 2u)
            << int{row.id};
        EXPECT_TRUE(take().empty()) << int{row.id};
        break;
      case Guard::none:
        // Each session reaches the handler: one record each.
        EXPECT_EQ(logs.find({"hollimar_server::world"}).size(), 2u) << int{row.id};
        // Replies are not judged for these rows, but they must be drained or the next row's check
        // for an empty outbox would see them.
        take();
        break;
    }
  }
  // Had any row spawned the rider, the rows after it would have passed their guard and the checks
  // above would have meant something else.
  EXPECT_FALSE(world->player(1)->in_world);
}

TEST_F(WorldTest, IgnoredReportsAreOnlyLogged) {
  std::size_t rows = 0;
  for (const DispatchRow& row : dispatch_table()) {
    if (!ignored(row)) continue;
    ++rows;
    logs.clear();
    // Session 9 has no player, and the three bytes must lead to nothing but the one record.
    send(9, row.id, {1, 2, 3});
    EXPECT_TRUE(take().empty());
    const auto lines = logs.find({"hollimar_server::"});
    ASSERT_EQ(lines.size(), 1u) << int{row.id};
    // The id is written in decimal and without quotes here, as in opcode=157, unlike the hex form
    // of unhandled messages.
    EXPECT_NE(lines[0].find(fmt::format(
                  "DEBUG hollimar_server::world: client report ignored sid=9 opcode={}", row.id)),
              std::string::npos)
        << lines[0];
  }
  EXPECT_GT(rows, 0u);
}

TEST_F(WorldTest, EveryIdWithoutARowIsLoggedAsUnhandled) {
  enter(1, make_rider("anna", "Anna", "Berg"));
  for (int id = messages::FIRST_GAME_MESSAGE; id <= 255; ++id) {
    const auto message_id = static_cast<std::uint8_t>(id);
    if (dispatch_row(message_id)) continue;
    logs.clear();
    log::Limiter::process().close_all();  // an id a window: the limit is tested apart
    // The length varies from 0 to 6 with the id, so the logged len has to come from the real body:
    // id 200 sends 200 % 7 = 4 bytes and expects len=4.
    send(1, message_id, std::vector<std::uint8_t>(static_cast<std::size_t>(id % 7), 0));
    EXPECT_TRUE(take().empty()) << id;
    const auto lines = logs.find({"hollimar_server::"});
    ASSERT_EQ(lines.size(), 1u) << id;
    EXPECT_NE(lines[0].find(fmt::format("DEBUG hollimar_server::world: unhandled message sid=1 {} "
                                        "len={}",
                                        hex_opcode(message_id), id % 7)),
              std::string::npos)
        << lines[0];
  }
}

// The bytes as sent, and the text expected between the quotes of report="...".
struct DiagnosticCase {
  std::vector<std::uint8_t> payload;
  std::string report;
};

// Puts four zero bytes in front of the text, the part the handler skips.
std::vector<std::uint8_t> diagnostic_of(const std::string& text) {
  std::vector<std::uint8_t> payload(4, 0);
  payload.insert(payload.end(), text.begin(), text.end());
  return payload;
}

class Diagnostic : public WorldTest, public ::testing::WithParamInterface<DiagnosticCase> {};

TEST_P(Diagnostic, SkipsFourBytesAndLogsTheRest) {
  send(5, client_id::DIAGNOSTIC, GetParam().payload);  // no login needed
  EXPECT_TRUE(
      logs.has({"DEBUG", "client diagnostic", "sid=5", "report=\"" + GetParam().report + "\""}));
  EXPECT_TRUE(take().empty());
}

// Three bytes are fewer than the four skipped and still give a record, with an empty report. The
// byte 0xFF is not valid UTF-8 and comes out as EF BF BD, the replacement character. Of 300
// characters 256 are kept, and the tail counts the other 300 - 256 = 44.
INSTANTIATE_TEST_SUITE_P(
    Payloads, Diagnostic,
    ::testing::Values(DiagnosticCase{{5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}, "hello"},
                      DiagnosticCase{{1, 2, 3}, ""},
                      // The first four bytes are not a length: nothing compares them.
                      DiagnosticCase{{99, 0, 0, 0, 'o', 'k'}, "ok"},
                      DiagnosticCase{{0, 0, 0, 0, 'a', 0xFF}, "a\xEF\xBF\xBD"},
                      // The client's text, cut as a peer's text is.
                      DiagnosticCase{diagnostic_of(std::string(300, 'x')),
                                     std::string(256, 'x') + "\u2026 (44 bytes left out)"}));

// Checks the two record forms against literal text, so a mistake in hex_opcode, which the loops
// above share, cannot hide: 157 stays decimal, 200 becomes 0xC8. No login comes first, so neither
// record depends on a player.
TEST_F(WorldTest, IgnoredAndUnhandledIdsAreOnlyLogged) {
  send(1, client_id::REPORT_157, {1, 2, 3});
  EXPECT_TRUE(logs.has({"DEBUG", "client report ignored", "opcode=157"}));
  send(1, 200, std::vector<std::uint8_t>(10, 0));
  EXPECT_TRUE(logs.has({"DEBUG", "unhandled message", "opcode=\"0xC8\"", "len=10"}));
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace hollimar::world::testing
