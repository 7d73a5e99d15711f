/*
 * Feeds client message ids and bodies straight into the world and checks the log, since nothing
 * here may be answered with a message. One test sweeps the ids from 13 to 255 with an empty body
 * and compares each with the line that expected_record gives for it. The others cover riders who
 * have not spawned, the diagnostic report, and ids that are ignored or unhandled but arrive with a
 * body.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "server/world/tests/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

// What the dispatcher logs for an empty body from a spawned rider, by id.
std::string expected_record(int id) {
  // Ids in this set are logged as ignored. An id that matches no branch falls through to the
  // unhandled form at the end, so a newly handled id needs a branch here.
  static const std::set<int> ignored = {89, 154, 156, 157, 158, 159, 173};
  if (id == 13) return "WARN hollimar_server::world: malformed login message";
  if (id == 24) return "DEBUG hollimar_server::world: malformed movement message";
  // An empty body fails at the first read: one byte for id 20, four for the rest. Id 134, for
  // example, gives "needed 4 more" and opcode "0x86".
  if (id == 20 || id == 22 || id == 134 || id == 135) {
    return fmt::format(
        "DEBUG hollimar_server::world: malformed social message: payload ended "
        "early at byte 0 (needed {} more) sid=1 opcode=\"0x{:02X}\"",
        id == 20 ? 1 : 4, id);
  }
  if (id == 172) return "DEBUG hollimar_server::world: client diagnostic sid=1 report=\"\"";
  if (ignored.contains(id)) {
    return fmt::format("DEBUG hollimar_server::world: client report ignored sid=1 opcode={}", id);
  }
  return fmt::format(
      "DEBUG hollimar_server::world: unhandled message sid=1 opcode=\"0x{:02X}\" len=0", id);
}

// The rider is spawned first, because the guarded ids are dropped without a log line otherwise.
// The counter is an int: a std::uint8_t would wrap from 255 to 0 and the loop would not end.
TEST_F(WorldTest, EveryIdHasItsPathAndNothingIsSent) {
  enter(1, make_rider("anna", "Anna", "Berg"));
  for (int id = 13; id <= 255; ++id) {
    logs.clear();
    send(1, static_cast<std::uint8_t>(id), {});
    EXPECT_TRUE(take().empty()) << id;
    const auto lines = logs.find({"hollimar_server::"});
    // Exactly one line per id; the assertion also stops the test before lines[0] is read from an
    // empty result.
    ASSERT_EQ(lines.size(), 1u) << id;
    EXPECT_NE(lines[0].find(expected_record(id)), std::string::npos) << lines[0];
  }
  EXPECT_TRUE(world->player(1)->in_world);  // no message ends the session
}

TEST_F(WorldTest, GuardedMessagesFromRidersNotYetSpawnedAreDroppedSilently) {
  login(1, make_rider("anna", "Anna", "Berg"));
  take();
  logs.clear();
  for (int id : {20, 22, 134, 135}) send(1, static_cast<std::uint8_t>(id), {1});
  send(9, 20, {1});  // no player at all
  EXPECT_TRUE(take().empty());
  EXPECT_TRUE(logs.lines().empty());
  // Movement is decoded first: a bad body is logged even without a spawned rider.
  send(1, 24, {0});
  send(9, 24, {0});
  EXPECT_EQ(logs.find({"DEBUG", "malformed movement message"}).size(), 2u);
}

struct DiagnosticCase {
  std::vector<std::uint8_t> payload;
  std::string report;
};

class Diagnostic : public WorldTest, public ::testing::WithParamInterface<DiagnosticCase> {};

TEST_P(Diagnostic, SkipsFourBytesAndLogsTheRest) {
  send(5, 172, GetParam().payload);  // no login needed
  EXPECT_TRUE(
      logs.has({"DEBUG", "client diagnostic", "sid=5", "report=\"" + GetParam().report + "\""}));
  EXPECT_TRUE(take().empty());
}

// Traced for the first case: 5, 0, 0, 0 are skipped and "hello" remains. A body of three bytes
// gives an empty report instead of an error, and the byte 0xFF, which is not valid UTF-8, is
// logged as the replacement character U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Payloads, Diagnostic,
    ::testing::Values(DiagnosticCase{{5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}, "hello"},
                      DiagnosticCase{{1, 2, 3}, ""},
                      // The first four bytes are not a length: nothing compares them.
                      DiagnosticCase{{99, 0, 0, 0, 'o', 'k'}, "ok"},
                      DiagnosticCase{{0, 0, 0, 0, 'a', 0xFF}, "a\xEF\xBF\xBD"}));

TEST_F(WorldTest, IgnoredAndUnhandledIdsAreOnlyLogged) {
  send(1, 157, {1, 2, 3});
  EXPECT_TRUE(logs.has({"DEBUG", "client report ignored", "opcode=157"}));
  send(1, 200, std::vector<std::uint8_t>(10, 0));
  EXPECT_TRUE(logs.has({"DEBUG", "unhandled message", "opcode=\"0xC8\"", "len=10"}));
  EXPECT_TRUE(take().empty());
}

}  // namespace
}  // namespace hollimar::world::testing
