// What sockets do differently from one system to the next, or keep where Asio does not look:
// the IPv6 flow label of an address and the reuse of a listener's address.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>

namespace hollimar::platform {

// The flow label field of an IPv6 endpoint, in host order; 0 for IPv4. Asio's endpoints
// compare equal whatever it holds.
std::uint32_t ipv6_flow_info(const boost::asio::ip::udp::endpoint& endpoint);

// Whether a listening socket sets the reuse-address option before it binds.
bool listener_reuses_address();

}  // namespace hollimar::platform
