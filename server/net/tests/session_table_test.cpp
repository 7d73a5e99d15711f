// The session table's caps: the whole table, one address's share of it, and one address's
// new sessions over time. Only addresses are made here; nothing is sent anywhere.
#include "server/net/session_table.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hollimar::engine {
namespace {

namespace ip = boost::asio::ip;
using Room = SessionTable::Room;

PeerAddress peer(const std::string& address, std::uint16_t port) {
  return {ip::make_address(address), port};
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

  SessionTable table;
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

// What the allowance remembers is bounded, and no number of new hosts flushes out one that has
// spent its own: 4,200 other ports each opening sixteen sessions, later than it, leave a spent
// port spent (the table forgot the allowance nearest to whole, which was the spent port's);
// hosts beyond a table full of allowances in use share one.
TEST_F(SessionTableTest, ManyNewHostsCannotFlushASpentAllowance) {
  const PeerAddress churner = peer("127.0.0.1", 40000);
  for (std::size_t i = 0; i < NEW_SESSIONS_AT_ONCE; ++i) ASSERT_EQ(connect(churner), Room::free);
  ASSERT_EQ(connect(churner), Room::new_too_soon);
  std::size_t beyond_table = 0;
  for (std::size_t n = 0; n < 4200; ++n) {
    now += std::chrono::microseconds(500);
    const PeerAddress from = peer("127.0.0.1", static_cast<std::uint16_t>(1000 + n));
    // The churner's and the first others' fill the table.
    const bool in_table = n + 1 < ALLOWANCES_KEPT;
    for (std::size_t i = 0; i < NEW_SESSIONS_AT_ONCE; ++i) {
      const Room room = connect(from);
      if (in_table) {
        ASSERT_EQ(room, Room::free) << n;
      } else if (room == Room::free) {
        ++beyond_table;
      }
    }
    if (const ClientSession* live = table.at(from)) {
      ASSERT_TRUE(table.erase(live->id));
    }
    ASSERT_LE(table.allowances_kept(), ALLOWANCES_KEPT);
  }
  EXPECT_EQ(connect(churner), Room::new_too_soon);
  // One allowance among the hosts beyond the table, and what it regained in the 2.1 s.
  EXPECT_LE(beyond_table, NEW_SESSIONS_AT_ONCE + 1);
  EXPECT_GE(beyond_table, NEW_SESSIONS_AT_ONCE);
  // Allowances come back with time as ever, and a whole one is forgotten to make room.
  now += NEW_SESSION_EVERY * NEW_SESSIONS_AT_ONCE;
  EXPECT_EQ(connect(churner), Room::free);
  for (std::size_t i = 0; i < NEW_SESSIONS_AT_ONCE; ++i) {
    ASSERT_EQ(connect(peer("127.0.0.1", 60000)), Room::free) << i;
  }
  EXPECT_EQ(connect(peer("127.0.0.1", 60000)), Room::new_too_soon);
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
