/*
 * Recognises websocket requests and moves the connection's stream out.
 */
#include "base/http/upgrade.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

namespace hollimar::http {

bool Upgrade::is_websocket() const { return boost::beast::websocket::is_upgrade(request_); }

boost::beast::tcp_stream Upgrade::take() {
  stream_.expires_never();
  taken_ = true;
  // Runs before the move below empties the caller's stream.
  if (on_take_) on_take_();
  return std::move(stream_);
}

}  // namespace hollimar::http
