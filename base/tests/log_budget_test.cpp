// The parties' budgets of records: buckets that refill on a test clock, counts of what they
// left out told once a window, a bounded table, and the records of targets written for a party
// (plain and limited) with an honest party's records all there beside a flood.
#include "base/log_budget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/address_text.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "tests/support/log_capture.hpp"

namespace hollimar::log {
namespace {

using namespace std::chrono_literals;

Party v4(std::uint8_t last) { return Party::address(std::array<std::uint8_t, 4>{10, 0, 0, last}); }

Budgets::Settings small() {
  Budgets::Settings s;
  s.address = {1000, 100};
  s.rider = {2000, 400};
  s.parties = 8;
  s.window = 1000ms;
  return s;
}

// One step on the test clock: the time that passes first, the party, the record's bytes and
// whether it is written.
struct Step {
  std::chrono::milliseconds after;
  Party party;
  std::uint64_t bytes;
  bool written;
};

TEST(BudgetsTest, ARecordIsWrittenWhileItsPartysBucketHoldsAByteAndTakesItsBytes) {
  const std::vector<std::pair<std::string, std::vector<Step>>> cases{
      {"a new party starts with its burst and may end a byte short of nothing",
       {{0ms, v4(1), 600, true},
        {0ms, v4(1), 399, true},
        {0ms, v4(1), 5, true},
        {0ms, v4(1), 1, false}}},
      {"the last record may overdraw the bucket by its own size; the debt is refilled first",
       {{0ms, v4(1), 999, true},
        {0ms, v4(1), 5000, true},
        {0ms, v4(1), 1, false},
        {49'000ms, v4(1), 1, false},
        {1'000ms, v4(1), 1, true}}},
      {"the refill is the allowance's bytes a second, never past the burst",
       {{0ms, v4(1), 1000, true},
        {0ms, v4(1), 1, false},
        {500ms, v4(1), 50, true},
        {0ms, v4(1), 1, false},
        {1h, v4(1), 1000, true},
        {0ms, v4(1), 1, false}}},
      {"parties are apart: one's flood leaves another's budget whole",
       {{0ms, v4(1), 5000, true},
        {0ms, v4(1), 1, false},
        {0ms, v4(2), 999, true},
        {0ms, v4(2), 1, true},
        {0ms, v4(2), 1, false}}},
      {"a rider has an allowance of its own",
       {{0ms, Party::rider("anna"), 1999, true},
        {0ms, Party::rider("anna"), 1, true},
        {0ms, Party::rider("anna"), 1, false},
        {1000ms, Party::rider("anna"), 399, true},
        {0ms, Party::rider("anna"), 1, true},
        {0ms, Party::rider("anna"), 1, false}}},
      {"a rider and an address are two parties, two riders too",
       {{0ms, Party::rider("anna"), 2000, true},
        {0ms, Party::rider("ben"), 2000, true},
        {0ms, v4(1), 1000, true},
        {0ms, Party::rider("anna"), 1, false}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    auto clock = std::make_shared<clock::ManualClock>();
    Budgets budgets(small(), clock);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& s = steps[i];
      clock->advance(s.after);
      const bool written = budgets.admit(s.party, true);
      EXPECT_EQ(written, s.written) << "step " << i;
      if (written) budgets.charge(s.party, s.bytes);
    }
  }
}

TEST(BudgetsTest, WhatABucketLeftOutIsToldOnceAWindowAndOnlyWhereCounted) {
  auto clock = std::make_shared<clock::ManualClock>();
  Budgets budgets(small(), clock);
  const Party flooder = v4(7);
  budgets.charge(flooder, 1000);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(budgets.admit(flooder, true));
  // A limited kind counts its own refusals: these are not the party's to tell.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(budgets.admit(flooder, false));
  EXPECT_TRUE(budgets.take_due().empty());  // the window is still open
  clock->advance(999ms);
  EXPECT_TRUE(budgets.take_due().empty());
  clock->advance(1ms);
  auto due = budgets.take_due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].party, "address 10.0.0.7");
  EXPECT_EQ(due[0].records, 5u);
  EXPECT_TRUE(budgets.take_due().empty());  // told once
  // The refill of that second let 100 bytes in; spent, the next refusals open a new window.
  EXPECT_TRUE(budgets.admit(flooder, true));
  budgets.charge(flooder, 200);
  EXPECT_FALSE(budgets.admit(flooder, true));
  EXPECT_FALSE(budgets.admit(flooder, true));
  EXPECT_TRUE(budgets.take_due().empty());
  // At the end every count is told, due or not.
  due = budgets.take_due(true);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].records, 2u);
}

TEST(BudgetsTest, AFullTableForgetsFullBucketsFirstThenTheFullestEighth) {
  auto clock = std::make_shared<clock::ManualClock>();
  Budgets budgets(small(), clock);  // eight parties
  // Seven spent parties and one that wrote nothing.
  for (std::uint8_t i = 1; i <= 7; ++i) {
    budgets.charge(v4(i), 1000);
    EXPECT_FALSE(budgets.admit(v4(i), true));
  }
  EXPECT_TRUE(budgets.admit(v4(8), true));
  EXPECT_EQ(budgets.size(), 8u);
  // A ninth: the full one goes, the spent ones stay spent.
  EXPECT_TRUE(budgets.admit(v4(9), true));
  EXPECT_EQ(budgets.size(), 8u);
  for (std::uint8_t i = 1; i <= 7; ++i) EXPECT_FALSE(budgets.admit(v4(i), true)) << int{i};
  // No full bucket left: the fullest eighth (one of eight) goes, here the ninth, which has 100
  // bytes left where the others have none.
  budgets.charge(v4(9), 900);
  EXPECT_TRUE(budgets.admit(v4(10), true));
  EXPECT_EQ(budgets.size(), 8u);
  for (std::uint8_t i = 1; i <= 7; ++i) EXPECT_FALSE(budgets.admit(v4(i), true)) << int{i};
  // Forgotten, it starts again with its whole burst.
  budgets.charge(v4(9), 999);
  EXPECT_TRUE(budgets.admit(v4(9), true));
  // Many new parties keep the table at its bound, and the spent ones stay spent.
  for (std::uint8_t i = 11; i < 200; ++i) (void)budgets.admit(v4(i), true);
  EXPECT_LE(budgets.size(), 8u);
  for (std::uint8_t i = 1; i <= 7; ++i) EXPECT_FALSE(budgets.admit(v4(i), true)) << int{i};
  // Every refusal is told once.
  std::uint64_t told = 0;
  for (const auto& count : budgets.take_due(true)) told += count.records;
  EXPECT_EQ(told, 4u * 7u);
}

TEST(PartyTest, AnAddressIsItsIpv4AddressOrIpv6Slash64WhateverThePort) {
  namespace ip = boost::asio::ip;
  const auto key = [](const char* text) { return text::address_party(text).key(); };
  EXPECT_EQ(key("127.0.0.1:1000"), key("127.0.0.1:2000"));
  EXPECT_EQ(
      key("127.0.0.1:1000"),
      text::address_party(ip::udp::endpoint(ip::make_address("127.0.0.1"), 5).address()).key());
  EXPECT_EQ(key("[::ffff:127.0.0.1]:3"), key("127.0.0.1:4"));
  EXPECT_NE(key("127.0.0.1:1000"), key("127.0.0.2:1000"));
  EXPECT_EQ(key("[2001:db8:1:2:aaaa::1]:5"), key("[2001:db8:1:2::9%3]:6"));
  EXPECT_NE(key("[2001:db8:1:2::1]:5"), key("[2001:db8:1:3::1]:5"));
  EXPECT_EQ(text::address_party("[2001:db8:1:2::1]:5").label(), "address 2001:db8:1:2::/64");
  EXPECT_EQ(text::address_party("127.0.0.1:5").label(), "address 127.0.0.1");
  EXPECT_EQ(text::address_party("not an address").kind(), Party::Kind::nobody);
  EXPECT_NE(Party::rider("127.0.0.1").key(), text::address_party("127.0.0.1:1").key());
  // A rider's name is escaped and kept short in its label; the key is of the whole name.
  EXPECT_EQ(Party::rider("a\"b\n").label(), R"(rider "a\"b\n")");
  EXPECT_NE(Party::rider(std::string(100, 'x')).key(),
            Party::rider(std::string(100, 'x') + "y").key());
}

TEST(ActingForTest, ScopesNestAndEnd) {
  EXPECT_EQ(ActingFor::current(), nullptr);
  {
    const ActingFor outer(v4(1));
    ASSERT_NE(ActingFor::current(), nullptr);
    EXPECT_EQ(ActingFor::current()->key(), v4(1).key());
    {
      const ActingFor inner(Party::rider("anna"));
      EXPECT_EQ(ActingFor::current()->key(), Party::rider("anna").key());
      const ActingFor nobody{Party{}};
      EXPECT_EQ(ActingFor::current(), nullptr);
    }
    EXPECT_EQ(ActingFor::current()->key(), v4(1).key());
  }
  EXPECT_EQ(ActingFor::current(), nullptr);
}

// The process's budgets, as every target charges them.
class PartyRecordsTest : public ::testing::Test {
 protected:
  testsupport::LogCapture logs;
  const Target target{"hollimar_server::budget_test"};
  const Budgets::Settings settings{};

  std::uint64_t bytes_of(std::string_view part) const {
    std::uint64_t bytes = 0;
    for (const auto& line : logs.find(part)) bytes += line.size();
    return bytes;
  }
};

TEST_F(PartyRecordsTest, AFloodingPartyWritesItsBurstAndAnotherPartysRecordsAreAllWritten) {
  const std::string text(300, 'c');
  constexpr int FLOOD = 2000;
  constexpr int HONEST = 50;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < FLOOD; ++i) {
    {
      const ActingFor flooder(v4(66));
      target.info("flood line", {{"n", i}, {"text", text}});
    }
    if (i % (FLOOD / HONEST) == 0) {
      const ActingFor honest(Party::rider("honest"));
      target.info("honest line", {{"n", i}});
    }
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(logs.count({"honest line"}), static_cast<std::size_t>(HONEST));
  // The whole lines as written, their frame included, within the burst and what refilled
  // meanwhile, and the one record that may overdraw it.
  const std::uint64_t written = bytes_of("flood line");
  const std::uint64_t line = logs.find("flood line").at(0).size();
  EXPECT_GE(written, settings.address.burst - line);
  EXPECT_LE(written, settings.address.burst + line +
                         static_cast<std::uint64_t>(
                             seconds * static_cast<double>(settings.address.per_second)) +
                         1);
  // The rest is counted, once the window has passed and a record of any party comes.
  const auto lines = logs.find("flood line").size();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<std::string> counts;
  while ((counts = logs.find({"address 10.0.0.66: ", "records over its log budget left out"}))
             .empty() &&
         std::chrono::steady_clock::now() < deadline) {
    {
      const ActingFor honest(Party::rider("honest"));
      target.trace("a later record");
    }
    std::this_thread::sleep_for(10ms);
  }
  std::uint64_t counted = 0;
  for (const auto& found : counts) {
    const auto at =
        found.find("address 10.0.0.66: ") + std::string_view("address 10.0.0.66: ").size();
    std::string digits = found.substr(at, found.find(' ', at) - at);
    std::erase(digits, ',');
    counted += std::stoull(digits);
  }
  EXPECT_EQ(counted, static_cast<std::uint64_t>(FLOOD) - lines);
  // Records of nobody (the stable's own) never count.
  for (int i = 0; i < 100; ++i) target.info("own line", {{"text", text}});
  EXPECT_EQ(logs.count({"own line"}), 100u);
}

TEST_F(PartyRecordsTest, ALimitedKindCountsWhatItsPartysBudgetLeftOutInItsOwnLine) {
  const Target& limited = target.limited();
  const std::string text(5000, 'd');
  constexpr std::uint64_t SENT = 200;
  {
    const ActingFor flooder(v4(77));
    for (std::uint64_t i = 0; i < SENT; ++i) limited.info("limited flood", {{"text", text}});
  }
  Limiter::process().close_all();
  const auto found =
      testsupport::limited_in_log(logs.text(), "limited flood", "limited flood text=");
  // Each written or counted once: the window's ten, less what the budget held back.
  EXPECT_EQ(found.records + found.left_out, SENT);
  EXPECT_LT(found.records, 10u);  // 5 KB lines: the burst holds fewer than ten
  EXPECT_GE(found.records, 1u);
  EXPECT_TRUE(logs.find("address 10.0.0.77: ").empty());  // not counted twice
}

}  // namespace
}  // namespace hollimar::log
