// What the engine's two source files share: its log targets and the test for a send or receive
// that found the socket not ready.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/log.hpp"

namespace hollimar::engine {

const log::Target& engine_log();
// The same target, limited, for the records that a peer can make once a datagram: those of
// datagrams from outside a session, of a session's messages the engine drops, and send and
// receive errors. Anyone who holds the handshake key can cause those at will, so each kind is
// let through ten times a second and then counted (base/log_limit.hpp). A session's start and
// end and the game's records are never limited.
const log::Target& capped_log();

inline bool would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace hollimar::engine
