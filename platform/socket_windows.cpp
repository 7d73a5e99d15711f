// Sockets on Windows.
#include <winsock2.h>
// winsock2.h first: mswsock.h needs its types.
#include <mswsock.h>

#include <boost/asio/error.hpp>

#include "platform/socket.hpp"

namespace hollimar::platform {

// There the option would let another program bind the port the stable listens on, so it stays
// off.
bool listener_reuses_address() { return false; }

// Windows keeps no count of datagrams dropped for a full receive buffer.
std::optional<std::uint64_t> udp_receive_drops(boost::asio::ip::udp::socket&) {
  return std::nullopt;
}

std::string socket_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::asio::error::get_system_category()) {
    switch (ec.value()) {
      case WSAEADDRINUSE:
        return "Address already in use";
      case WSAEADDRNOTAVAIL:
        return "Cannot assign requested address";
      case WSAEACCES:
        return "Permission denied";
      case WSAECONNREFUSED:
        return "Connection refused";
      case WSAECONNRESET:
        return "Connection reset by peer";
      case WSAETIMEDOUT:
        return "Connection timed out";
      case WSAENETUNREACH:
        return "Network is unreachable";
      case WSAEHOSTUNREACH:
        return "No route to host";
      default:
        break;
    }
  }
  return ec.message();
}

void ignore_port_unreachable(boost::asio::ip::udp::socket& socket) {
  BOOL report = FALSE;
  DWORD returned = 0;
  // Best effort: without it a reset is one failed receive, which the callers skip.
  ::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
             &returned, nullptr, nullptr);
}

std::size_t send_datagrams(boost::asio::ip::udp::socket& socket,
                           std::span<const OutgoingDatagram> batch,
                           const RefusedDatagram& refused) {
  std::size_t done = 0;
  for (; done < batch.size(); ++done) {
    const OutgoingDatagram& d = batch[done];
    boost::system::error_code ec;
    socket.send_to(boost::asio::buffer(d.bytes.data(), d.bytes.size()), *d.to, 0, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      break;
    }
    if (ec) refused(done, ec);
  }
  return done;
}

void keep_socket_from_children(std::uintptr_t native_socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(native_socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace hollimar::platform
