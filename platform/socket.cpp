// What both systems' sockets share; the rest is in socket_posix.cpp and socket_windows.cpp.
#include "platform/socket.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <cstring>

namespace hollimar::platform {

std::uint32_t ipv6_flow_info(const boost::asio::ip::udp::endpoint& endpoint) {
  if (!endpoint.address().is_v6()) return 0;
  sockaddr_in6 address{};
  std::memcpy(&address, endpoint.data(), sizeof address);
  return ntohl(address.sin6_flowinfo);
}

}  // namespace hollimar::platform
