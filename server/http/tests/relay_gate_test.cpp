#include "server/http/relay_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollimar::share {
namespace {

using namespace std::chrono_literals;

class RelayGateTest : public ::testing::Test {
 protected:
  std::shared_ptr<RelayGate> gate(RelayGateLimits limits = {}) {
    return RelayGate::make(limits, clock_);
  }
  // Admits `count` relays with `ticket`, keeping their passes; false at the first refusal.
  static bool admit_all(RelayGate& gate, std::string_view ticket, int count,
                        std::vector<RelayGate::Pass>& passes) {
    for (int i = 0; i < count; ++i) {
      auto pass = gate.admit(ticket);
      if (!pass) return false;
      passes.push_back(std::move(*pass));
    }
    return true;
  }

  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
};

// One holder of the invite asking without pause, with no ticket or with its own, spends only
// what is its own: a friend that joined still gets its relay at once.
TEST_F(RelayGateTest, AHolderAskingWithoutPauseLeavesAFriendItsRelay) {
  for (const std::string holder : {"", "holder-ticket"}) {
    auto relays = gate();
    relays->issue("holder-ticket", 1);
    relays->issue("friend-ticket", 2);
    std::vector<RelayGate::Pass> held;
    int refused = 0;
    for (int i = 0; i < 10'000; ++i) {
      auto pass = relays->admit(holder);
      if (pass) held.push_back(std::move(*pass));
      if (!pass) ++refused;
      if (i % 2) held.clear();  // the holder ends its relays as fast as it opens them
      clock_->advance(100us);
    }
    EXPECT_GT(refused, 9'900) << holder;
    const auto friends = relays->admit("friend-ticket");
    ASSERT_TRUE(friends) << holder;
    EXPECT_EQ(friends->account(), 2u);
  }
}

// A friend's own bound: 8 at once, then one a second; 8 open at once, whatever its openings.
TEST_F(RelayGateTest, AFriendHasOpeningsAndPlacesOfItsOwn) {
  auto relays = gate();
  relays->issue("t", 7);
  std::vector<RelayGate::Pass> passes;
  ASSERT_TRUE(admit_all(*relays, "t", 8, passes));
  EXPECT_EQ(relays->admit("t").error(), RelayRefusal::places);
  passes.pop_back();
  EXPECT_EQ(relays->admit("t").error(), RelayRefusal::too_fast);
  clock_->advance(999ms);
  EXPECT_EQ(relays->admit("t").error(), RelayRefusal::too_fast);
  clock_->advance(1ms);
  ASSERT_TRUE(admit_all(*relays, "t", 1, passes));
  EXPECT_EQ(relays->open(), 8u);
}

// Relays without a known ticket share the stable's rate and half its places; friends with
// tickets take the other half.
TEST_F(RelayGateTest, RelaysWithoutATicketTakeHalfThePlaces) {
  RelayGateLimits limits;
  limits.anonymous_opens = {1'000, 1'000};
  auto relays = gate(limits);
  std::vector<RelayGate::Pass> passes;
  ASSERT_TRUE(admit_all(*relays, "", 32, passes));
  EXPECT_EQ(relays->admit("").error(), RelayRefusal::places);
  EXPECT_EQ(relays->admit("not-issued").error(), RelayRefusal::places);
  for (std::uint32_t account = 0; account < 4; ++account) {
    const std::string ticket = "t" + std::to_string(account);
    relays->issue(ticket, account);
    ASSERT_TRUE(admit_all(*relays, ticket, 8, passes)) << account;
  }
  relays->issue("late", 9);
  EXPECT_EQ(relays->admit("late").error(), RelayRefusal::places);
  passes.clear();
  EXPECT_EQ(relays->open(), 0u);
  ASSERT_TRUE(admit_all(*relays, "", 1, passes));  // the places came back
}

// The stable's rate, for relays without a ticket: its burst, then two a second.
TEST_F(RelayGateTest, RelaysWithoutATicketShareTheStablesRate) {
  auto relays = gate();
  std::vector<RelayGate::Pass> passes;
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(admit_all(*relays, "", 1, passes)) << i;
    passes.clear();
  }
  EXPECT_EQ(relays->admit("").error(), RelayRefusal::too_fast);
  clock_->advance(500ms);
  EXPECT_TRUE(relays->admit(""));
  EXPECT_EQ(relays->admit("").error(), RelayRefusal::too_fast);
}

// A ticket is good for its life and among its friend's newest; past either it is unknown, and
// its relay is one without a ticket.
TEST_F(RelayGateTest, OldAndExpiredTicketsAreForgotten) {
  RelayGateLimits limits;
  limits.ticket_life = 60s;
  auto relays = gate(limits);
  for (int join = 0; join < 5; ++join) relays->issue("join" + std::to_string(join), 3);
  EXPECT_EQ(relays->tickets(), 4u);
  EXPECT_FALSE(relays->admit("join0")->account());
  EXPECT_EQ(relays->admit("join1")->account(), 3u);
  clock_->advance(60s);
  EXPECT_FALSE(relays->admit("join4")->account());
}

// Tickets of friends long gone do not pile up: joins sweep the expired ones as they add theirs.
TEST_F(RelayGateTest, ExpiredTicketsAreSweptAsJoinsComeIn) {
  RelayGateLimits limits;
  limits.ticket_life = 60s;
  auto relays = gate(limits);
  for (std::uint32_t account = 0; account < 20'000; ++account) {
    relays->issue("a" + std::to_string(account), account);
    if (account % 1'000 == 999) clock_->advance(10s);
  }
  EXPECT_LE(relays->tickets(), 2 * 7'000u);
}

}  // namespace
}  // namespace hollimar::share
