// What each sender offered one session to relay over the last one or two windows, and which
// senders are above a fair share of it.
#include "server/net/relay_shares.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollimar::engine {
namespace {

using namespace std::chrono_literals;

const Instant SHARES_START{1h};

// One offer: who, how many payload bytes, how long after SHARES_START, and the answer wanted.
struct ShareOffer {
  SessionId from;
  std::size_t bytes;
  std::chrono::milliseconds at;
  bool over;
};

TEST(RelaySharesTest, ASenderAboveHalfTheTotalOverTheSendersHeardIsOverItsShare) {
  constexpr std::size_t O = RELAY_MESSAGE_OVERHEAD;
  struct Case {
    const char* name;
    std::vector<ShareOffer> offers;
  };
  for (const Case& c : {
           Case{"a sole sender is never over its share",
                {{1, 1000, 0ms, false}, {1, 1000, 1ms, false}, {1, 5000, 2ms, false}}},
           Case{"the heavy one of two is over, the light one is not",
                {{1, 1000, 0ms, false},
                 {2, 10, 1ms, false},
                 {1, 1000, 2ms, true},
                 {2, 10, 3ms, false}}},
           // Counted whether sent or not: equal flooders are all over, whatever their turn.
           Case{"equal senders are all over half a share",
                {{1, 100, 0ms, false},
                 {2, 100, 0ms, true},
                 {1, 100, 1ms, true},
                 {2, 100, 1ms, true},
                 {1, 100, 2ms, true},
                 {1, 100, 2ms, true}}},
           Case{"a sender below half a share is not over",
                {{1, 1000, 0ms, false},
                 {2, 100, 0ms, false},
                 {3, 100, 0ms, false},
                 {2, 10, 1ms, false},
                 {2, 300, 2ms, true}}},
           // Empty messages cost an overhead each: beside one message of five overheads' bytes,
           // the third empty one is over half a share.
           Case{
               "many small messages weigh more than one of their bytes",
               {{1, 5 * O, 0ms, false}, {2, 0, 0ms, false}, {2, 0, 0ms, false}, {2, 0, 0ms, true}}},
           // The window before still counts: the heavy one stays over in the next window.
           Case{"the window before still counts",
                {{1, 1000, 0ms, false},
                 {2, 10, 10ms, false},
                 {1, 10, 1500ms, true},
                 {2, 10, 1501ms, false}}},
           // Two windows on, what came before is forgotten: the heavy one is light now.
           Case{"two windows on the past is forgotten",
                {{1, 1000, 0ms, false},
                 {2, 10, 10ms, false},
                 {2, 1000, 2001ms, false},
                 {1, 10, 2002ms, false}}},
       }) {
    SCOPED_TRACE(c.name);
    RelayShares shares;
    for (std::size_t i = 0; i < c.offers.size(); ++i) {
      const ShareOffer& o = c.offers[i];
      EXPECT_EQ(shares.offer_over_share(o.from, o.bytes, SHARES_START + o.at), o.over)
          << "offer " << i;
    }
  }
}

TEST(RelaySharesTest, CountsAreKeptForTwoWindowsAndQuietSendersAreForgotten) {
  constexpr std::uint64_t O = RELAY_MESSAGE_OVERHEAD;
  RelayShares shares;
  shares.offer_over_share(1, 100, SHARES_START);
  shares.offer_over_share(2, 50, SHARES_START + 999ms);
  EXPECT_EQ(shares.offered_by(1), 100 + O);
  EXPECT_EQ(shares.offered_by(2), 50 + O);
  EXPECT_EQ(shares.offered(), 150 + 2 * O);
  EXPECT_EQ(shares.senders(), 2u);

  // A new window from here: both carried over as the window before.
  shares.offer_over_share(2, 10, SHARES_START + 1000ms);
  EXPECT_EQ(shares.offered_by(1), 100 + O);
  EXPECT_EQ(shares.offered_by(2), 60 + 2 * O);
  EXPECT_EQ(shares.senders(), 2u);

  // The next: sender 1, quiet in the window before, is forgotten.
  shares.offer_over_share(3, 0, SHARES_START + 2000ms);
  EXPECT_EQ(shares.offered_by(1), 0u);
  EXPECT_EQ(shares.offered_by(2), 10 + O);
  EXPECT_EQ(shares.offered_by(3), O);
  EXPECT_EQ(shares.offered(), 10 + 2 * O);
  EXPECT_EQ(shares.senders(), 2u);

  // A gap of two windows or more carries nothing over.
  shares.offer_over_share(4, 0, SHARES_START + 4000ms);
  EXPECT_EQ(shares.offered_by(2), 0u);
  EXPECT_EQ(shares.offered_by(3), 0u);
  EXPECT_EQ(shares.offered(), O);
  EXPECT_EQ(shares.senders(), 1u);
}

}  // namespace
}  // namespace hollimar::engine
