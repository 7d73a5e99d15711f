// The parties' budgets of records: buckets that refill on a test clock, the guests' budget
// that every party without an account shares, counts of what they left out told once a window
// and paid for, a bounded table keyed by the parties' bytes, and the records of targets
// written for a party (plain and limited) with an honest party's records all there beside a
// flood, whatever the number of addresses.
#include "base/log_budget.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/address_text.hpp"
#include "base/host_key.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/rate.hpp"
#include "tests/support/log_capture.hpp"

namespace hollimar::log {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

Party v4(std::uint8_t last) {
  return Party::address(
      hosts::HostKey::of(ip::address_v4(ip::address_v4::bytes_type{10, 0, 0, last}), 9));
}

// A host of the 10/8 network by its number.
Party host(std::uint32_t n) {
  return Party::address(hosts::HostKey::of(ip::address_v4(0x0A000000u + n), 9));
}

// Two names whose 64-bit FNV-1a hash (the rider kind's byte first) is one number, found by a
// cycle search over 16-digit hexadecimal names: a table keyed by that hash gave them one bucket.
constexpr std::string_view COLLIDING_A = "9b7ff1328c47c44e";
constexpr std::string_view COLLIDING_B = "be17176fa7504068";

Budgets::Settings small() {
  Budgets::Settings s;
  s.address = {.per_second = 100, .at_once = 1000};
  s.rider = {.per_second = 400, .at_once = 2000};
  s.guests = {.per_second = 1, .at_once = 1'000'000};  // out of the way but where it is tested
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
      {"the refill is the rate's bytes a second, never past the burst",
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
      {"a rider has a rate of its own",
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
  EXPECT_EQ(due[0].party.label(), "address 10.0.0.7");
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

// Every party without an account, whatever their number, shares one budget beside its own:
// thousands of hosts write the guests' burst and refill, the rest counted in one count; a
// rider's budget is its own.
TEST(BudgetsTest, PartiesWithoutAnAccountShareTheGuestsBudget) {
  auto clock = std::make_shared<clock::ManualClock>();
  Budgets::Settings settings = small();
  settings.parties = 4096;
  settings.guests = {.per_second = 300, .at_once = 3000};
  Budgets budgets(settings, clock);
  std::uint64_t written = 0;
  for (std::uint32_t n = 0; n < 2000; ++n) {
    if (budgets.admit(host(n), true)) {
      budgets.charge(host(n), 100);
      ++written;
    }
  }
  EXPECT_EQ(written, 30u);
  // A peer's record that names no party (a limited kind's, outside any) is a guest's too.
  EXPECT_FALSE(budgets.admit(Party{}, true));
  EXPECT_TRUE(budgets.admit(Party::rider("anna"), true));
  budgets.charge(Party::rider("anna"), 1999);
  EXPECT_TRUE(budgets.admit(Party::rider("anna"), true));
  // The refill lets three more in, whoever asks.
  clock->advance(1000ms);
  for (std::uint32_t n = 5000; n < 5010; ++n) {
    if (budgets.admit(host(n), true)) {
      budgets.charge(host(n), 100);
      ++written;
    }
  }
  EXPECT_EQ(written, 33u);
  // One count for all that the guests' budget left out, not one a host.
  const auto due = budgets.take_due(true);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].party.kind(), Party::Kind::nobody);
  EXPECT_EQ(due[0].party.label(), "parties without an account");
  EXPECT_EQ(due[0].records, 2000u - 30u + 1u + 7u);
}

// A count line is paid for: from the bucket of the party it is about, past empty (a count is
// always told) but never below minus its burst; an address's also from the guests', and the
// guests' own count and the limited kinds' from the guests' alone.
TEST(BudgetsTest, CountLinesAreChargedToThePartyTheyAreAbout) {
  auto clock = std::make_shared<clock::ManualClock>();
  Budgets::Settings settings = small();
  settings.guests = {.per_second = 300, .at_once = 3000};
  Budgets budgets(settings, clock);
  const Party anna = Party::rider("anna");
  budgets.charge_count(anna, 1500);
  EXPECT_TRUE(budgets.admit(anna, true));  // 500 left
  budgets.charge_count(anna, 100'000);     // down to minus its burst, no further
  EXPECT_FALSE(budgets.admit(anna, true));
  clock->advance(5000ms);  // 2,000 refilled: back at 0
  EXPECT_FALSE(budgets.admit(anna, true));
  clock->advance(10ms);
  EXPECT_TRUE(budgets.admit(anna, true));

  budgets.charge_count(v4(1), 2000);  // the address's own, and 2,000 of the guests'
  EXPECT_FALSE(budgets.admit(v4(1), true));
  EXPECT_TRUE(budgets.admit(v4(2), true));
  budgets.charge_count(Party{}, 1000);  // the last of the guests'
  EXPECT_FALSE(budgets.admit(v4(2), true));
  EXPECT_FALSE(budgets.admit(Party{}, true));
  EXPECT_TRUE(budgets.admit(Party::rider("ben"), true));
}

// A count whose line the log writer did not take goes back and is told with the party's next
// one, also for a party the table forgot meanwhile and for the guests' count.
TEST(BudgetsTest, ACountFoldedBackIsToldWithTheNext) {
  auto clock = std::make_shared<clock::ManualClock>();
  Budgets budgets(small(), clock);
  budgets.charge(v4(1), 5000);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(budgets.admit(v4(1), true));
  clock->advance(1000ms);
  auto due = budgets.take_due();
  ASSERT_EQ(due.size(), 1u);
  budgets.fold_back(due[0]);
  EXPECT_TRUE(budgets.take_due().empty()) << "told a window later, not at once";
  EXPECT_FALSE(budgets.admit(v4(1), true));
  clock->advance(1000ms);
  due = budgets.take_due();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].records, 4u);
  // Folded back after its party was forgotten, and the guests' count.
  budgets.fold_back({v4(99), 7});
  budgets.fold_back({Party{}, 5});
  clock->advance(1000ms);
  std::uint64_t v4_99 = 0;
  std::uint64_t guests = 0;
  for (const auto& count : budgets.take_due()) {
    if (count.party == v4(99)) v4_99 += count.records;
    if (count.party == Party{}) guests += count.records;
  }
  EXPECT_EQ(v4_99, 7u);
  EXPECT_EQ(guests, 5u);
}

// Parties are told apart by their bytes: two names that one 64-bit FNV-1a hash maps to one
// number have buckets of their own, as have names alike in their first 64 bytes.
TEST(BudgetsTest, PartiesAreKeyedByTheirBytes) {
  auto clock = std::make_shared<clock::ManualClock>();
  Budgets budgets(small(), clock);
  const std::string long_name(100, 'x');
  const std::vector<std::pair<Party, Party>> pairs{
      {Party::rider(COLLIDING_A), Party::rider(COLLIDING_B)},
      {Party::rider(long_name), Party::rider(long_name + "y")},
      {Party::rider(std::string(64, 'x')), Party::rider(std::string(65, 'x'))},
      {Party::rider("127.0.0.1:1"), text::address_party("127.0.0.1:1")},
  };
  for (const auto& [spent, other] : pairs) {
    SCOPED_TRACE(other.label());
    EXPECT_NE(spent, other);
    budgets.charge(spent, 10'000);
    EXPECT_FALSE(budgets.admit(spent, true));
    EXPECT_TRUE(budgets.admit(other, true));
  }
  EXPECT_EQ(Party::rider(long_name), Party::rider(long_name));
  EXPECT_EQ(Party::rider("a\"b\n").label(), R"(rider "a\"b\n")");
}

// An address party is its host: each local program (a client, a friend's relay) is a party
// of its own, and so is each IPv4 address and IPv6 /64 whatever the port.
TEST(PartyTest, AnAddressPartyIsItsHost) {
  const auto party = [](const char* text) { return text::address_party(text); };
  EXPECT_NE(party("127.0.0.1:1000"), party("127.0.0.1:2000"));
  EXPECT_EQ(party("127.0.0.1:1000"),
            text::address_party(ip::udp::endpoint(ip::make_address("127.0.0.1"), 1000)));
  EXPECT_EQ(party("[::ffff:127.0.0.1]:3"), party("127.0.0.1:3"));
  EXPECT_EQ(party("203.0.113.7:1000"), party("203.0.113.7:2000"));
  EXPECT_EQ(party("[2001:db8:1:2:aaaa::1]:5"), party("[2001:db8:1:2::9%3]:6"));
  EXPECT_NE(party("[2001:db8:1:2::1]:5"), party("[2001:db8:1:3::1]:5"));
  EXPECT_EQ(party("[2001:db8:1:2::1]:5").label(), "address 2001:db8:1:2::/64");
  EXPECT_EQ(party("127.0.0.1:5").label(), "address 127.0.0.1:5");
  EXPECT_EQ(party("[::1]:5").label(), "address [::1]:5");
  EXPECT_EQ(party("203.0.113.7:5").label(), "address 203.0.113.7");
  EXPECT_EQ(party("not an address").kind(), Party::Kind::nobody);
}

TEST(ActingForTest, ScopesNestAndEnd) {
  EXPECT_EQ(ActingFor::current(), nullptr);
  {
    const ActingFor outer(v4(1));
    ASSERT_NE(ActingFor::current(), nullptr);
    EXPECT_EQ(*ActingFor::current(), v4(1));
    {
      const ActingFor inner(Party::rider("anna"));
      EXPECT_EQ(*ActingFor::current(), Party::rider("anna"));
      const ActingFor nobody{Party{}};
      EXPECT_EQ(ActingFor::current(), nullptr);
    }
    EXPECT_EQ(*ActingFor::current(), v4(1));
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
  // The number a count line gives ("address 1.2.3.4: 12,345 records over ...").
  static std::uint64_t counted_in(const std::string& line) {
    const auto end = line.find(" records over");
    if (end == std::string::npos) return 0;
    const auto from = line.rfind(' ', end - 1) + 1;
    std::string digits = line.substr(from, end - from);
    std::erase(digits, ',');
    return std::stoull(digits);
  }
  std::uint64_t counted(std::initializer_list<std::string_view> parts) const {
    std::uint64_t sum = 0;
    for (const auto& line : logs.find(parts)) sum += counted_in(line);
    return sum;
  }
  // The lines holding `part`, their frames included, came to the budget's burst (less the last
  // line, which may overdraw it) and at most to the burst, that line and what `seconds` refilled.
  void expect_within(std::string_view part, const rate::Rate& a, double seconds) const {
    const std::uint64_t written = bytes_of(part);
    const std::uint64_t line = logs.find(part).at(0).size();
    EXPECT_GE(written, a.at_once - line);
    EXPECT_LE(written, a.at_once + line +
                           static_cast<std::uint64_t>(seconds * static_cast<double>(a.per_second)) +
                           1);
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
  // The whole lines as written within the burst and what refilled meanwhile.
  expect_within("flood line", settings.address, seconds);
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
  std::uint64_t told = 0;
  for (const auto& found : counts) told += counted_in(found);
  EXPECT_EQ(told, static_cast<std::uint64_t>(FLOOD) - lines);
  // Records of nobody (the stable's own) never count.
  for (int i = 0; i < 100; ++i) target.info("own line", {{"text", text}});
  EXPECT_EQ(logs.count({"own line"}), 100u);
}

// A record is charged the bytes of its line as the writer gets it, whatever its target, level
// and fields (escapes included): a budget of exactly those bytes writes the line and refuses
// the next record, one byte more lets the next through.
TEST_F(PartyRecordsTest, ARecordIsChargedTheBytesOfItsLine) {
  const Target long_name{"hollimar_server::budget_test::a_target_with_a_long_name"};
  const Target short_name{"t"};
  struct Case {
    const char* name;
    std::string message;  // found in the line
    std::function<void()> write;
  };
  const std::string quoted = "say \"hi\"\n\tand \x01 go";
  const std::vector<Case> cases{
      {"plain", "charge plain", [&] { target.info("charge plain"); }},
      {"a short target", "charge short",
       [&] {
         short_name.warn("charge short", {{"n", 1}});
       }},
      {"a long target", "charge long",
       [&] {
         long_name.error("charge long", {{"big", 18446744073709551615ull}});
       }},
      {"escaped text", "charge escaped",
       [&] {
         target.debug("charge escaped", {{"text", quoted}, Field::display("shown", "two\nlines")});
       }},
      {"a limited target", "charge limited",
       [&] {
         target.limited().trace("charge limited", {{"x", 2.5}});
       }},
      {"a failure", "charge failure",
       [&] {
         target.failure(Level::warn, "charge failure",
                        std::make_exception_ptr(std::runtime_error("bad\nthing")));
       }},
  };
  const Party party = Party::rider("charged");
  // On a clock that stands still, so nothing refills between the two records.
  const auto with_rider_burst = [](std::uint64_t burst) {
    Budgets::Settings s;
    s.rider = {.per_second = 1, .at_once = burst};
    Budgets::process().reset(s, std::make_shared<clock::ManualClock>());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ActingFor acting(party);
    const auto& write = c.write;
    logs.clear();
    with_rider_burst(1'000'000);
    write();
    const auto written = logs.find(c.message);
    ASSERT_EQ(written.size(), 1u);
    const std::uint64_t bytes = written[0].size();
    for (const auto& [burst, lines] :
         std::vector<std::pair<std::uint64_t, std::size_t>>{{bytes, 1}, {bytes + 1, 2}}) {
      logs.clear();
      with_rider_burst(burst);
      write();
      write();
      EXPECT_EQ(logs.find(c.message).size(), lines) << "a burst of " << burst << " bytes";
    }
  }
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

// Thousands of hosts, each with a whole budget of its own, write the guests' burst and refill
// together; the rest is counted in one line, and a rider's records beside them are all written.
TEST_F(PartyRecordsTest, ThousandsOfHostsTogetherWriteOnlyTheGuestsBudget) {
  const std::string text(300, 'c');
  constexpr std::uint32_t HOSTS = 3000;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint32_t n = 0; n < HOSTS; ++n) {
    {
      const ActingFor one(host(n));
      target.info("host line", {{"n", n}, {"text", text}});
    }
    if (n % 100 == 0) {
      const ActingFor honest(Party::rider("honest"));
      target.info("honest line", {{"n", n}});
    }
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(logs.count({"honest line"}), static_cast<std::size_t>(HOSTS / 100));
  expect_within("host line", settings.guests, seconds);
  tell_budget_counts();
  EXPECT_EQ(
      counted({"parties without an account: ", "records over their shared log budget left out"}),
      HOSTS - logs.find("host line").size());
}

// A peer's records that name no party (a limited kind's outside any: a failed request, a
// malformed datagram) take their bytes from the guests' budget, and so do the kind's count
// lines; each record is written or counted once.
TEST_F(PartyRecordsTest, PeersRecordsNamingNoPartyArePaidByTheGuests) {
  auto clock = std::make_shared<clock::ManualClock>();
  Limiter limiter({}, clock);
  const Target limited("hollimar_server::budget_test_nobody", limiter);
  const std::string text(5000, 'e');
  constexpr std::uint64_t WINDOWS = 30;
  const auto started = std::chrono::steady_clock::now();
  for (std::uint64_t w = 0; w < WINDOWS; ++w) {
    for (int i = 0; i < 10; ++i) limited.warn("nobody's flood", {{"text", text}});
    clock->advance(1000ms);
    limiter.close_due();
  }
  limiter.close_all();
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto found =
      testsupport::limited_in_log(logs.text(), "nobody's flood", "nobody's flood text=");
  EXPECT_EQ(found.records + found.left_out, WINDOWS * 10);
  const std::uint64_t written = bytes_of("nobody's flood text=");
  EXPECT_LE(written, settings.guests.at_once + 5100 +
                         static_cast<std::uint64_t>(
                             seconds * static_cast<double>(settings.guests.per_second)));
  // The guests' budget is spent for every host now, a rider's is not.
  {
    const ActingFor guest(v4(3));
    target.info("guest after");
  }
  {
    const ActingFor rider(Party::rider("anna"));
    target.info("rider after");
  }
  EXPECT_FALSE(logs.has({"guest after"}));
  EXPECT_TRUE(logs.has({"rider after"}));
}

// Count lines never wait for the log writer: they are offered, and one the writer does not take
// goes back to be told, whole, with the party's next count.
TEST_F(PartyRecordsTest, ACountLineTheWriterRefusesIsToldWithTheNext) {
  Budgets::Settings quick;
  quick.address = {.per_second = 1, .at_once = 1000};  // the flood's debt outlasts the test
  quick.window = 20ms;
  Budgets::process().reset(quick);
  const std::string text(300, 'f');
  const auto flood = [&](int records) {
    const ActingFor flooder(v4(5));
    for (int i = 0; i < records; ++i) target.info("flood", {{"text", text}});
  };
  // Told on the next record of any party once the window has passed.
  const auto poke_until = [&](const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      const ActingFor other(Party::rider("poke"));
      target.trace("poke");
      std::this_thread::sleep_for(5ms);
    }
    return done();
  };
  flood(100);
  const auto written = logs.find("flood text=").size();
  ASSERT_LT(written, 100u);
  logs.refuse_offers(true);
  const auto refused_count = [&] {
    for (const auto& line : logs.refused()) {
      if (line.find("address 10.0.0.5: ") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(poke_until(refused_count));
  EXPECT_TRUE(logs.find("records over its log budget left out").empty());
  logs.refuse_offers(false);
  flood(10);
  const auto counts = [&] { return logs.find("address 10.0.0.5: "); };
  ASSERT_TRUE(poke_until([&] { return !counts().empty(); }));
  ASSERT_EQ(counts().size(), 1u);
  EXPECT_EQ(counted_in(counts()[0]), 110 - written);
}

// At the end every count is told: one line for each party up to ten, then one for the rest.
TEST_F(PartyRecordsTest, EveryCountIsToldAtTheEnd) {
  Budgets::Settings spent;
  spent.address = {.per_second = 1, .at_once = 100};
  Budgets::process().reset(spent);
  const std::string text(200, 'o');
  constexpr std::uint32_t PARTIES = 15;
  std::uint64_t left_out = 0;
  for (std::uint32_t n = 1; n <= PARTIES; ++n) {
    const ActingFor party(host(n));
    for (std::uint32_t i = 0; i < n + 1; ++i) target.info("over", {{"n", n}, {"text", text}});
    left_out += n;  // the first of each is written, overdrawing the bucket
  }
  tell_budget_counts();
  const auto each = logs.find("records over its log budget left out");
  const auto rest = logs.find("records over their log budgets left out");
  EXPECT_EQ(each.size(), 10u);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_NE(rest[0].find("5 other parties: "), std::string::npos) << rest[0];
  std::uint64_t told = counted_in(rest[0]);
  for (const auto& line : each) told += counted_in(line);
  EXPECT_EQ(told, left_out);
}

}  // namespace
}  // namespace hollimar::log
