// The session table's caps: the whole table, and one address's share of it. Only addresses
// are made here; nothing is sent anywhere.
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
  // Adds a session from `from` when the table has room for it; returns what the table said.
  Room connect(const PeerAddress& from) {
    const Room room = table.room_for(from);
    if (room != Room::free) return room;
    ClientSession session;
    session.id = next_id++;
    session.sid = table.free_sid();
    session.peer = from;
    table.insert(std::move(session));
    return room;
  }

  SessionTable table;
  SessionId next_id = 1;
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
