// The program's one outgoing HTTP client (a friend's join and its launcher calls, the tunnel
// tool's download, the stable directory): libcurl on Linux, WinHTTP on Windows, one transfer
// per request run on the blocking pool and awaited. TLS is always verified against the
// system's store.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async/stop.hpp"
#include "base/error.hpp"

namespace hollimar::http_client {

inline constexpr std::string_view USER_AGENT = "Hollimar/0.1.4";

using Header = std::pair<std::string, std::string>;

struct Options {
  std::chrono::milliseconds connect_timeout{15'000};
  // The whole request (connect, send, wait and read); zero: no limit.
  std::chrono::milliseconds request_timeout{0};
  // Answer bodies larger than this are not read (see Response::body_error). Streamed
  // downloads are not capped here: their sink decides.
  std::size_t body_limit = 1024 * 1024;
  // Redirects followed at most; zero: a redirect is an answer like any other.
  long max_redirects = 0;
  // Tests only: one more trusted certificate (PEM), beside the system's store. On Windows only
  // test builds take it, and trust a server showing exactly that certificate.
  std::string extra_trust_pem;
  // Only https, redirects included (a redirect to http fails the request).
  bool https_only = false;
  // A transfer slower than `low_speed_limit` bytes a second for `low_speed_time` ends with a
  // failure; zero: no such limit.
  long low_speed_limit = 0;
  std::chrono::seconds low_speed_time{0};
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent as given, after the user agent
  // Sent as the body when set (also when empty, except for GET and HEAD). No content type is
  // added: name one in `headers`.
  std::optional<std::string> body;
};

struct Response {
  unsigned status = 0;
  std::string url;              // the address that gave the final answer, after redirects
  std::vector<Header> headers;  // of the final answer, in the order received
  std::string body;             // empty when body_error is set
  // Set when the answer's head arrived but its body could not be read whole: larger than the
  // limit, the connection broke off, or the time ran out while reading it.
  std::optional<std::string> body_error;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Receives a streamed body piece by piece; false ends the transfer (a failure).
using Sink = std::function<bool(std::string_view piece)>;
// Told how a streamed body comes along: the bytes received so far and the length the answer
// announced (zero when unknown). Called about once a second at least, also while nothing
// arrives.
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// A streamed body that broke off (or was refused by its sink) after the final answer's head
// had arrived with a success status.
class BodyFailed : public error::Error {
 public:
  using error::Error::Error;
};

// Copyable: copies share the blocking pool, the options and the stop.
class Client {
 public:
  // A client its caller never stops: its transfers end by their own limits.
  Client(boost::asio::thread_pool::executor_type blocking, Options options);
  // A client that `stop` ends: once it is raised (or its source is gone), every transfer of
  // this client and its copies ends within about a second and every later one fails at once.
  // A task that stopped awaiting leaves its transfer running until then.
  Client(boost::asio::thread_pool::executor_type blocking, Options options, async::StopToken stop);

  // A client on the same pool with the same options that `stop` ends instead.
  Client stopped_by(async::StopToken stop) const;

  // Sends the request and waits for the answer with its whole body (or body_error). Throws
  // error::Error with the library's description when no answer came: an address that is no
  // http or https URL, no connection, a TLS failure, a time-out, or a stop.
  boost::asio::awaitable<Response> send(Request request) const;

  // As send, with the body handed to `sink` as it arrives instead of collected. The sink is
  // first called with an empty piece once the final answer's head is in with a success
  // status (2xx); the body of any other final answer is not read, and that answer comes back
  // without it. A failure while reading a success body (the sink refused, the connection broke
  // off, a time limit) throws BodyFailed. `progress`, when given, hears of every piece.
  boost::asio::awaitable<Response> download(Request request, Sink sink) const;
  boost::asio::awaitable<Response> download(Request request, Sink sink, Progress progress) const;

  const Options& options() const { return shared_->options; }

 private:
  struct Shared {
    boost::asio::thread_pool::executor_type blocking;
    Options options;
    // Read by the transfer on its blocking-pool thread, which takes no lock for it.
    std::optional<async::StopToken> stop;
  };
  std::shared_ptr<Shared> shared_;
};

// Whether a transfer was asked to end: `stop` is set and raised. A read without a lock, for
// the blocking thread that runs the transfer.
inline bool stop_requested(const std::optional<async::StopToken>& stop) {
  return stop && stop->stop_requested();
}

// One transfer run to its end on the calling (blocking) thread, the part each system does its
// own way: libcurl in http_client_posix.cpp, WinHTTP in http_client_windows.cpp.
// `sink` set: a streamed download; `progress` set: told of every piece. Throws as send and
// download say.
Response perform(const Options& options, const std::optional<async::StopToken>& stop,
                 const Request& request, const Sink* sink, const Progress* progress);

// True for "localhost" (any letter case), 127.0.0.0/8 and ::1 (bracketed or not): hosts no
// proxy is asked for.
bool is_loopback_host(std::string_view host);

}  // namespace hollimar::http_client
