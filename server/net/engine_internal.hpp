// What the engine's two source files share: its log target and the test for a send or receive
// that found the socket not ready.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "base/log.hpp"

namespace hollimar::engine {

const log::Target& engine_log();

inline bool would_block(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace hollimar::engine
