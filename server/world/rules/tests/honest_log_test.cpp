// What honest play at the top rates the README gives writes to the log, over an hour of test
// time on the process's log budgets: every record written whole, and the rider's refill well
// above what it costs.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/log_budget.hpp"
#include "tests/support/server/world/world_fixture.hpp"

namespace hollimar::world::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> chat_body(std::string_view text) {
  std::vector<std::uint8_t> b;
  stream::write_u8(b, 0);
  stream::write_u32(b, 0);
  stream::write_bytes(b, text);
  return b;
}

std::vector<std::uint8_t> values_body(std::uint32_t a, std::uint32_t b) {
  std::vector<std::uint8_t> out;
  stream::write_u32(out, a);
  stream::write_u32(out, b);
  return out;
}

std::vector<std::uint8_t> actor_sync_body(std::uint32_t arg) {
  std::vector<std::uint8_t> b;
  // The longest path relayed; the log shows its head.
  stream::write_bytes(b, std::string(1024, 'p'));
  stream::write_u32(b, arg);
  stream::write_u32(b, 0);
  return b;
}

// Honest play at its top rates, a tick each thirtieth of a second: each rider moves every tick,
// sends message 22 and an actor sync (134 and 135 in turn) five times a second each and a chat
// line once a second: Anna (session 1) of 300 one-byte characters, Ben (session 2) of 300
// four-byte characters, the longest a chat line's record gets.
class HonestPlayLogTest : public WorldTest {
 protected:
  static constexpr int TICKS_PER_SECOND = 30;
  static constexpr int EVERY_FIFTH = TICKS_PER_SECOND / 5;

  // As the engine hands a session's message on: written for the session's rider.
  void from(SessionId sid, std::uint8_t id, const std::vector<std::uint8_t>& payload) {
    world->handle_message(sid, id, payload, clock->now());
  }

  struct Written {
    // Of each rider's lines, by their session; a line that names neither counts for both.
    std::array<std::uint64_t, 2> bytes{};
    std::array<std::uint64_t, 2> actor_syncs{};
    std::array<std::uint64_t, 2> chat_lines{};
    std::uint64_t counts = 0;  // lines that count records left out
  };

  // Plays `seconds` of test time; what the log was given.
  Written play(int seconds) {
    std::string four_byte_chat;
    for (int i = 0; i < 300; ++i) four_byte_chat += "\xF0\x9F\x90\xB4";
    const std::array chat_lines{chat_body(std::string(300, 'c')), chat_body(four_byte_chat)};
    Written w;
    std::uint32_t n = 0;
    for (int s = 0; s < seconds; ++s) {
      for (int t = 0; t < TICKS_PER_SECOND; ++t, ++n) {
        for (const SessionId sid : {SessionId{1}, SessionId{2}}) {
          from(sid, client_id::MOVEMENT,
               movement_body(movement(static_cast<float>(n % 1000), 0, 0)));
          if (t % EVERY_FIFTH == 0) from(sid, client_id::RELAY_VALUES, values_body(n, 7));
          if (t % EVERY_FIFTH == 3) {
            from(sid, n % 2 == 0 ? client_id::ACTOR_SYNC_A : client_id::ACTOR_SYNC_B,
                 actor_sync_body(n));
          }
          if (t == TICKS_PER_SECOND / 2) from(sid, client_id::CHAT, chat_lines[sid - 1]);
        }
        advance(std::chrono::nanoseconds(1s) / TICKS_PER_SECOND);
        tick();
        take();
      }
      // Counted as it goes, so an hour's lines are not all held at once.
      for (const std::string& line : written->lines()) {
        w.counts += line.find(" records over ") != std::string::npos ||
                    line.find(" more in the last second") != std::string::npos;
        for (std::size_t r = 0; r < 2; ++r) {
          const bool theirs = line.find(r == 0 ? " sid=1 " : " sid=2 ") != std::string::npos;
          const bool others = line.find(r == 0 ? " sid=2 " : " sid=1 ") != std::string::npos;
          if (others) continue;
          w.bytes[r] += line.size();
          if (!theirs) continue;
          w.actor_syncs[r] +=
              line.find("hollimar_server::social: actor sync sid=") != std::string::npos;
          w.chat_lines[r] += line.find("hollimar_server::social: chat <") != std::string::npos;
        }
      }
      written->clear();
    }
    return w;
  }

  void SetUp() override {
    anna = make_rider("anna", "Anna", "Berg");
    ben = make_rider("ben", "Ben", "Moor");
    enter(1, anna);
    enter(2, ben);
    // The program's own filter (movement's records are trace, below it), and the process's
    // budgets on the test clock, whole.
    written.emplace(log::default_filter());
    log::Budgets::process().reset(log::Budgets::Settings{}, clock);
  }
  void TearDown() override { log::Budgets::process().reset(log::Budgets::Settings{}); }

  std::optional<testsupport::LogCapture> written;
  Rider anna, ben;
};

// An hour of it: every chat line and actor sync is in the log and nothing is left out; the
// rider's refill is at least twice what the play writes a second, and still holds it when every
// chat line is of four-byte characters.
TEST_F(HonestPlayLogTest, TopRatePlayIsWrittenWholeForAnHour) {
  constexpr std::uint64_t SECONDS = 3600;
  const Written w = play(static_cast<int>(SECONDS));
  EXPECT_EQ(w.counts, 0u);
  const std::uint64_t refill = log::Budgets::Settings{}.rider.per_second;
  const std::array<std::uint64_t, 2> margins{2, 1};
  for (std::size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r == 0 ? "one-byte chat" : "four-byte chat");
    EXPECT_EQ(w.actor_syncs[r], 5 * SECONDS);
    EXPECT_EQ(w.chat_lines[r], SECONDS);
    const std::uint64_t per_second = w.bytes[r] / SECONDS;
    std::cout << (r == 0 ? "one-byte chat: " : "four-byte chat: ") << per_second
              << " bytes a second\n";
    EXPECT_LE(margins[r] * per_second, refill);
  }
}

}  // namespace
}  // namespace hollimar::world::testing
