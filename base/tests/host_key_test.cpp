// Which host an address is: an IPv4 address or IPv6 /64 whatever the port, a loopback address
// with its port; the same from an endpoint and from the text the log shows of it.
#include "base/host_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/address_text.hpp"

namespace hollimar::hosts {
namespace {

namespace ip = boost::asio::ip;

HostKey key_of(const char* address, std::uint16_t port) {
  return HostKey::of(ip::make_address(address), port);
}

TEST(HostKeyTest, AHostIsAnAddressOrASlash64OrALoopbackAddressWithItsPort) {
  struct Case {
    const char* address;
    std::uint16_t port;
    std::string text;
    bool loopback;
  };
  const std::vector<Case> cases{
      {"203.0.113.7", 5000, "203.0.113.7", false},
      {"::ffff:203.0.113.7", 6000, "203.0.113.7", false},
      {"2001:db8:1:2:aaaa::1", 5, "2001:db8:1:2::/64", false},
      {"127.0.0.1", 5000, "127.0.0.1:5000", true},
      {"127.4.5.6", 80, "127.4.5.6:80", true},
      {"::ffff:127.0.0.1", 5000, "127.0.0.1:5000", true},
      {"::1", 5000, "[::1]:5000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const HostKey key = key_of(c.address, c.port);
    EXPECT_EQ(key.text(), c.text);
    EXPECT_EQ(key.loopback(), c.loopback);
    // What the log shows of the endpoint names the same host.
    const auto text = text::address_text(ip::udp::endpoint(ip::make_address(c.address), c.port));
    EXPECT_EQ(HostKey::parse(text), key) << text;
    EXPECT_EQ(HostKey::from_bytes(key.bytes()), key);
  }
}

TEST(HostKeyTest, HostsAreApartExactlyWhereOnePeerEnds) {
  // One host: the port of a remote address, the rest of a /64, the scope.
  EXPECT_EQ(key_of("203.0.113.7", 1), key_of("203.0.113.7", 2));
  EXPECT_EQ(key_of("2001:db8:1:2::1", 1), key_of("2001:db8:1:2:ffff::9", 2));
  EXPECT_EQ(HostKey::parse("[2001:db8:1:2::1%3]:5"), key_of("2001:db8:1:2::1", 5));
  // Two hosts: each local program (a client, a friend's relay), each address, each /64.
  EXPECT_NE(key_of("127.0.0.1", 1), key_of("127.0.0.1", 2));
  EXPECT_NE(key_of("127.0.0.1", 1), key_of("127.0.0.2", 1));
  EXPECT_NE(key_of("::1", 1), key_of("127.0.0.1", 1));
  EXPECT_NE(key_of("203.0.113.7", 1), key_of("203.0.113.8", 1));
  EXPECT_NE(key_of("2001:db8:1:2::1", 1), key_of("2001:db8:1:3::1", 1));
  // A remote IPv4 address and a /64 whose first bytes it shares.
  EXPECT_NE(key_of("32.1.13.184", 1), key_of("2001:db8::1", 1));
}

TEST(HostKeyTest, OnlyTheTextsTheLogWritesAndTheBytesAKeyHasAreRead) {
  for (const char* text : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "127.0.0.1:5x",
                           "::1:5", "[::1]", "host:5", "[1.2.3.4]:5x"}) {
    EXPECT_FALSE(HostKey::parse(text).has_value()) << text;
  }
  std::array<std::uint8_t, HostKey::SIZE> bytes{};
  EXPECT_FALSE(HostKey::from_bytes(bytes).has_value());  // no kind
  bytes[0] = static_cast<std::uint8_t>(HostKey::Kind::ipv4);
  bytes[18] = 1;  // a port on a remote address
  EXPECT_FALSE(HostKey::from_bytes(bytes).has_value());
  EXPECT_FALSE(HostKey::from_bytes(std::span(bytes).first(4)).has_value());
}

}  // namespace
}  // namespace hollimar::hosts
