// The connection handed to an upgrade route (see http::UpgradeHandler): the stream and the
// parsed request, so a websocket can be accepted on it. Only files that speak the upgraded
// protocol include this.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <utility>

namespace hollimar::http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

class Upgrade {
 public:
  Upgrade(boost::beast::tcp_stream& stream, BeastRequest& request, std::function<void()> on_take)
      : stream_(stream), request_(request), on_take_(std::move(on_take)) {}

  // The request as parsed; a websocket accept needs it.
  BeastRequest& request() { return request_; }

  // True for a websocket upgrade request.
  bool is_websocket() const;

  // Takes the connection over, with no time-out set. The server then forgets it: it writes
  // nothing more and does not close it at a stop.
  boost::beast::tcp_stream take();

  bool taken() const { return taken_; }

 private:
  boost::beast::tcp_stream& stream_;
  BeastRequest& request_;
  std::function<void()> on_take_;
  bool taken_ = false;
};

}  // namespace hollimar::http
