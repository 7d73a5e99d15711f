// The joining side's local launcher endpoint: a small HTTP server on 127.0.0.1 that the game
// client's launcher calls reach; it forwards each call under "/launcher/" to the friend's
// stable and hands the stable's answer back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/stop.hpp"
#include "base/http/server.hpp"
#include "link/http_client.hpp"

namespace hollimar::friends {

// The largest request body forwarded; a longer one gets an empty 413.
inline constexpr std::size_t LAUNCHER_BODY_LIMIT = 1'048'576;
// The answer to a launcher call when the stable cannot be reached: the launcher's own error
// shape, so the game shows the text.
inline constexpr std::string_view PROXY_FAILURE_BODY =
    R"({"status":0,"Error":"Your friend's stable can't be reached right now."})";

struct ProxyState {
  http_client::Client http_client;
  std::shared_ptr<const std::string> base;  // "scheme://host", no slash at the end
};

// The path and query of a request target: the target itself, or for an absolute-form target
// ("http://host/path?query") what follows its authority (empty when nothing does).
std::string path_and_query(std::string_view target);

// The local answer to a request that is not forwarded: an empty 404 unless the path and query
// begin with "/launcher/" and no path segment is "." or ".." (percent-encoded too); none for
// a request that is forwarded.
std::optional<http::Response> refuse_unforwarded(const http::Request& request);

// Forwards one launcher call: the same method, path, query, body and content type; the
// stable's status and body come back as application/json. When the stable cannot be reached
// the answer is 200 with PROXY_FAILURE_BODY as text/plain and a warning is logged. Never fails.
boost::asio::awaitable<http::Response> proxy_launcher_request(const ProxyState& state,
                                                              http::Request request);

// A router whose only handler is the forwarding fallback.
http::Router launcher_router(ProxyState state);

// The server task: serves `router` on `listener` until the stop is requested or its source
// goes, then stops gracefully (requests in progress are answered, new connections refused)
// and ends within about three seconds. A failure of the server comes back. `at_accept`: see
// http::Options.
boost::asio::awaitable<void> serve_local_http(boost::asio::ip::tcp::acceptor listener,
                                              http::Router router, async::StopToken stop,
                                              std::function<void()> at_accept);

}  // namespace hollimar::friends
