// Sockets on Linux.
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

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

std::size_t send_datagrams(boost::asio::ip::udp::socket& socket,
                           std::span<const OutgoingDatagram> batch,
                           const RefusedDatagram& refused) {
  // Handed to the system this many at a time: headers on the stack, and a bound on one call.
  constexpr std::size_t chunk = 64;
  // Each call sets the entries it hands over.
  std::array<mmsghdr, chunk> headers;
  std::array<iovec, chunk> pieces;
  std::size_t done = 0;
  while (done < batch.size()) {
    const std::size_t n = std::min(chunk, batch.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      const OutgoingDatagram& d = batch[done + i];
      // The system reads what both point at; it writes neither.
      pieces[i].iov_base = const_cast<std::uint8_t*>(d.bytes.data());
      pieces[i].iov_len = d.bytes.size();
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(d.to->data()));
      headers[i].msg_hdr.msg_namelen = static_cast<socklen_t>(d.to->size());
      headers[i].msg_hdr.msg_iov = &pieces[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = 0;
    if (n == 1) {
      // One datagram, the usual reply to one, takes the plain call.
      const msghdr& h = headers[0].msg_hdr;
      sent = ::sendto(socket.native_handle(), pieces[0].iov_base, pieces[0].iov_len, MSG_DONTWAIT,
                      static_cast<const sockaddr*>(h.msg_name), h.msg_namelen) < 0
                 ? -1
                 : 1;
    } else {
      sent = ::sendmmsg(socket.native_handle(), headers.data(), static_cast<unsigned>(n),
                        MSG_DONTWAIT);
    }
    if (sent > 0) {
      // A call that stops early reports the next datagram's error on the next call.
      done += static_cast<std::size_t>(sent);
      continue;
    }
    const int error = sent < 0 ? errno : EAGAIN;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) break;
    refused(done, boost::system::error_code(error, boost::system::system_category()));
    ++done;
  }
  return done;
}

void keep_socket_from_children(std::uintptr_t) {}

}  // namespace hollimar::platform
