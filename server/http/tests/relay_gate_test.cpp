#include "server/http/relay_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <ranges>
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
// tickets take the other half, and a newcomer wins a place from them.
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
  // Every place is taken; a friend holding none wins one from the relays without a ticket,
  // which hold most, and the oldest of them gives way.
  relays->issue("late", 9);
  ASSERT_TRUE(admit_all(*relays, "late", 1, passes));
  EXPECT_TRUE(passes.front().give_way()->fired());
  EXPECT_EQ(relays->open(), 64u);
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

// The relays a test holds, by the ticket each presented, and which of them gave way.
class Held {
 public:
  explicit Held(RelayGate& gate) : gate_(gate) {}

  std::expected<void, RelayRefusal> open(const std::string& ticket) {
    auto pass = gate_.admit(ticket);
    if (!pass) return std::unexpected(pass.error());
    auto& relay = relays_.emplace_back(Relay{ticket, pass->give_way(), std::nullopt, false});
    relay.pass.emplace(std::move(*pass));
    return {};
  }
  // The tickets of the relays that gave way since the last call.
  std::vector<std::string> gave_way() {
    std::vector<std::string> gone;
    for (Relay& r : relays_) {
      if (!r.gone && r.give_way->fired()) {
        r.gone = true;
        gone.push_back(r.ticket);
      }
    }
    return gone;
  }
  // Relays in place by ticket, and the place in the order of opening of each ticket's oldest.
  std::map<std::string, int> in_place() const {
    std::map<std::string, int> counts;
    for (const Relay& r : relays_) counts[r.ticket] += r.gone ? 0 : 1;
    std::erase_if(counts, [](const auto& c) { return c.second == 0; });
    return counts;
  }
  std::size_t oldest(const std::string& ticket) const {
    for (std::size_t i = 0; i < relays_.size(); ++i) {
      if (relays_[i].ticket == ticket && !relays_[i].gone) return i;
    }
    return relays_.size();
  }
  // Whether the relay opened `index`th gave way.
  bool gone(std::size_t index) const { return relays_.at(index).give_way->fired(); }
  // Ends the relay opened `index`th.
  void drop(std::size_t index) { relays_.at(index).pass.reset(); }

 private:
  struct Relay {
    std::string ticket;
    std::shared_ptr<GiveWay> give_way;
    std::optional<RelayGate::Pass> pass;
    bool gone = false;
  };
  RelayGate& gate_;
  std::deque<Relay> relays_;
};

// One holder of the invite joined under 12 names fills every place; a friend that joined once
// still gets one, taken from the oldest relay of the holder's name that holds most (of several,
// the one whose oldest relay is the newest), and from then on the holder's names win places
// only from names that hold more than they do.
TEST_F(RelayGateTest, AHolderUnderManyNamesLeavesAFriendAPlace) {
  auto relays = gate();
  std::vector<std::string> names;
  for (std::uint32_t n = 0; n < 12; ++n) {
    names.push_back("name" + std::to_string(n));
    relays->issue(names.back(), 100 + n);
  }
  relays->issue("friend", 1);
  Held held(*relays);
  for (const std::string& name : names) {
    while (held.open(name)) {
    }
  }
  held.gave_way();
  EXPECT_EQ(relays->open(), 64u);
  const auto before = held.in_place();
  EXPECT_EQ(before.size(), names.size());
  std::map<std::string, std::size_t> oldest;
  for (const auto& entry : before) oldest[entry.first] = held.oldest(entry.first);

  ASSERT_TRUE(held.open("friend"));
  const auto gone = held.gave_way();
  ASSERT_EQ(gone.size(), 1u);
  const std::string& loser = gone.front();
  EXPECT_TRUE(held.gone(oldest.at(loser)));
  const int most = std::ranges::max(before | std::views::values);
  EXPECT_EQ(before.at(loser), most);
  for (const auto& [name, count] : before) {
    if (count == most && name != loser) {
      EXPECT_LT(oldest.at(name), oldest.at(loser)) << name;
    }
  }
  EXPECT_EQ(relays->open(), 64u);

  // Round after round the holder's names ask again, each with its openings refilled.
  int won = 0;
  for (int round = 0; round < 20; ++round) {
    clock_->advance(1s);
    for (const std::string& name : names) {
      const auto holds = held.in_place();
      const int asking = holds.contains(name) ? holds.at(name) : 0;
      const bool admitted = held.open(name).has_value();
      const auto lost = held.gave_way();
      ASSERT_EQ(lost.size(), admitted ? 1u : 0u) << name;
      if (!admitted) continue;
      ++won;
      EXPECT_NE(lost.front(), "friend");
      EXPECT_GT(holds.at(lost.front()), asking) << name << " won from " << lost.front();
    }
  }
  EXPECT_GT(won, 0);
  EXPECT_EQ(held.in_place().at("friend"), 1);
  EXPECT_EQ(relays->open(), 64u);
}

// Ties refuse: a friend holding one relay keeps it when a name holding as many asks for a
// second; a name holding none wins a place from the newest of those holding one.
TEST_F(RelayGateTest, AFriendNeverGivesWayToOneHoldingAsMany) {
  RelayGateLimits limits;
  limits.places = 4;
  auto relays = gate(limits);
  std::uint32_t account = 0;
  for (const std::string ticket : {"friend", "n1", "n2", "n3", "n4"})
    relays->issue(ticket, ++account);
  Held held(*relays);
  for (const std::string ticket : {"friend", "n1", "n2", "n3"}) ASSERT_TRUE(held.open(ticket));
  EXPECT_EQ(held.open("n1").error(), RelayRefusal::places);
  EXPECT_EQ(held.gave_way(), std::vector<std::string>{});
  ASSERT_TRUE(held.open("n4"));
  EXPECT_EQ(held.gave_way(), std::vector<std::string>{"n3"});
  EXPECT_EQ(relays->open(), 4u);
}

// A newcomer whose openings are spent is refused for the rate before anyone gives way; a relay
// that gave way gave its place back then, and not again when it ends.
TEST_F(RelayGateTest, ARefusalForTheRateMakesNoRelayGiveWay) {
  RelayGateLimits limits;
  limits.places = 3;
  limits.friend_opens = {1, 1};
  auto relays = gate(limits);
  relays->issue("heavy", 1);
  relays->issue("light", 2);
  Held held(*relays);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(held.open("heavy")) << i;
    clock_->advance(1s);
  }
  ASSERT_TRUE(held.open("light"));
  EXPECT_TRUE(held.gone(0));
  held.gave_way();
  EXPECT_EQ(held.open("light").error(), RelayRefusal::too_fast);
  EXPECT_EQ(held.gave_way(), std::vector<std::string>{});
  EXPECT_EQ(relays->open(), 3u);

  held.drop(0);  // the relay that gave way ends
  EXPECT_EQ(relays->open(), 3u);
  EXPECT_EQ(held.open("light").error(), RelayRefusal::too_fast);
  clock_->advance(1s);
  ASSERT_TRUE(held.open("light"));
  EXPECT_EQ(held.gave_way(), std::vector<std::string>{"heavy"});
  EXPECT_EQ(held.in_place(), (std::map<std::string, int>{{"heavy", 1}, {"light", 2}}));
}

// Relays without a known ticket are one friend when places are won: three of them give way to
// a friend holding none, though each alone holds one, and one more of them wins nothing.
TEST_F(RelayGateTest, RelaysWithoutATicketGiveWayAsOneFriend) {
  RelayGateLimits limits;
  limits.places = 8;
  limits.anonymous_opens = {1'000, 1'000};
  auto relays = gate(limits);
  Held held(*relays);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(held.open("")) << i;
  for (std::uint32_t account = 1; account <= 6; ++account) {
    relays->issue("f" + std::to_string(account), account);
  }
  for (std::uint32_t account = 1; account <= 5; ++account) {
    ASSERT_TRUE(held.open("f" + std::to_string(account))) << account;
  }
  EXPECT_EQ(held.open("").error(), RelayRefusal::places);
  EXPECT_EQ(held.open("not-issued").error(), RelayRefusal::places);
  ASSERT_TRUE(held.open("f6"));
  EXPECT_EQ(held.gave_way(), std::vector<std::string>{""});
  EXPECT_TRUE(held.gone(0));
  EXPECT_EQ(held.open("").error(), RelayRefusal::places);
  EXPECT_EQ(held.gave_way(), std::vector<std::string>{});
}

}  // namespace
}  // namespace hollimar::share
