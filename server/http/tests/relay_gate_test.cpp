#include "server/http/relay_gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <ranges>
#include <set>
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
  // which hold most, and the newest of them gives way. It keeps its place until it ends.
  relays->issue("late", 9);
  ASSERT_TRUE(admit_all(*relays, "late", 1, passes));
  EXPECT_TRUE(passes[31].give_way()->fired());
  EXPECT_FALSE(passes.front().give_way()->fired());
  EXPECT_FALSE(passes.back().placed()->fired());
  EXPECT_EQ(relays->open(), 64u);
  EXPECT_EQ(relays->waiting(), 1u);
  passes.clear();
  EXPECT_EQ(relays->open(), 0u);
  EXPECT_EQ(relays->waiting(), 0u);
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
    auto& relay =
        relays_.emplace_back(Relay{ticket, pass->placed(), pass->give_way(), std::nullopt, false});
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
  // Ends the relays that gave way, as each does once its friend has answered its close.
  void end_given_way() {
    for (Relay& r : relays_) {
      if (r.give_way->fired()) r.pass.reset();
    }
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
  // Whether the relay opened `index`th gave way, and whether it has its place.
  bool gone(std::size_t index) const { return relays_.at(index).give_way->fired(); }
  bool placed(std::size_t index) const { return relays_.at(index).placed->fired(); }
  // Ends the relay opened `index`th.
  void drop(std::size_t index) { relays_.at(index).pass.reset(); }
  std::size_t opened() const { return relays_.size(); }

 private:
  struct Relay {
    std::string ticket;
    std::shared_ptr<GateSignal> placed;
    std::shared_ptr<GateSignal> give_way;
    std::optional<RelayGate::Pass> pass;
    bool gone = false;
  };
  RelayGate& gate_;
  std::deque<Relay> relays_;
};

// A full stable's place is won only from a friend holding two more than the newcomer at least,
// so the shares come to rest: friends holding one each are never moved, nor are names holding 5
// and 6, while a friend holding none still wins from one holding 2. Among relays without a
// ticket, many parties counted as one, the newest gives way.
struct ShareCase {
  const char* name;
  std::size_t places;
  std::vector<std::string> fill;  // relays opened first, in order
  struct Ask {
    std::string ticket;
    bool admitted;
    std::optional<std::size_t> gives_way;  // the relay that gives way, by the order of opening
  };
  std::vector<Ask> asks;
};

TEST_F(RelayGateTest, APlaceIsWonOnlyWhereThatEvensTheShares) {
  const auto times = [](int n, const std::string& ticket) {
    return std::vector<std::string>(static_cast<std::size_t>(n), ticket);
  };
  const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<ShareCase> cases = {
      {"a full stable of friends holding one each",
       4,
       {"f1", "f2", "f3", "f4"},
       {{"f5", false, {}},
        {"f5", false, {}},
        {"f5", false, {}},
        {"f5", false, {}},
        {"f5", false, {}},
        {"f1", false, {}}}},
      {"a friend holding two and one holding none",
       4,
       {"f1", "f1", "f2", "f3"},
       {{"f4", true, 0}, {"f1", false, {}}, {"f5", false, {}}}},
      {"names holding five and six",
       11,
       join(times(6, "f1"), times(5, "f2")),
       {{"f2", false, {}}, {"f1", false, {}}, {"f3", true, 0}, {"f2", false, {}}}},
      {"relays without a ticket",
       8,
       {"", "", "", "f1", "f2", "f3", "f4", "f5"},
       {{"", false, {}}, {"not-issued", false, {}}, {"f6", true, 2}, {"", false, {}}}},
  };
  for (const ShareCase& c : cases) {
    RelayGateLimits limits;
    limits.places = c.places;
    auto relays = gate(limits);
    for (std::uint32_t account = 1; account <= 6; ++account) {
      relays->issue("f" + std::to_string(account), account);
    }
    Held held(*relays);
    for (const std::string& ticket : c.fill) ASSERT_TRUE(held.open(ticket)) << c.name;
    ASSERT_EQ(relays->open(), c.places) << c.name;
    std::set<std::size_t> gone_before;
    for (const ShareCase::Ask& ask : c.asks) {
      clock_->advance(1s);  // every ask with its openings refilled
      const std::size_t index = held.opened();
      const auto admitted = held.open(ask.ticket);
      ASSERT_EQ(admitted.has_value(), ask.admitted) << c.name << ", " << ask.ticket;
      if (!admitted) {
        EXPECT_EQ(admitted.error(), RelayRefusal::places) << c.name;
      }
      std::vector<std::size_t> gone;
      for (std::size_t i = 0; i < held.opened(); ++i) {
        if (held.gone(i) && gone_before.insert(i).second) gone.push_back(i);
      }
      const auto expected =
          ask.gives_way ? std::vector<std::size_t>{*ask.gives_way} : std::vector<std::size_t>{};
      EXPECT_EQ(gone, expected) << c.name << ", " << ask.ticket;
      if (!admitted) continue;
      // The place is the newcomer's once the relay that gave it way has ended, not before.
      EXPECT_FALSE(held.placed(index)) << c.name;
      EXPECT_EQ(relays->open(), c.places) << c.name;
      held.end_given_way();
      EXPECT_TRUE(held.placed(index)) << c.name;
      EXPECT_EQ(relays->open(), c.places) << c.name;
      EXPECT_EQ(relays->waiting(), 0u) << c.name;
    }
  }
}

// A place given way is held until the relay that gave it ends, so the stable never holds more
// relays than places; the newcomer waits for it. One that gives up waiting leaves the place to
// be freed; one made to give way while it waits never gets a place, and the friend that won
// from it waits in its stead.
TEST_F(RelayGateTest, APlaceGivenWayIsHeldUntilItsRelayEnds) {
  RelayGateLimits limits;
  limits.places = 5;
  auto relays = gate(limits);
  relays->issue("heavy", 1);
  relays->issue("light", 2);
  relays->issue("late", 3);
  relays->issue("gone", 4);
  Held held(*relays);
  for (const std::string ticket : {"heavy", "heavy", "heavy", "light", ""}) {
    ASSERT_TRUE(held.open(ticket)) << ticket;
  }
  // A relay without a ticket wins from the heavy friend (3 to its 1); heavy's oldest gives way.
  ASSERT_TRUE(held.open(""));  // relay 5
  EXPECT_TRUE(held.gone(0));
  EXPECT_FALSE(held.placed(5));
  EXPECT_EQ(relays->open(), 5u);
  EXPECT_EQ(relays->waiting(), 1u);
  // A friend holding none: the relays without a ticket (2, one of them waiting) and heavy (2)
  // hold most; of the two, the one whose oldest relay is the newest gives way: the relays
  // without a ticket, and of them the newest, the waiting one, which never gets a place.
  ASSERT_TRUE(held.open("late"));  // relay 6
  EXPECT_TRUE(held.gone(5));
  EXPECT_FALSE(held.gone(4));
  EXPECT_EQ(relays->waiting(), 1u);
  held.drop(5);
  EXPECT_EQ(relays->waiting(), 1u);
  EXPECT_EQ(relays->open(), 5u);
  held.drop(0);  // heavy's relay that gave way ends: its place goes to the one waiting
  EXPECT_TRUE(held.placed(6));
  EXPECT_EQ(relays->waiting(), 0u);
  EXPECT_EQ(relays->open(), 5u);

  // heavy 2, light 1, the relays without a ticket 1, late 1: a friend holding none wins from
  // heavy, gives up waiting, and the place is free once heavy's relay has ended.
  clock_->advance(1s);
  ASSERT_TRUE(held.open("gone"));  // relay 7
  EXPECT_TRUE(held.gone(1));
  held.drop(7);
  EXPECT_EQ(relays->open(), 5u);
  EXPECT_EQ(relays->waiting(), 0u);
  held.drop(1);
  EXPECT_EQ(relays->open(), 4u);
  ASSERT_TRUE(held.open("light"));
  EXPECT_TRUE(held.placed(8));
  EXPECT_EQ(relays->open(), 5u);
}

// One holder of the invite joined under 12 names fills every place, its later names winning
// theirs from the names holding most; a friend that joined once still gets one, taken from the
// oldest relay of the holder's name that holds most (of several, the one whose oldest relay is
// the newest). From then on the holder's names, at 5 and 6 each, win nothing from each other.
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
      held.end_given_way();
    }
    clock_->advance(1s);
  }
  held.gave_way();
  EXPECT_EQ(relays->open(), 64u);
  const auto before = held.in_place();
  EXPECT_EQ(before.size(), names.size());
  for (const auto& [name, count] : before) {
    EXPECT_GE(count, 5) << name;
    EXPECT_LE(count, 6) << name;
  }
  std::map<std::string, std::size_t> oldest;
  for (const auto& entry : before) oldest[entry.first] = held.oldest(entry.first);

  ASSERT_TRUE(held.open("friend"));
  const auto gone = held.gave_way();
  ASSERT_EQ(gone.size(), 1u);
  const std::string& loser = gone.front();
  EXPECT_TRUE(held.gone(oldest.at(loser)));
  EXPECT_EQ(before.at(loser), 6);
  for (const auto& [name, count] : before) {
    if (count == 6 && name != loser) {
      EXPECT_LT(oldest.at(name), oldest.at(loser)) << name;
    }
  }
  held.end_given_way();
  EXPECT_EQ(relays->open(), 64u);
  EXPECT_EQ(relays->waiting(), 0u);

  // Round after round the holder's names ask again, each with its openings refilled.
  for (int round = 0; round < 20; ++round) {
    clock_->advance(1s);
    for (const std::string& name : names) {
      EXPECT_EQ(held.open(name).error(), RelayRefusal::places) << name;
    }
  }
  EXPECT_EQ(held.gave_way(), std::vector<std::string>{});
  EXPECT_EQ(held.in_place().at("friend"), 1);
  EXPECT_EQ(relays->open(), 64u);
}

// A newcomer whose openings are spent is refused for the rate before anyone gives way.
TEST_F(RelayGateTest, ARefusalForTheRateMakesNoRelayGiveWay) {
  RelayGateLimits limits;
  limits.places = 4;
  limits.friend_opens = {1, 1};
  auto relays = gate(limits);
  relays->issue("heavy", 1);
  relays->issue("light", 2);
  Held held(*relays);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(held.open("heavy")) << i;
    clock_->advance(1s);
  }
  ASSERT_TRUE(held.open("light"));
  EXPECT_EQ(held.gave_way(), std::vector<std::string>{"heavy"});
  EXPECT_TRUE(held.gone(0));
  EXPECT_EQ(held.open("light").error(), RelayRefusal::too_fast);
  EXPECT_EQ(held.gave_way(), std::vector<std::string>{});

  held.drop(0);  // the relay that gave way ends
  EXPECT_EQ(relays->open(), 4u);
  EXPECT_EQ(held.open("light").error(), RelayRefusal::too_fast);
  clock_->advance(1s);
  ASSERT_TRUE(held.open("light"));
  EXPECT_EQ(held.gave_way(), std::vector<std::string>{"heavy"});
  EXPECT_EQ(held.in_place(), (std::map<std::string, int>{{"heavy", 2}, {"light", 2}}));
}

}  // namespace
}  // namespace hollimar::share
