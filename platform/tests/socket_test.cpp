#include "platform/socket.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <cstring>

namespace hollimar::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

TEST(Ipv6FlowInfo, ReadsTheFieldAsioLeavesOut) {
  udp::endpoint v6(asio::ip::make_address("fe80::1"), 4000);
  sockaddr_in6 raw{};
  std::memcpy(&raw, v6.data(), sizeof raw);
  raw.sin6_flowinfo = htonl(0x000abcdeu);
  std::memcpy(v6.data(), &raw, sizeof raw);
  EXPECT_EQ(ipv6_flow_info(v6), 0x000abcdeu);
  EXPECT_EQ(v6, udp::endpoint(asio::ip::make_address("fe80::1"), 4000));  // Asio ignores it

  EXPECT_EQ(ipv6_flow_info(udp::endpoint(asio::ip::make_address("::1"), 4000)), 0u);
  EXPECT_EQ(ipv6_flow_info(udp::endpoint(asio::ip::make_address("127.0.0.1"), 4000)), 0u);
}

// A listener opened as a stable opens its own.
tcp::acceptor listen_on(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4());
  if (listener_reuses_address()) acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  acceptor.listen();
  return acceptor;
}

TEST(ListenerReusesAddress, ARestartedListenerTakesItsPortBackWhileAConnectionLingers) {
  asio::io_context io;
  tcp::acceptor first = listen_on(io, 0);
  const std::uint16_t port = first.local_endpoint().port();
  tcp::socket client(io);
  client.connect(first.local_endpoint());
  tcp::socket served = first.accept();
  // The listening side closes first, so its end of the connection lingers on the port.
  served.close();
  char byte = 0;
  boost::system::error_code ec;
  asio::read(client, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  client.close();
  first.close();

  EXPECT_NO_THROW(listen_on(io, port));
}

}  // namespace
}  // namespace hollimar::platform
