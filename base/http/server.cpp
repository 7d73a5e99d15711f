#include "base/http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>

#include "base/async/shared_on.hpp"
#include "base/async/task.hpp"
#include "base/async/task_group.hpp"
#include "base/error.hpp"
#include "base/http/upgrade.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace hollimar::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Our own connection handling logs under the HTTP stack's target, which the default filter
// shows from warnings up; handler failures are the server's and go to its own target. Both
// are limited: every connection and request is a peer's to repeat.
const log::Target& stack_log() {
  static const log::Target target("boost::beast");
  return target.limited();
}
const log::Target& http_log() {
  static const log::Target target("hollimar_server::http");
  return target.limited();
}

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A connection's failure, or the stop watch's: the server lives on, so it goes to the log.
void log_task_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const boost::system::system_error& e) {
    stack_log().debug("connection ended", {{"error", e.what()}});
  } catch (const std::exception& e) {
    stack_log().warn("connection failed", {{"error", e.what()}});
  } catch (...) {
    stack_log().warn("connection failed", {{"error", error::chain_text()}});
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

Handler wrap(PlainHandler plain) {
  return [plain = std::move(plain)](Request request) -> asio::awaitable<Response> {
    co_return plain(request);
  };
}

}  // namespace

// ---- Request and Response ----

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string> Request::query_value(std::string_view key) const {
  for (auto& [name, value] : text::form_pairs(query)) {
    if (name == key) return std::move(value);
  }
  return std::nullopt;
}

Response Response::text(unsigned status, std::string body) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

Response Response::json(std::string body) {
  Response r;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// ---- Router ----

Router::Router() {
  fallback_ = wrap([](const Request&) { return Response::text(404, "Not Found"); });
}

Router& Router::add(std::string path, Route route) {
  if (routes_.contains(path)) throw std::logic_error("HTTP path routed twice: " + path);
  routes_.emplace(std::move(path), std::move(route));
  return *this;
}

Router& Router::route(std::string method, std::string path, Handler handler) {
  return add(std::move(path), Route{std::move(method), std::move(handler), {}});
}

Router& Router::route(std::string method, std::string path, PlainHandler handler) {
  return route(std::move(method), std::move(path), wrap(std::move(handler)));
}

Router& Router::upgrade_route(std::string method, std::string path, UpgradeHandler handler) {
  return add(std::move(path), Route{std::move(method), {}, std::move(handler)});
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  fallback_set_ = true;
  return *this;
}

Router& Router::fallback(PlainHandler handler) { return fallback(wrap(std::move(handler))); }

Router& Router::merge(Router other) {
  for (auto& [path, route] : other.routes_) add(path, std::move(route));
  if (other.fallback_set_) {
    fallback_ = std::move(other.fallback_);
    fallback_set_ = true;
  }
  return *this;
}

const Router::Route* Router::find(std::string_view path) const {
  const auto it = routes_.find(path);
  return it == routes_.end() ? nullptr : &it->second;
}

Response method_not_allowed(const Router::Route& route) {
  Response r;
  r.status = 405;
  const bool head_too = route.method == "GET" && route.handler;
  r.headers.emplace_back("Allow", head_too ? "GET,HEAD" : route.method);
  return r;
}

asio::any_io_executor plain_executor(asio::any_io_executor ex) {
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

asio::awaitable<void> serve_until_stopped(tcp::acceptor listener, Router router, Options options,
                                          async::StopToken stop) {
  Server server(plain_executor(co_await asio::this_coro::executor), std::move(router),
                std::move(options));
  co_await server.run(std::move(listener), std::move(stop));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

// ---- Server ----

namespace {

// Where a connection stands with its request. The stop closes at once only connections that
// wait for a head; past the cap, room is made by closing one that is still sending its request,
// never one whose request is being handled.
enum class Phase {
  head,      // waiting for a request head (also between requests)
  body,      // the head is complete, the body is still coming
  handling,  // the request is whole: handled, then answered (or handed to an upgrade route)
};

// One live connection, as the stop and the connection cap see it. `stream` is touched only on
// the connection's own strand; `phase` is written there and also read by the server strand.
struct Conn {
  asio::any_io_executor executor;
  beast::tcp_stream* stream = nullptr;
  std::atomic<Phase> phase{Phase::head};
  bool closing = false;  // on the server strand: closed to make room
};

}  // namespace

struct Server::State {
  State(asio::strand<asio::any_io_executor> s, Router r, Options o)
      : base(s.get_inner_executor()),
        strand(std::move(s)),
        router(std::move(r)),
        options(std::move(o)),
        stop(base),
        tasks(log_task_failure),
        idle(strand),
        grace(strand),
        pause(strand),
        room(strand) {}

  asio::any_io_executor base;
  asio::strand<asio::any_io_executor> strand;
  const Router router;
  const Options options;
  // Raised at once by stop(), so every answer written after it closes its connection.
  async::StopSource stop;
  // The connections, and the watch of a caller's stop; the run joins them before it returns.
  async::TaskGroup tasks;
  // Every place is taken and a client waits: a connection that comes to wait for a request
  // head wakes `room`. Only a hint, read on each request: a wake-up that kept a permit with
  // nobody waiting would make the next wait for room close one connection too many.
  std::atomic<bool> full{false};

  // Everything below lives on `strand`.
  bool stop_begun = false;
  bool gave_up = false;  // the stop's deadline passed and connections were closed
  std::optional<tcp::acceptor> acceptor;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;  // oldest first
  asio::steady_timer idle;                               // woken when the last connection ends
  asio::steady_timer grace;                              // the stop's deadline
  asio::steady_timer pause;                              // a short wait after a failed accept
  asio::steady_timer room;  // woken when a connection ends, for an accept that waits
};

namespace {

using State = Server::State;

void close_stream(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

// On the server strand.
void begin_stop(const std::shared_ptr<State>& st) {
  if (st->stop_begun) return;
  st->stop_begun = true;
  st->stop.request_stop();
  error_code ec;
  if (st->acceptor) st->acceptor->close(ec);
  st->pause.cancel();
  st->room.cancel();
  for (const auto& [id, conn] : st->conns) {
    asio::post(conn->executor, [conn = conn] {
      error_code ignored;
      if (conn->stream && conn->phase == Phase::head) conn->stream->socket().cancel(ignored);
    });
  }
  st->grace.expires_after(st->options.shutdown_grace);
  st->grace.async_wait([st = st](error_code wait_error) {
    if (wait_error) return;
    if (!st->conns.empty()) {
      stack_log().warn("closing connections still busy at the stop deadline",
                       {{"connections", static_cast<std::uint64_t>(st->conns.size())}});
    }
    for (const auto& [id, conn] : st->conns) {
      asio::post(conn->executor, [conn = conn] {
        if (conn->stream) close_stream(*conn->stream);
      });
    }
    // Closed connections end at once; a handler that does not end even then is aborted by the
    // run rather than hold the stop forever.
    st->grace.expires_after(std::chrono::seconds(1));
    st->grace.async_wait([st = st](error_code second_error) {
      if (second_error) return;
      st->gave_up = true;
      st->idle.cancel();
    });
  });
}

// Starts the graceful stop. The signal is raised at once, so every answer written after the
// request closes its connection; the rest happens on the server strand.
void request_stop(const std::shared_ptr<State>& st) {
  st->stop.request_stop();
  asio::post(st->strand, [st = st] { begin_stop(st); });
}

bool is_parse_error(const error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_target).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
         ec != bhttp::error::need_buffer;
}

// After a refusal the client may still be sending: read and drop what comes for a moment
// so that closing does not reset the connection before the answer is read.
asio::awaitable<void> linger_close(beast::tcp_stream& stream, const State& st) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // At most 2 s and 1 MiB: a client that keeps sending does not keep the connection.
  stream.expires_after(std::min<std::chrono::milliseconds>(st.options.read_timeout,
                                                           std::chrono::milliseconds(2000)));
  std::array<char, 4096> sink;
  for (std::size_t total = 0; total < 1024 * 1024;) {
    auto [read_error, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (read_error) break;
    total += n;
  }
}

// Reads the rest of a request's body: within `read_timeout` in all and, from the grace on, at
// the minimum rate on average since then, so a trickle cannot hold a connection for the whole
// limit. Each read waits at most until the bytes so far would fall behind.
asio::awaitable<error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      bhttp::request_parser<bhttp::string_body>& parser,
                                      const Options& options) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = start + options.read_timeout;
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    auto deadline = limit;
    if (options.body_min_rate > 0) {
      const auto behind = start + options.body_rate_grace +
                          std::chrono::microseconds(static_cast<std::int64_t>(
                              received * 1'000'000 / options.body_min_rate));
      deadline = std::min(deadline, behind);
    }
    stream.expires_at(deadline);
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
    if (ec) co_return ec;
    received += n;
  }
  co_return error_code{};
}

Response too_large(const Options& options) {
  return options.too_large ? *options.too_large : Response::text(413, "Payload Too Large");
}

// The server's own refusal of an unreadable request; the connection closes after it.
std::optional<Response> refusal_for(const error_code& ec, const Options& options) {
  if (ec == bhttp::error::header_limit) {
    return Response::text(431, "Request Header Fields Too Large");
  }
  if (ec == bhttp::error::body_limit) return too_large(options);
  if (is_parse_error(ec)) return Response::text(400, "Bad Request");
  return std::nullopt;  // end of stream, time-out, reset, stop: nothing to answer
}

asio::awaitable<void> write_response(beast::tcp_stream& stream, const State& st, Response response,
                                     unsigned version, bool keep_alive, bool head) {
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(response.status);
  if (!response.content_type.empty()) out.set(bhttp::field::content_type, response.content_type);
  for (auto& [name, value] : response.headers) out.insert(name, value);
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  if (head) {
    const auto length = out.body().size();
    out.body().clear();
    out.content_length(length);
  }
  stream.expires_after(st.options.write_timeout);
  auto [ec, n] = co_await bhttp::async_write(stream, out, use_tuple);
  if (ec) throw boost::system::system_error(ec);
}

Request to_request(bhttp::request<bhttp::string_body>& in, const std::string& remote,
                   bool move_body) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
  for (const auto& f : in)
    r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = move_body ? std::move(in.body()) : in.body();
  r.remote = remote;
  return r;
}

// A handler's failure, caught: logged, and answered with 500 by the caller. The abort of the
// connection's task (a stop that gave up on it) is no failure of the handler: it goes on
// unwinding the task.
asio::awaitable<void> handler_failed(const std::string& path, std::exception_ptr failure,
                                     std::string error) {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
  http_log().error("request handler failed", {{"path", text::cut_for_log(path)}, {"error", error}});
}

asio::awaitable<std::optional<Response>> call(const Handler& handler, Request request) {
  const std::string path = request.path;
  std::exception_ptr failure;
  std::string error;
  try {
    co_return co_await handler(std::move(request));
  } catch (const std::exception& e) {
    failure = std::current_exception();
    error = e.what();
  } catch (...) {
    failure = std::current_exception();
    error = error::chain_text();
  }
  co_await handler_failed(path, std::move(failure), std::move(error));
  co_return std::nullopt;
}

asio::awaitable<std::optional<Response>> call_upgrade(const UpgradeHandler& handler,
                                                      Request request, Upgrade& upgrade) {
  const std::string path = request.path;
  std::exception_ptr failure;
  std::string error;
  try {
    co_return co_await handler(std::move(request), upgrade);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    error = e.what();
  } catch (...) {
    failure = std::current_exception();
    error = error::chain_text();
  }
  co_await handler_failed(path, std::move(failure), std::move(error));
  co_return std::nullopt;
}

// Takes a connection out of the server's count when its task ends, however it ends.
struct Forget {
  Forget(std::shared_ptr<State> s, std::uint64_t i) : st(std::move(s)), id(i) {}
  Forget(const Forget&) = delete;
  Forget& operator=(const Forget&) = delete;
  ~Forget() {
    asio::post(st->strand, [st = st, id = id] {
      st->conns.erase(id);
      st->room.cancel();
      if (st->conns.empty()) st->idle.cancel();
    });
  }
  std::shared_ptr<State> st;
  std::uint64_t id;
};

// Serves one connection's requests one after another until it closes, fails, times out
// or the server stops.
asio::awaitable<void> serve_connection(std::shared_ptr<State> st, std::shared_ptr<Conn> conn,
                                       std::uint64_t id, tcp::socket socket) {
  const Forget forget(st, id);
  beast::tcp_stream stream(std::move(socket));
  std::string remote;
  {
    error_code ec;
    const auto peer = stream.socket().remote_endpoint(ec);
    if (!ec) remote = endpoint_text(peer);
  }
  conn->stream = &stream;
  struct Release {
    Conn& conn;
    ~Release() { conn.stream = nullptr; }
  } release{*conn};

  const Options& options = st->options;
  beast::flat_buffer buffer;
  for (;;) {
    conn->phase = Phase::head;
    // It may be closed to make room for a client waiting past the cap.
    if (st->full) asio::post(st->strand, [st = st] { st->room.cancel(); });
    if (st->stop.stop_requested()) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // The body's size is checked once the head has been screened (below).
    parser.body_limit(boost::none);

    stream.expires_after(options.read_timeout);
    auto [head_error, head_bytes] =
        co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    if (head_error) {
      if (auto refusal = refusal_for(head_error, options)) {
        co_await write_response(stream, *st, std::move(*refusal), 11, false, false);
        co_await linger_close(stream, *st);
      }
      break;
    }
    conn->phase = Phase::body;

    auto& in = parser.get();
    const unsigned version = in.version();
    std::optional<Response> early;
    if (options.screen) early = options.screen(to_request(in, remote, false));
    if (!early) {
      const boost::optional<std::uint64_t> length = parser.content_length();
      if (length && *length > options.body_limit) early = too_large(options);
    }
    if (early) {
      co_await write_response(stream, *st, std::move(*early), version, false, false);
      co_await linger_close(stream, *st);
      break;
    }
    parser.body_limit(options.body_limit);
    if (const auto expect = in[bhttp::field::expect]; iequals(expect, "100-continue")) {
      bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
      stream.expires_after(options.write_timeout);
      auto [ec, n] = co_await bhttp::async_write(stream, go_on, use_tuple);
      if (ec) break;
    }
    if (!parser.is_done()) {
      const error_code body_error = co_await read_body(stream, buffer, parser, options);
      if (body_error) {
        if (auto refusal = refusal_for(body_error, options)) {
          co_await write_response(stream, *st, std::move(*refusal), version, false, false);
          co_await linger_close(stream, *st);
        }
        break;
      }
    }

    conn->phase = Phase::handling;

    const bool head = in.method() == bhttp::verb::head;
    bool keep_alive = in.keep_alive();
    std::string path(in.target().substr(0, in.target().find('?')));
    const Router::Route* route = st->router.find(path);
    std::optional<Response> response;
    if (route && route->upgrade && in.method_string() == route->method) {
      Upgrade upgrade(stream, in, [&conn = *conn] { conn.stream = nullptr; });
      Request request = to_request(in, remote, false);
      response = co_await call_upgrade(route->upgrade, std::move(request), upgrade);
      if (upgrade.taken()) co_return;
      if (!response) break;  // neither taken nor answered: nothing sensible left to do
    } else if (route && (in.method_string() == route->method ||
                         (head && route->method == "GET" && route->handler))) {
      Request request = to_request(in, remote, true);
      response = co_await call(route->handler, std::move(request));
    } else if (route) {
      response = method_not_allowed(*route);
    } else {
      Request request = to_request(in, remote, true);
      response = co_await call(st->router.fallback_handler(), std::move(request));
    }
    if (!response) {
      response = Response::text(500, "Internal Server Error");
      keep_alive = false;
    }
    keep_alive = keep_alive && !st->stop.stop_requested();
    co_await write_response(stream, *st, std::move(*response), version, keep_alive, head);
    if (!keep_alive) break;
  }
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

void spawn_connection(const std::shared_ptr<State>& st, tcp::socket socket) {
  auto conn = std::make_shared<Conn>();
  conn->executor = socket.get_executor();
  const std::uint64_t id = st->next_id++;
  st->conns.emplace(id, conn);
  // The socket's executor is the connection's own strand.
  st->tasks.spawn_on_serial(conn->executor, serve_connection(st, conn, id, std::move(socket)));
}

// On the server strand, with every place taken: closes the oldest connection that has not
// finished sending its request, head or body, so slow senders cannot hold every place while a
// whole request waits. Does nothing when every connection's request is being handled.
void make_room(const std::shared_ptr<State>& st) {
  for (const auto& [id, conn] : st->conns) {
    if (conn->phase == Phase::handling || conn->closing) continue;
    conn->closing = true;
    asio::post(conn->executor, [st = st, conn = conn] {
      // Gone (ended or handed over): its end makes the room.
      if (!conn->stream) return;
      if (conn->phase != Phase::handling) {
        close_stream(*conn->stream);
        return;
      }
      // Its request became whole meanwhile: look again.
      asio::post(st->strand, [st = st, conn = conn] {
        conn->closing = false;
        st->room.cancel();
      });
    });
    return;
  }
}

// Runs on the server strand: accepts connections until the stop.
asio::awaitable<void> accept_until_stop(const std::shared_ptr<State>& st) {
  while (!st->stop_begun) {
    auto [ec, socket] = co_await st->acceptor->async_accept(asio::make_strand(st->base), use_tuple);
    if (st->stop_begun) break;
    if (ec) {
      if (!st->acceptor->is_open()) break;
      // Running out of descriptors and the like: wait a moment instead of spinning.
      stack_log().warn("accepting a connection failed", {{"error", ec.message()}});
      st->pause.expires_after(std::chrono::milliseconds(100));
      co_await st->pause.async_wait(use_tuple);
      continue;
    }
    if (st->options.at_accept) st->options.at_accept();
    // Past the cap the client waits, accepted but not read (one at most), until a place is
    // free: room is made only for a client that is there. It is accepted rather than waited
    // for in the listen queue because Windows cannot wait for a pending connection without
    // accepting it (Asio's wait on a listening socket fails there).
    while (st->conns.size() >= st->options.max_connections && !st->stop_begun) {
      st->full = true;
      make_room(st);
      st->room.expires_at(asio::steady_timer::time_point::max());
      co_await st->room.async_wait(use_tuple);
    }
    st->full = false;
    if (st->stop_begun) break;
    spawn_connection(st, std::move(socket));
  }
}

// Runs on the server strand: accepts until the stop, then waits for the connections.
asio::awaitable<void> run_body(std::shared_ptr<State> st, tcp::acceptor listener) {
  st->acceptor.emplace(std::move(listener));
  const asio::cancellation_state aborted = co_await asio::this_coro::cancellation_state;
  try {
    co_await accept_until_stop(st);
  } catch (...) {
    // A server that failed takes no more connections (the run then aborts those it has), and
    // no later stop arms its deadline, which would keep the state, the routes' with it, alive
    // for the whole grace. An abort leaves all of that to the stop that comes with it.
    if (aborted.cancelled() == asio::cancellation_type::none) {
      st->stop_begun = true;
      st->stop.request_stop();
      st->acceptor.reset();
    }
    throw;
  }
  st->acceptor.reset();
  while (!st->conns.empty() && !st->gave_up) {
    st->idle.expires_at(asio::steady_timer::time_point::max());
    co_await st->idle.async_wait(use_tuple);
  }
  st->grace.cancel();
}

// The state's acceptor and timers are its strand's, so it ends there whoever lets go of it
// last: a connection's task on another worker, a handler's copy where its operation completed.
std::shared_ptr<State> make_state(asio::any_io_executor executor, Router router, Options options) {
  auto strand = asio::make_strand(std::move(executor));
  return async::make_shared_on<State>(async::Executor(strand), strand, std::move(router),
                                      std::move(options));
}

}  // namespace

Server::Server(asio::any_io_executor executor, Router router, Options options)
    : state_(make_state(std::move(executor), std::move(router), std::move(options))) {}

Server::~Server() { stop(); }

asio::awaitable<void> Server::run(tcp::acceptor listener) {
  auto st = state_;
  // The body runs on the server's strand as a task of the kit, not as a co_spawn awaited with
  // use_awaitable: that one forwards a cancellation of this coroutine to the strand through a
  // bare pointer to its frame's signal, which the body may have freed by then (an abort that
  // met the body's own end was a use after free).
  async::TaskGroup body;
  body.spawn_on_serial(st->strand, run_body(st, std::move(listener)));
  co_await body.wait_ended();
  // After a stop every connection has ended by now, or was closed at its deadline a second
  // ago; what still runs is aborted, and the run returns once all of it has unwound.
  st->tasks.cancel();
  co_await st->tasks.join();
  co_await body.join();
}

asio::awaitable<void> Server::run(tcp::acceptor listener, async::StopToken stop) {
  auto st = state_;
  // Ends at the server's own stop as well, so the run never waits for it.
  auto watch = [](std::shared_ptr<State> s, async::StopToken outer) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    async::StopToken own = s->stop.token();
    co_await (outer.wait() || own.wait());
    request_stop(s);
  };
  st->tasks.spawn(st->base, watch(st, std::move(stop)));
  co_await run(std::move(listener));
}

void Server::stop() { request_stop(state_); }

}  // namespace hollimar::http
