/*
 * Runs the socket helpers against real loopback sockets. The flow information is written into an
 * endpoint's raw bytes and read back, a listener is closed and opened again on its port, and
 * batches of datagrams are sent and compared with what arrives. Sockets bind to port 0, so the
 * system picks free ports and tests do not collide. The datagram tests number their payloads, send
 * from one socket, then empty the receiving ones, so loss, reordering and a wrong address all
 * show.
 */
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
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace hollimar::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

TEST(Ipv6FlowInfo, ReadsTheFieldAsioLeavesOut) {
  udp::endpoint v6(asio::ip::make_address("fe80::1"), 4000);
  sockaddr_in6 raw{};
  std::memcpy(&raw, v6.data(), sizeof raw);
  // The field is kept in network byte order and the function returns it in the host's, so without
  // htonl the comparison would fail on a little-endian machine.
  raw.sin6_flowinfo = htonl(0x000abcdeu);
  std::memcpy(v6.data(), &raw, sizeof raw);
  EXPECT_EQ(ipv6_flow_info(v6), 0x000abcdeu);
  EXPECT_EQ(v6, udp::endpoint(asio::ip::make_address("fe80::1"), 4000));  // Asio ignores it

  EXPECT_EQ(ipv6_flow_info(udp::endpoint(asio::ip::make_address("::1"), 4000)), 0u);
  // An IPv4 endpoint has no such field and gives 0, the same as an IPv6 one where it is not set.
  EXPECT_EQ(ipv6_flow_info(udp::endpoint(asio::ip::make_address("127.0.0.1"), 4000)), 0u);
}

// A listener opened as a stable opens its own.
tcp::acceptor listen_on(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4());
  // Has to come after open and before bind: the option acts on the bind that follows.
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
  // Waits until the close has reached the client. Only then does the client close, which keeps the
  // order of the two closes fixed.
  asio::read(client, asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  client.close();
  first.close();

  // The first listener is gone, so only the lingering connection could stand in the way. The new
  // one closes again at once.
  EXPECT_NO_THROW(listen_on(io, port));
}

// Non-blocking, so that drain() ends on an empty socket instead of waiting for another datagram.
udp::socket udp_on_loopback(asio::io_context& io) {
  udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  socket.non_blocking(true);
  return socket;
}

// What a socket holds now, in arrival order. Loopback delivers while the send runs, so
// everything sent is there once the send has returned.
std::vector<std::vector<std::uint8_t>> drain(udp::socket& socket) {
  std::vector<std::vector<std::uint8_t>> got;
  for (;;) {
    std::vector<std::uint8_t> buffer(2048);
    boost::system::error_code ec;
    const std::size_t n = socket.receive(asio::buffer(buffer), 0, ec);
    // An empty socket reports an error (would block), which is the normal way out of the loop.
    if (ec) break;
    buffer.resize(n);
    got.push_back(std::move(buffer));
  }
  return got;
}

// Writes the index into the first two bytes, low byte first, so size must be at least 2. Index 149
// gives 95 00 5A in hexadecimal.
std::vector<std::uint8_t> numbered(std::size_t i, std::size_t size = 3) {
  std::vector<std::uint8_t> bytes(size, 0x5A);
  bytes[0] = static_cast<std::uint8_t>(i);
  bytes[1] = static_cast<std::uint8_t>(i >> 8);
  return bytes;
}

struct Refusal {
  std::size_t index;
  boost::system::error_code ec;
};

// The refusals one send reports.
struct Refusals {
  std::vector<Refusal> seen;
  // The callback points back at this object, which must therefore stay in place until the send has
  // returned.
  RefusedDatagram record() {
    return [this](std::size_t i, const boost::system::error_code& ec) { seen.push_back({i, ec}); };
  }
};

TEST(SendDatagrams, ABatchOfManyCallsArrivesWholeAndInOrderAtEachPeer) {
  asio::io_context io;
  udp::socket sender = udp_on_loopback(io);
  udp::socket a = udp_on_loopback(io);
  udp::socket b = udp_on_loopback(io);
  const udp::endpoint to_a = a.local_endpoint();
  const udp::endpoint to_b = b.local_endpoint();

  // Past what one system call takes, and not a multiple of it.
  constexpr std::size_t count = 150;
  std::vector<std::vector<std::uint8_t>> bytes;
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(numbered(i));
  std::vector<OutgoingDatagram> batch;
  // Every third datagram goes to b, so the peers alternate within the batch: 50 for b and 100 for
  // a. The batch keeps pointers to the two endpoints, which must outlive it.
  for (std::size_t i = 0; i < count; ++i) batch.push_back({bytes[i], i % 3 == 0 ? &to_b : &to_a});

  Refusals refusals;
  EXPECT_EQ(send_datagrams(sender, batch, refusals.record()), count);
  EXPECT_TRUE(refusals.seen.empty());

  std::vector<std::vector<std::uint8_t>> want_a;
  std::vector<std::vector<std::uint8_t>> want_b;
  for (std::size_t i = 0; i < count; ++i) (i % 3 == 0 ? want_b : want_a).push_back(bytes[i]);
  EXPECT_EQ(drain(a), want_a);
  EXPECT_EQ(drain(b), want_b);
}

TEST(SendDatagrams, ARefusedDatagramIsReportedAndTheOnesAfterItStillGo) {
  asio::io_context io;
  udp::socket sender = udp_on_loopback(io);
  udp::socket peer = udp_on_loopback(io);
  const udp::endpoint to = peer.local_endpoint();

  // Longer than any UDP datagram can be: the system refuses it.
  const std::vector<std::vector<std::uint8_t>> bytes = {
      numbered(0), numbered(1, 70000), numbered(2), numbered(3), numbered(4, 70000)};
  std::vector<OutgoingDatagram> batch;
  for (const auto& b : bytes) batch.push_back({b, &to});

  Refusals refusals;
  // Refused datagrams count as dealt with: the result is 5 although only 3 arrive.
  EXPECT_EQ(send_datagrams(sender, batch, refusals.record()), bytes.size());
  ASSERT_EQ(refusals.seen.size(), 2u);
  EXPECT_EQ(refusals.seen[0].index, 1u);
  // Indexes are places in the whole batch, not counted anew after a refusal. This one is also the
  // last, so nothing follows to bring it to light.
  EXPECT_EQ(refusals.seen[1].index, 4u);
  EXPECT_TRUE(refusals.seen[0].ec && refusals.seen[1].ec);
  EXPECT_EQ(drain(peer), (std::vector<std::vector<std::uint8_t>>{bytes[0], bytes[2], bytes[3]}));
}

}  // namespace
}  // namespace hollimar::platform
