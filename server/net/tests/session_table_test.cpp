// The session table's caps: the whole table, one address's share of it, and one address's
// new sessions over time. Only addresses are made here; nothing is sent anywhere.
#include "server/net/session_table.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/address_text.hpp"

namespace hollimar::engine {
namespace {

namespace ip = boost::asio::ip;
using Room = SessionTable::Room;

PeerAddress peer(const std::string& address, std::uint16_t port) {
  return {ip::make_address(address), port};
}

// The allowance table's key of a peer's host.
HostAllowances::Key key_of(const PeerAddress& from) {
  HostAllowances::Key key{};
  std::ranges::copy(hosts::HostKey::of(from).bytes(), key.begin());
  return key;
}

// A host of the /64 number `n` of the /48 2001:db8:`site`::/48.
PeerAddress in_site(const char* site, std::size_t n) {
  return peer(fmt::format("2001:db8:{}:{:x}::1", site, n), 5000);
}

class SessionTableTest : public ::testing::Test {
 protected:
  // Adds a session from `from` when the table has room for it, in place of the live one at
  // that address if there is one, as the engine does; returns what the table said.
  Room connect(const PeerAddress& from) {
    const ClientSession* live = table.at(from);
    const Room room = table.room_for(from, now, live != nullptr);
    if (room != Room::free) return room;
    if (live != nullptr) table.erase(live->id);
    ClientSession session;
    session.id = next_id++;
    session.sid = table.free_sid();
    session.peer = from;
    table.insert(std::move(session), now);
    return room;
  }
  // A connect whose session, if it gets one, ends at once; whether it got one.
  bool connect_and_end(const PeerAddress& from) {
    if (connect(from) != Room::free) return false;
    return table.erase(table.at(from)->id);
  }

  SessionTable table{HostAllowances::Seed{7, 11}};
  SessionId next_id = 1;
  Instant now{std::chrono::hours(1)};
};

TEST_F(SessionTableTest, ANinthSessionFromOneAddressIsRefusedUntilOneEnds) {
  for (std::uint16_t port = 1; port <= MAX_SESSIONS_PER_ADDRESS; ++port) {
    ASSERT_EQ(connect(peer("203.0.113.7", port)), Room::free);
  }
  EXPECT_EQ(connect(peer("203.0.113.7", 100)), Room::address_full);
  // The same host seen through a dual-stack socket is the same address.
  EXPECT_EQ(connect(peer("::ffff:203.0.113.7", 101)), Room::address_full);
  // Other addresses, also its neighbour, still get in.
  EXPECT_EQ(connect(peer("203.0.113.8", 1)), Room::free);
  EXPECT_EQ(connect(peer("2001:db8::1", 1)), Room::free);

  ASSERT_TRUE(table.erase(3));
  EXPECT_FALSE(table.erase(3));
  EXPECT_EQ(connect(peer("203.0.113.7", 100)), Room::free);
  EXPECT_EQ(connect(peer("203.0.113.7", 102)), Room::address_full);
}

TEST_F(SessionTableTest, AnIpv6HostCountsByItsSlash64Network) {
  for (std::uint16_t host = 1; host <= MAX_SESSIONS_PER_ADDRESS; ++host) {
    ASSERT_EQ(connect(peer("2001:db8:0:5::" + std::to_string(host), 4000)), Room::free);
  }
  EXPECT_EQ(connect(peer("2001:db8:0:5:ffff::9", 4000)), Room::address_full);
  EXPECT_EQ(connect(peer("2001:db8:0:6::1", 4000)), Room::free);
}

// A sender that replaces its own session again and again (a fresh token each time) gets
// NEW_SESSIONS_AT_ONCE sessions and then one every NEW_SESSION_EVERY; its live session stays
// as it is meanwhile. A loopback address counts by its port, a host by its address; another
// host's, or another port's, allowance is its own.
TEST_F(SessionTableTest, NewSessionsFromOneHostAreCountedOverTime) {
  struct Case {
    const char* churner;
    PeerAddress from;
    PeerAddress same_allowance;   // counted with the churner
    PeerAddress other_allowance;  // not counted with it
  };
  for (const Case& c : {
           Case{"an IPv4 host", peer("203.0.113.7", 5000), peer("203.0.113.7", 5001),
                peer("203.0.113.8", 5000)},
           Case{"an IPv6 host", peer("2001:db8:0:5::1", 5000), peer("2001:db8:0:5::2", 5000),
                peer("2001:db8:0:6::1", 5000)},
           Case{"a loopback port", peer("127.0.0.1", 5000), peer("::ffff:127.0.0.1", 5000),
                peer("127.0.0.1", 5001)},
       }) {
    SCOPED_TRACE(c.churner);
    table = SessionTable();
    for (std::size_t i = 0; i < NEW_SESSIONS_AT_ONCE; ++i) ASSERT_EQ(connect(c.from), Room::free);
    const SessionId live = table.at(c.from)->id;
    EXPECT_EQ(connect(c.from), Room::new_too_soon);
    EXPECT_EQ(table.at(c.from)->id, live);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(connect(c.same_allowance), Room::new_too_soon);
    EXPECT_EQ(connect(c.other_allowance), Room::free);

    now += NEW_SESSION_EVERY - std::chrono::milliseconds(1);
    EXPECT_EQ(connect(c.from), Room::new_too_soon);
    now += std::chrono::milliseconds(1);
    EXPECT_EQ(connect(c.from), Room::free);
    EXPECT_EQ(connect(c.from), Room::new_too_soon);
    // Left alone long enough, the whole allowance is back.
    now += NEW_SESSION_EVERY * NEW_SESSIONS_AT_ONCE;
    for (std::size_t i = 0; i < NEW_SESSIONS_AT_ONCE; ++i) ASSERT_EQ(connect(c.from), Room::free);
    EXPECT_EQ(connect(c.from), Room::new_too_soon);
  }
}

// A host that spent its allowance stays spent while others come: 32 other hosts, all of its
// own set of the allowance table (four times what a set holds, so the set is full from the
// eighth on), each opening all but one of its sixteen later than it (so each is whole sooner),
// give it nothing back. The full set forgets the newcomer whole soonest each time, and each
// newcomer gets its own.
TEST_F(SessionTableTest, ManyNewHostsCannotFlushASpentAllowance) {
  const PeerAddress churner = peer("127.0.0.1", 40000);
  const std::size_t set = table.allowances().set_of(key_of(churner));
  std::vector<PeerAddress> aimed;
  for (std::uint32_t n = 0; aimed.size() < 4 * HostAllowances::WAYS; ++n) {
    ASSERT_LT(n, 16'000'000u);
    const PeerAddress from(ip::address_v4(0x7F010000 + n), 5000);  // 127.1.0.0 onward
    if (table.allowances().set_of(key_of(from)) == set) aimed.push_back(from);
  }
  for (std::size_t i = 0; i < NEW_SESSIONS_AT_ONCE; ++i) ASSERT_EQ(connect(churner), Room::free);
  ASSERT_EQ(connect(churner), Room::new_too_soon);
  for (std::size_t n = 0; n < aimed.size(); ++n) {
    now += std::chrono::microseconds(500);
    for (std::size_t i = 0; i + 1 < NEW_SESSIONS_AT_ONCE; ++i) {
      ASSERT_EQ(connect(aimed[n]), Room::free) << n;
    }
    ASSERT_TRUE(table.erase(table.at(aimed[n])->id));
    ASSERT_EQ(connect(churner), Room::new_too_soon) << n;
  }
  // The set holds the churner and the seven latest newcomers, and nothing else is in use.
  EXPECT_EQ(table.allowances_in_use(now), HostAllowances::WAYS);
  EXPECT_EQ(connect(aimed.back()), Room::free);
  EXPECT_EQ(connect(aimed.back()), Room::new_too_soon);
  // Allowances come back with time as ever.
  now += NEW_SESSION_EVERY * NEW_SESSIONS_AT_ONCE;
  EXPECT_EQ(connect(churner), Room::free);
}

// No number of hosts keeps a new one out: once more hosts than the allowance table holds have
// their allowances in use (one session each, all within the 4 s that keeps one in use), a new
// host, and each of the last ones, still gets its own sixteen at once and is then refused. A
// full set forgot the host whole soonest, which gives a sender of that many hosts nothing it
// did not already have through the hosts that came after it.
TEST_F(SessionTableTest, AHostBeyondAFullAllowanceTableGetsItsOwnAllowance) {
  const std::size_t hosts = ALLOWANCES_KEPT + ALLOWANCES_KEPT / 4;
  ASSERT_EQ(table.allowances().capacity(), ALLOWANCES_KEPT);
  const Instant first = now;
  const auto address = [](std::size_t n) {  // 10.0.0.0 onward
    return PeerAddress(ip::address_v4(static_cast<std::uint32_t>(0x0A000000 + n)), 5000);
  };
  for (std::size_t n = 0; n < hosts; ++n) {
    now += std::chrono::microseconds(20);
    const PeerAddress from = address(n);
    ASSERT_EQ(connect(from), Room::free) << n;
    ASSERT_TRUE(table.erase(table.at(from)->id));
  }
  ASSERT_LT(now - first, NEW_SESSION_EVERY);
  // Most sets are full (hashing leaves some with fewer than eight hosts), and none is more.
  EXPECT_LE(table.allowances_in_use(now), ALLOWANCES_KEPT);
  EXPECT_GT(table.allowances_in_use(now), ALLOWANCES_KEPT * 3 / 4);
  for (const PeerAddress& from : {peer("192.0.2.1", 5000), address(hosts - 1)}) {
    SCOPED_TRACE(address_text(from));
    const std::size_t owed =
        from == address(hosts - 1) ? NEW_SESSIONS_AT_ONCE - 1 : NEW_SESSIONS_AT_ONCE;
    for (std::size_t i = 0; i < owed; ++i) ASSERT_EQ(connect(from), Room::free) << i;
    EXPECT_EQ(connect(from), Room::new_too_soon);
  }
}

// An IPv6 /48 has an allowance of its own beside each of its /64s': a sender minting /64s of
// one /48 gets the /48's sixty-four at once, then one a second, while another /48 is untouched.
TEST_F(SessionTableTest, TheSlash64sOfOneSlash48MeetItsAllowance) {
  std::size_t n = 0;
  for (; n < NEW_SESSIONS_AT_ONCE_PER_SITE; ++n) {
    ASSERT_EQ(connect(in_site("aa", n)), Room::free) << n;
  }
  EXPECT_EQ(connect(in_site("aa", n)), Room::new_too_soon);
  // Also a /64 that still has most of its own allowance, and a reconnect in place of itself.
  EXPECT_EQ(connect(in_site("aa", 0)), Room::new_too_soon);
  EXPECT_EQ(connect(peer("2001:db8:aa:1::2", 5000)), Room::new_too_soon);
  // The neighbouring /48 is a site of its own.
  for (std::size_t m = 0; m < NEW_SESSIONS_AT_ONCE_PER_SITE; ++m) {
    ASSERT_EQ(connect(in_site("ab", m)), Room::free) << m;
  }
  now += NEW_SESSION_EVERY_PER_SITE - std::chrono::milliseconds(1);
  EXPECT_EQ(connect(in_site("aa", n)), Room::new_too_soon);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(connect(in_site("aa", n)), Room::free);
  EXPECT_EQ(connect(in_site("aa", n + 1)), Room::new_too_soon);
}

// A sender minting a new /64 of one /48 every millisecond gets the /48's sixty-four at once and
// then one a second, and no more: each fresh /64 has the half of its own allowance that a
// session from the /48's reserve costs, so the reserve makes no difference to it.
TEST_F(SessionTableTest, MintingSlash64sGetsTheSlash48sAllowanceAndNoMore) {
  const Instant start = now;
  std::size_t got = 0;
  for (std::size_t n = 0; n <= 60'000; ++n) {  // 60 s
    if (connect_and_end(in_site("bb", n))) ++got;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now - start).count();
    ASSERT_LE(got, NEW_SESSIONS_AT_ONCE_PER_SITE + static_cast<std::size_t>(seconds)) << n;
    now += std::chrono::milliseconds(1);
  }
  EXPECT_EQ(got, NEW_SESSIONS_AT_ONCE_PER_SITE + 60);
}

// Five /64s of one /48 (customers of one provider, say) that spend their own allowances and
// then ask again every 10 ms, each session ended at once, leave the /48's reserve to their
// neighbours: a sixth /64 asking once a second gets in at once, and again every 32 s (what
// half its own allowance takes to come back) for as long as the five go on. The five get the
// rest: the /48's allowance is used up to its reserve, and no further.
TEST_F(SessionTableTest, Slash64sSpendingTheirOwnAgainAndAgainLeaveTheSlash48sReserve) {
  constexpr std::size_t hammering = 5;
  constexpr std::size_t seconds = 180;
  std::size_t hammered = 0;
  for (std::size_t n = 0; n < hammering; ++n) {
    for (std::size_t i = 0; i < NEW_SESSIONS_AT_ONCE; ++i) {
      hammered += connect_and_end(in_site("aa", n));
    }
  }
  // The first two take their sixteen from the /48's open half; the next three one or two from
  // its reserve, which costs them half their own allowance a session.
  EXPECT_EQ(hammered, 2 * NEW_SESSIONS_AT_ONCE + 3 * 2);
  const Instant start = now;
  std::vector<std::chrono::milliseconds> neighbour;  // when the sixth got in, from the start
  for (std::size_t tick = 0; tick < seconds * 100; ++tick) {
    for (std::size_t n = 0; n < hammering; ++n) hammered += connect_and_end(in_site("aa", n));
    if (tick % 100 == 0 && connect_and_end(in_site("aa", 0xbeef))) {
      neighbour.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
    }
    now += std::chrono::milliseconds(10);
  }
  ASSERT_FALSE(neighbour.empty());
  EXPECT_LE(neighbour.front(), std::chrono::seconds(3));
  const std::size_t used = hammered + neighbour.size();
  EXPECT_GE(used, NEW_SESSIONS_AT_ONCE_PER_SITE - SITE_RESERVE + seconds - 1);
  EXPECT_LE(used, NEW_SESSIONS_AT_ONCE_PER_SITE + seconds);
  // Again and again: never 40 s without a session, to the end.
  neighbour.push_back(std::chrono::seconds(seconds));
  for (std::size_t i = 1; i < neighbour.size(); ++i) {
    EXPECT_LE(neighbour[i] - neighbour[i - 1], std::chrono::seconds(40)) << i;
  }
}

// The allowance table's work is one set, however full: a new host takes the place of the entry
// of its own set whose allowance is whole soonest, and every other entry, in its set and in the
// others, keeps what it had. A small table (four sets) shows it.
TEST(HostAllowancesTest, AFullTableForgetsOnlyTheEntryOfTheNewHostsSetWholeSoonest) {
  const rate::Rate rate{1, 16};  // a unit a second, sixteen at once
  HostAllowances table(4, {0x1234, 0x5678});
  ASSERT_EQ(table.capacity(), 4 * HostAllowances::WAYS);
  const auto key = [](std::size_t n) {
    HostAllowances::Key k{};
    const auto host = hosts::HostKey::of(ip::make_address_v4(static_cast<std::uint32_t>(n + 1)), 0);
    std::ranges::copy(host.bytes(), k.begin());
    return k;
  };
  // Keys enough to fill every set, each spent at its own instant (so the one whole soonest in
  // a set is the one spent first).
  Instant now{std::chrono::hours(1)};
  std::vector<std::vector<HostAllowances::Key>> by_set(4);
  for (std::size_t n = 0; std::ranges::any_of(by_set, [](const auto& s) { return s.size() < 8; });
       ++n) {
    ASSERT_LT(n, 1000u);
    const auto k = key(n);
    auto& set = by_set[table.set_of(k)];
    if (set.size() == HostAllowances::WAYS) continue;
    now += std::chrono::milliseconds(10);
    table.take(k, now, rate, 16);
    set.push_back(k);
  }
  ASSERT_EQ(table.in_use(now), table.capacity());
  for (const auto& set : by_set) {
    for (const auto& k : set) ASSERT_FALSE(table.holds(k, now, rate, 1));
  }
  // Newcomers, each spending its allowance later than every entry there is.
  for (std::size_t n = 1000; n < 1000 + 64; ++n) {
    const auto k = key(n);
    const std::size_t s = table.set_of(k);
    now += std::chrono::milliseconds(10);
    ASSERT_TRUE(table.holds(k, now, rate, 16));  // no entry: whole
    table.take(k, now, rate, 16);
    EXPECT_FALSE(table.holds(k, now, rate, 1)) << "its own entry now";
    // The oldest of its set is forgotten (its allowance whole again), nobody else.
    EXPECT_TRUE(table.holds(by_set[s].front(), now, rate, 16));
    by_set[s].erase(by_set[s].begin());
    by_set[s].push_back(k);
    for (const auto& set : by_set) {
      for (const auto& other : set) {
        if (other != k) {
          ASSERT_FALSE(table.holds(other, now, rate, 1));
        }
      }
    }
    ASSERT_EQ(table.in_use(now), table.capacity());
  }
}

TEST_F(SessionTableTest, LoopbackAddressesFillTheWholeTable) {
  const char* const loopbacks[] = {"127.0.0.1", "127.4.5.6", "::1", "::ffff:127.0.0.1"};
  for (std::size_t i = 0; i < MAX_SESSIONS; ++i) {
    const auto port = static_cast<std::uint16_t>(1000 + i);
    ASSERT_EQ(connect(peer(loopbacks[i % 4], port)), Room::free) << i;
  }
  EXPECT_EQ(table.size(), MAX_SESSIONS);
  EXPECT_EQ(connect(peer("127.0.0.1", 9)), Room::table_full);
  EXPECT_EQ(connect(peer("198.51.100.1", 9)), Room::table_full);
}

TEST_F(SessionTableTest, FindsSessionsByIdAndAddressAndGivesTheSmallestFreeSid) {
  ASSERT_EQ(connect(peer("127.0.0.1", 5000)), Room::free);
  ASSERT_EQ(connect(peer("127.0.0.1", 5001)), Room::free);
  ASSERT_NE(table.at(peer("127.0.0.1", 5001)), nullptr);
  EXPECT_EQ(table.at(peer("127.0.0.1", 5001))->id, 2u);
  EXPECT_EQ(table.at(peer("127.0.0.1", 5002)), nullptr);
  EXPECT_EQ(table.find(1)->sid, 1);
  EXPECT_EQ(table.free_sid(), 3);
  ASSERT_TRUE(table.erase(1));
  EXPECT_FALSE(table.contains(peer("127.0.0.1", 5000)));
  EXPECT_EQ(table.find(1), nullptr);
  EXPECT_EQ(table.free_sid(), 1);
}

}  // namespace
}  // namespace hollimar::engine
