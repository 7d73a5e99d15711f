/*
 * Pins down the sharing helpers: invite codes drawn from a random source, compared with a stored
 * code and masked for display, and a UDP endpoint turned into a relay target. Code generation runs
 * against injected sources, one replaying chosen 64-bit values and one that throws, so exact
 * symbols and the failure path can be asserted. A further test names no source and checks only
 * length and alphabet.
 */
#include "server/http/share.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "base/error.hpp"

namespace hollimar::share {
namespace {

// Hands out the given 64-bit values in order.
class PinnedSource final : public random::Source {
 public:
  explicit PinnedSource(std::deque<std::uint64_t> values) : values_(std::move(values)) {}
  // Throws so that a generator which switched to 32-bit draws fails the test instead of passing on
  // unpinned values.
  std::uint32_t next_u32() override { throw std::logic_error("32-bit draw"); }
  std::uint64_t next_u64() override {
    if (values_.empty()) throw std::logic_error("no values left");
    const auto v = values_.front();
    values_.pop_front();
    return v;
  }
  std::size_t left() const { return values_.size(); }

 private:
  std::deque<std::uint64_t> values_;
};

class FailingSource final : public random::Source {
 public:
  std::uint32_t next_u32() override { throw error::Error("the random generator failed"); }
  std::uint64_t next_u64() override { throw error::Error("the random generator failed"); }
};

// The index lands in bits 59 to 63, so it must be at most 31, and `low` must stay below 2^59 or it
// would change the index.
constexpr std::uint64_t symbol(std::uint64_t index, std::uint64_t low = 0) {
  return (index << 59) | low;
}

TEST(NewInviteCode, TakesTheTopFiveBitsAndRedrawsWhenBit58IsSet) {
  constexpr std::uint64_t BIT58 = std::uint64_t{1} << 58;
  // Six values for five symbols: 0 gives A, the first 31 is discarded for its bit 58, the second
  // has only lower bits set and gives 9, then 8, 13 and 24 give J, P and 2.
  PinnedSource source({symbol(0), symbol(31, BIT58), symbol(31, BIT58 - 1), symbol(8),
                       symbol(13, 12345), symbol(24)});
  EXPECT_EQ(new_invite_code(5, source), "A9JP2");
  EXPECT_EQ(source.left(), 0u);
}

TEST(NewInviteCode, DrawsTenSymbolsOfTheAlphabetOnly) {
  for (int round = 0; round < 50; ++round) {
    const std::string code = new_invite_code(INVITE_SYMBOLS);
    ASSERT_EQ(code.size(), 10u);
    for (const char c : code) {
      EXPECT_NE(INVITE_ALPHABET.find(c), std::string_view::npos) << code;
      EXPECT_EQ(std::string_view("IO01").find(c), std::string_view::npos) << code;
    }
  }
}

TEST(NewInviteCode, AFailingSourceIsAnErrorNotAFallback) {
  FailingSource source;
  EXPECT_THROW(new_invite_code(10, source), error::Error);
}

TEST(InviteMatches, ComparesExactly) {
  server::InviteStore empty;
  EXPECT_FALSE(invite_matches(empty, "ABCDEFGHJK"));
  EXPECT_FALSE(invite_matches(empty, ""));

  server::InviteStore store;
  store.set("ABCDEFGHJK");
  struct Case {
    std::string_view presented;
    bool expected;
  };
  // The last case has the right length of ten but a leading space, so trimming or comparing
  // lengths alone would not pass.
  for (const auto& [presented, expected] :
       {Case{"ABCDEFGHJK", true}, Case{"", false}, Case{"ABCDEFGHJ", false},
        Case{"ABCDEFGHJKL", false}, Case{"abcdefghjk", false}, Case{"ABCDEFGHJL", false},
        Case{"BBCDEFGHJK", false}, Case{" ABCDEFGHJ", false}}) {
    EXPECT_EQ(invite_matches(store, presented), expected) << presented;
  }
  store.set(std::nullopt);
  EXPECT_FALSE(invite_matches(store, "ABCDEFGHJK"));
}

TEST(MaskedCode, KeepsTheFirstTwoSymbols) {
  EXPECT_EQ(masked_code("ABCDEFGHJK"), "AB…");
  EXPECT_EQ(masked_code("A"), "A…");
  EXPECT_EQ(masked_code(""), "…");
}

TEST(RelayTarget, AWildcardBecomesTheLoopbackOfItsFamily) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::udp;
  // The port must survive the change of address.
  EXPECT_EQ(relay_target(udp::endpoint(make_address("0.0.0.0"), 31416)),
            udp::endpoint(make_address("127.0.0.1"), 31416));
  EXPECT_EQ(relay_target(udp::endpoint(make_address("::"), 31416)),
            udp::endpoint(make_address("::1"), 31416));
  EXPECT_EQ(relay_target(udp::endpoint(make_address("192.168.1.4"), 5)),
            udp::endpoint(make_address("192.168.1.4"), 5));
}

}  // namespace
}  // namespace hollimar::share
