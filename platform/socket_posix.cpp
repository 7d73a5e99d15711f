// Sockets on Linux.
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include "platform/socket.hpp"

namespace hollimar::platform {

// Lets a restarted stable take its port back while connections of its last run linger.
bool listener_reuses_address() { return true; }

std::optional<std::uint64_t> udp_receive_drops(boost::asio::ip::udp::socket& socket) {
  // The socket's memory figures end with its drop count, the one SO_RXQ_OVFL hands out with
  // each receive; read here once, so receives need no control message.
  std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t size = sizeof meminfo;
  if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_MEMINFO, meminfo, &size) != 0 ||
      size < sizeof(std::uint32_t) * (SK_MEMINFO_DROPS + 1)) {
    return std::nullopt;
  }
  return meminfo[SK_MEMINFO_DROPS];
}

std::string socket_error_text(const boost::system::error_code& ec) { return ec.message(); }

void ignore_port_unreachable(boost::asio::ip::udp::socket&) {}

void keep_socket_from_children(std::uintptr_t) {}

}  // namespace hollimar::platform
