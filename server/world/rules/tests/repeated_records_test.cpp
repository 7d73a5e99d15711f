// The records a client can make the world write once a message, again and again: a message
// dropped, ignored or declined. Each kind is written ten times a second and the rest counted,
// whether the session has logged in or not.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/log_limit.hpp"
#include "proto/client_messages.hpp"
#include "proto/stream.hpp"
#include "server/world/rules/social.hpp"
#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes u32s(std::initializer_list<std::uint32_t> values) {
  Bytes body;
  for (const std::uint32_t v : values) stream::write_u32(body, v);
  return body;
}

struct RepeatedCase {
  const char* kind;    // as the count line names it
  const char* record;  // what its records hold
  SessionId sid;       // 1: a rider in the world; 9: a session that never logged in
  std::uint8_t id;
  Bytes body;
};

std::vector<RepeatedCase> cases() {
  Bytes race = u32s({5});
  stream::write_f32(race, 60.0f);
  stream::write_u32(race, 0);  // not finished
  Bytes care = u32s({99'999});
  for (int i = 0; i < 5; ++i) stream::write_f32(care, 1.0f);
  Bytes island = u32s({99'999, 1});
  stream::write_u8(island, 0);
  Bytes sync;
  stream::write_bytes(sync, std::string(social::ACTOR_SYNC_TEXT_LIMIT + 1, 'p'));
  stream::write_u32(sync, 0);
  stream::write_u32(sync, 0);
  return {
      {"unhandled message", "unhandled message sid=9", 9, 200, Bytes(10, 0)},
      {"client report ignored", "client report ignored sid=9", 9, client_id::REPORT_157, {}},
      {"client diagnostic", "client diagnostic sid=9", 9, client_id::DIAGNOSTIC,
       Bytes{0, 0, 0, 0, '\n'}},
      {"malformed movement message",
       "malformed movement message: payload ended early",
       9,
       client_id::MOVEMENT,
       {}},
      {"malformed quest message", "malformed quest message: payload ended early", 1,
       client_id::QUEST_STATE, Bytes(15, 0)},
      {"login rejected", "login rejected: unknown user or invalid ticket sid=9", 9,
       client_id::LOGIN, messages::encode_login("nobody", 0, "no ticket")},
      {"duplicate login on an authenticated session ignored", "duplicate login", 1,
       client_id::LOGIN, messages::encode_login("anna", 0, "no ticket")},
      {"quest id/state out of range; not stored", "quest id/state out of range", 1,
       client_id::QUEST_STATE, u32s({70'000, 1, 0, 0})},
      {"race not finished", "race not finished sid=1", 1, client_id::RACE_FINISHED, race},
      {"highscore list requested", "highscore list requested sid=1", 1, client_id::HIGHSCORE_LIST,
       u32s({4, 0, 0, 0})},
      {"stable report", "stable report sid=1", 1, client_id::STABLE_NOTICE_A, {}},
      {"care values for a horse that is not hers", "care values for a horse that is not hers", 1,
       client_id::CARE_VALUES, care},
      {"Horse Island ticket unknown; transport declined", "Horse Island ticket unknown", 1,
       client_id::ISLAND_TRANSPORT, island},
      {"actor sync text too long; not relayed", "actor sync text too long", 1,
       client_id::ACTOR_SYNC_A, sync},
  };
}

TEST_F(WorldTest, EachKindOfRecordAClientCanRepeatIsWrittenTenTimesASecondAndCounted) {
  enter(1, make_rider("anna", "Anna", "Berg"));
  constexpr std::uint64_t SENT = 100;
  for (const RepeatedCase& c : cases()) {
    SCOPED_TRACE(c.kind);
    log::Limiter::process().close_all();
    logs.clear();
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < SENT; ++i) send(c.sid, c.id, c.body);
    const auto windows = testsupport::windows_since(started);
    log::Limiter::process().close_all();  // writes the count still held
    take();

    const auto found = testsupport::limited_in_log(logs.text(), c.kind, c.record);
    EXPECT_EQ(found.records + found.left_out, SENT);  // each written or counted once
    EXPECT_GE(found.records, 10u);
    EXPECT_LE(found.records, 10 * windows);
  }
  EXPECT_TRUE(world->player(1)->in_world);
}

}  // namespace
}  // namespace hollimar::world::testing
