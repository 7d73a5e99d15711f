// The ended relays' addresses: each is kept, with its lease, until the game socket has been
// seen empty since its end and a second has passed, and never more than ENDED_RELAYS_KEPT.
#include "server/net/ended_relays.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace hollimar::engine {
namespace {

using namespace std::chrono_literals;

PeerAddress relay(std::uint16_t port) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

TEST(EndedRelaysTest, AnEndIsKeptUntilTheSocketWasSeenEmptySinceAndASecondHasPassed) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    std::uint64_t drains_since;
    bool kept;
  };
  const Instant ended{1h};
  constexpr std::uint64_t drains_at_end = 40;
  for (const Case& c : {
           Case{"empty since, a second later", 1000ms, 1, false},
           Case{"empty since, later still", 60s, 3, false},
           Case{"empty since, not quite a second later", 999ms, 5, true},
           Case{"a minute later, never empty since", 60s, 0, true},
       }) {
    SCOPED_TRACE(c.name);
    EndedRelays ended_relays;
    auto lease = std::make_shared<int>(0);
    const std::weak_ptr<int> held = lease;
    ended_relays.add(relay(5000), std::move(lease), ended, drains_at_end);
    ASSERT_TRUE(ended_relays.contains(relay(5000)));
    EXPECT_FALSE(ended_relays.contains(relay(5001)));

    ended_relays.release(ended + c.after, drains_at_end + c.drains_since);
    EXPECT_EQ(ended_relays.contains(relay(5000)), c.kept);
    EXPECT_EQ(held.expired(), !c.kept);
  }
}

// Later ends stay while an earlier one goes; an address ended twice is kept once, from its
// later end.
TEST(EndedRelaysTest, EachEndIsLetGoInItsOwnTime) {
  EndedRelays ended_relays;
  const Instant start{1h};
  ended_relays.add(relay(1), nullptr, start, 0);
  ended_relays.add(relay(2), nullptr, start + 500ms, 1);
  ended_relays.add(relay(1), nullptr, start + 600ms, 1);
  EXPECT_EQ(ended_relays.size(), 2u);

  ended_relays.release(start + 1200ms, 2);
  EXPECT_TRUE(ended_relays.contains(relay(1)));
  EXPECT_TRUE(ended_relays.contains(relay(2)));
  ended_relays.release(start + 1500ms, 2);
  EXPECT_FALSE(ended_relays.contains(relay(2)));
  EXPECT_TRUE(ended_relays.contains(relay(1)));
  ended_relays.release(start + 1600ms, 2);
  EXPECT_EQ(ended_relays.size(), 0u);
}

// A flood of ends keeps ENDED_RELAYS_KEPT of them at most, letting go of the oldest first.
TEST(EndedRelaysTest, BeyondTheBoundTheOldestIsLetGoFirst) {
  EndedRelays ended_relays;
  const Instant at{1h};
  std::vector<std::weak_ptr<int>> leases;
  for (std::uint16_t port = 1; port <= ENDED_RELAYS_KEPT + 2; ++port) {
    auto lease = std::make_shared<int>(port);
    leases.push_back(lease);
    ended_relays.add(relay(port), std::move(lease), at, 0);
    ASSERT_LE(ended_relays.size(), ENDED_RELAYS_KEPT);
  }
  EXPECT_TRUE(leases[0].expired());
  EXPECT_TRUE(leases[1].expired());
  EXPECT_FALSE(ended_relays.contains(relay(1)));
  EXPECT_FALSE(ended_relays.contains(relay(2)));
  for (std::size_t i = 2; i < leases.size(); ++i) EXPECT_FALSE(leases[i].expired()) << i;
  EXPECT_TRUE(ended_relays.contains(relay(3)));
}

}  // namespace
}  // namespace hollimar::engine
