// What the engine's two source files share: its log targets and the test for a send or receive
// that found the socket not ready.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/log.hpp"

namespace hollimar::engine {

const log::Target& engine_log();
// The same target for the records that datagrams from outside a session make, one a datagram,
// and for send and receive errors, one a datagram too: anyone can cause those at will, so each
// message is let through ten times a second and then counted (base/log_limit.hpp). Records of
// sessions and of the game are never limited.
const log::Target& capped_log();

inline bool would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace hollimar::engine
