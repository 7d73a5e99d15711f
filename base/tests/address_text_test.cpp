/*
 * Pins the text form of UDP endpoints: IPv4 as address:port, IPv6 in square brackets so the port's
 * colon stands apart from the address's own, with a numeric scope inside the brackets.
 */
#include "base/address_text.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace hollimar::text {
namespace {

namespace ip = boost::asio::ip;
using PeerAddress = ip::udp::endpoint;

TEST(AddressTextTest, Ipv4DottedAndIpv6InBracketsWithScope) {
  EXPECT_EQ(address_text(PeerAddress(ip::make_address("10.1.2.3"), 31416)), "10.1.2.3:31416");
  EXPECT_EQ(address_text(PeerAddress(ip::make_address("::1"), 5)), "[::1]:5");
  auto scoped = ip::make_address_v6("fe80::1");
  scoped.scope_id(3);
  EXPECT_EQ(address_text(PeerAddress(scoped, 9)), "[fe80::1%3]:9");
}

}  // namespace
}  // namespace hollimar::text
