/*
 * Listens on loopback port 0 so that the system picks a free port, then releases it on return.
 */
#include "tests/support/ports.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace hollimar::testsupport {

namespace asio = boost::asio;

unsigned short dead_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

}  // namespace hollimar::testsupport
