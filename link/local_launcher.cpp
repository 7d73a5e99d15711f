/*
 * Turns a launcher call into an outgoing request against the stable's base address and the outcome
 * into a local reply. A request target is first reduced to path and query, then checked for prefix
 * and dot segments, and only then joined to the base. The server options and the proxy coroutine
 * share that check and the body limit, so a refusal has the same form from either. The router owns
 * the proxy state, which stays constant while requests run.
 */
#include "link/local_launcher.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "link/friend_log.hpp"

namespace hollimar::friends {

namespace {

namespace asio = boost::asio;

constexpr std::string_view LAUNCHER_PREFIX = "/launcher/";

// Requests in progress at the stop get this long to finish; with the second the server
// allows closed connections, its task ends before the session's 3 s wait runs out.
constexpr std::chrono::milliseconds SHUTDOWN_GRACE{1'500};

// Whether a segment of the path is "." or "..", also percent-encoded or hidden behind an
// encoded slash or backslash: the host would read such a path as another route.
bool has_dot_segment(std::string_view path) {
  // Decoding comes before splitting, so "/launcher/a%2F..%2Fb" is split as "/launcher/a/../b" and
  // its ".." segment is found.
  const std::string decoded = text::percent_decode(path);
  std::size_t start = 0;
  // The index runs one past the last character so that a final segment without a slash, as in
  // "/launcher/..", is tested too.
  for (std::size_t i = 0; i <= decoded.size(); ++i) {
    if (i == decoded.size() || decoded[i] == '/' || decoded[i] == '\\') {
      const std::string_view segment = std::string_view(decoded).substr(start, i - start);
      if (segment == "." || segment == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

http::Response empty(unsigned status) {
  http::Response r;
  r.status = status;
  return r;
}

}  // namespace

std::string path_and_query(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  const auto mark = target.find("://");
  // Without a scheme before "://" the target is returned unchanged, and the prefix check then
  // refuses it because it doesn't start with a slash.
  if (mark == std::string_view::npos || mark == 0) return std::string(target);
  const std::string_view after = target.substr(mark + 3);
  const auto path = after.find_first_of("/?");
  if (path == std::string_view::npos) return {};
  if (after[path] == '?') return "/" + std::string(after.substr(path));
  return std::string(after.substr(path));
}

std::optional<http::Response> refuse_unforwarded(const http::Request& request) {
  const std::string text = path_and_query(request.target);
  if (!text.starts_with(LAUNCHER_PREFIX)) return empty(404);
  // Only the part before the first "?" is checked, so dots in a query are allowed; without a "?"
  // the whole text is the path.
  if (has_dot_segment(text.substr(0, text.find('?')))) return empty(404);
  return std::nullopt;
}

asio::awaitable<http::Response> proxy_launcher_request(const ProxyState& state,
                                                       http::Request request) {
  if (auto refusal = refuse_unforwarded(request)) co_return *refusal;
  if (request.body.size() > LAUNCHER_BODY_LIMIT) co_return empty(413);

  http_client::Request out;
  out.method = request.method;
  // The base has no trailing slash and the check above guarantees a leading one here, so the two
  // join with exactly one.
  out.url = *state.base + path_and_query(request.target);
  if (const auto type = request.header("content-type")) {
    out.headers.emplace_back("Content-Type", std::string(*type));
  }
  out.body = std::move(request.body);

  http_client::Response answer;
  try {
    answer = co_await state.http_client.send(std::move(out));
  } catch (...) {
    friend_log().limited().failure(log::Level::warn, "launcher proxy failed",
                                   std::current_exception());
    co_return http::Response::text(200, std::string(PROXY_FAILURE_BODY));
  }
  http::Response reply;
  reply.status = answer.status;
  reply.content_type = "application/json";
  // An unreadable body (too large, cut off) is passed on empty.
  if (!answer.body_error) reply.body = std::move(answer.body);
  co_return reply;
}

http::Router launcher_router(ProxyState state) {
  http::Router router;
  // Copies of the handler share one immutable state through the pointer.
  router.fallback([state = std::make_shared<const ProxyState>(std::move(state))](
                      http::Request request) -> asio::awaitable<http::Response> {
    co_return co_await proxy_launcher_request(*state, std::move(request));
  });
  return router;
}

asio::awaitable<void> serve_local_http(asio::ip::tcp::acceptor listener, http::Router router,
                                       async::StopToken stop, std::function<void()> at_accept) {
  http::Options options;
  options.body_limit = LAUNCHER_BODY_LIMIT;
  options.screen = refuse_unforwarded;
  options.too_large = empty(413);
  options.shutdown_grace = SHUTDOWN_GRACE;
  options.at_accept = std::move(at_accept);
  co_await http::serve_until_stopped(std::move(listener), std::move(router), std::move(options),
                                     std::move(stop));
}

}  // namespace hollimar::friends
