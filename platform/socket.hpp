// What sockets do differently from one system to the next, or keep where Asio does not look:
// the IPv6 flow label of an address, the reuse of a listener's address, the datagrams a UDP
// socket lost to a full buffer, the errors an unreachable peer leaves on a UDP socket, sending
// many datagrams at once, and keeping a socket from child processes.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace hollimar::platform {

// The flow label field of an IPv6 endpoint, in host order; 0 for IPv4. Asio's endpoints
// compare equal whatever it holds.
std::uint32_t ipv6_flow_info(const boost::asio::ip::udp::endpoint& endpoint);

// Whether a listening socket sets the reuse-address option before it binds.
bool listener_reuses_address();

// Datagrams the system dropped because the socket's receive buffer was full, counted since the
// socket was made (the counter SO_RXQ_OVFL reports with each receive); none where the system
// does not say (Windows).
std::optional<std::uint64_t> udp_receive_drops(boost::asio::ip::udp::socket& socket);

// The text users see for a socket's error: the system's own words ("Address already in use").
// Windows has no texts for its socket errors in the C runtime, so the common ones get the
// words Linux uses; any other keeps the library's text.
std::string socket_error_text(const boost::system::error_code& ec);

// Keeps a port-unreachable answer to one datagram from failing the socket's next receive, so a
// socket that serves many peers goes on when one of them closes its port. Windows reports it
// as a connection reset; an unconnected socket here hears nothing of it.
void ignore_port_unreachable(boost::asio::ip::udp::socket& socket);

// One datagram of a batch: its bytes and where they go. Both are borrowed for the call.
struct OutgoingDatagram {
  std::span<const std::uint8_t> bytes;
  const boost::asio::ip::udp::endpoint* to;
};

// Told of a datagram of a batch that the system refused: its index in the batch and why.
using RefusedDatagram = std::function<void(std::size_t, const boost::system::error_code&)>;

// Sends a batch in order on a non-blocking UDP socket and returns how many datagrams it dealt
// with, from the front: all of them, unless the socket's buffer filled, when the rest wait for
// room. A datagram the system refuses for another reason is reported to `refused` and passed
// over; the ones after it still go. Linux takes a whole batch in one call, where each datagram
// on its own would cost a call of its own; Windows sends them one by one.
std::size_t send_datagrams(boost::asio::ip::udp::socket& socket,
                           std::span<const OutgoingDatagram> batch, const RefusedDatagram& refused);

// Marks an open socket as not to be inherited by child processes. Windows makes every socket
// Asio opens inheritable; children get a list of their standard handles only, and the ports a
// stable listens on are kept from them a second way. Nothing to do here, where a child gets
// only descriptors 0 to 2. Best effort: a socket that cannot be marked works as before.
void keep_socket_from_children(std::uintptr_t native_socket);

template <typename Socket>
void keep_from_children(Socket& socket) {
  keep_socket_from_children(static_cast<std::uintptr_t>(socket.native_handle()));
}

}  // namespace hollimar::platform
