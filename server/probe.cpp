/*
 * Makes one HTTP/1.1 call to a launcher API and turns failures into exceptions. launcher_exchange
 * runs the call in order: launcher_request builds the text with host_text's Host value, the socket
 * connects, writes and reads to the end of the stream, and reply_body cuts the JSON out of the
 * collected bytes. json_object stands apart: a caller uses it to prepare the body it passes in.
 */
#include "server/probe.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <tuple>

#include "base/error.hpp"
#include "base/text.hpp"

namespace hollimar::probe {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// System errors are reported with the platform's own text and nothing around it.
[[noreturn]] void throw_system(const error_code& ec) { throw error::Error(ec.message()); }

}  // namespace

// The separator goes before each pair but the first, so no comma trails the last one. The pair a,
// b gives "{", a tabbed "a": "b" and "}" on three lines; an empty list leaves a blank line between
// the braces.
std::string json_object(const std::vector<KeyValue>& pairs) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ",\n";
    out += "\t\"";
    out += pairs[i].first;
    out += "\": \"";
    out += pairs[i].second;
    out += '"';
  }
  out += "\n}\n";
  return out;
}

std::string host_text(const tcp::endpoint& address) {
  // An IPv6 address contains colons itself, so the brackets mark where the port starts: ::1 with
  // port 80 becomes [::1]:80.
  if (address.address().is_v6()) {
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  }
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

std::string launcher_request(const tcp::endpoint& address, std::string_view endpoint,
                             std::string_view body) {
  // "Connection: close" matters to launcher_exchange, which takes the end of the stream as the end
  // of the reply. Content-Length counts bytes, not characters.
  return fmt::format(
      "POST /launcher/{}/?Rand=1&version=0&hash=0 HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Content-Type: application/json\r\n"
      "Accept: */*\r\n"
      "Content-Length: {}\r\n"
      "Connection: close\r\n"
      "\r\n"
      "{}",
      endpoint, host_text(address), body.size(), body);
}

std::string reply_body(std::string_view raw) {
  const std::string decoded = text::decode_lossy(raw);
  const std::size_t blank = decoded.find("\r\n\r\n");
  // The 4 skips the separator itself. Without a separator the body stays empty and fails the check
  // below.
  std::string body = blank == std::string::npos ? std::string() : decoded.substr(blank + 4);
  if (body.empty() || body.front() != '{') {
    error::fail("launcher API reply does not start with '{{': {}", body);
  }
  return body;
}

asio::awaitable<std::string> launcher_exchange(tcp::endpoint address, std::string endpoint,
                                               std::string body,
                                               std::chrono::steady_clock::duration read_limit) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  // A named local, because asio::buffer refers to these bytes without copying them and they must
  // outlive the write.
  const std::string request = launcher_request(address, endpoint, body);

  if (auto [ec] = co_await socket.async_connect(address, asio::as_tuple(asio::use_awaitable)); ec) {
    try {
      // Thrown and caught at once so that throw_context runs with the system error as the current
      // exception.
      throw_system(ec);
    } catch (...) {
      error::throw_context("connecting to the launcher API");
    }
  }
  if (auto [ec, written] = co_await asio::async_write(socket, asio::buffer(request),
                                                      asio::as_tuple(asio::use_awaitable));
      ec) {
    throw_system(ec);
  }

  // One budget for the whole read; one byte more than the cap tells an oversized reply from
  // one that fills the cap exactly.
  std::string raw;
  // The clock starts here, so connecting and writing do not use up read_limit.
  asio::steady_timer timer(executor, read_limit);
  // The first operation to finish cancels the other, and the group resumes after both have
  // completed, so nothing still writes to raw. order[0] is the index of the first: 0 for the read,
  // 1 for the timer.
  auto [order, read_ec, read_bytes, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::async_read(socket, asio::dynamic_buffer(raw, LAUNCHER_REPLY_CAP + 1),
                           asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] != 0) error::fail("deadline has elapsed");
  // End of stream is the success case. A read without an error means the buffer filled: 1048576
  // bytes and then the end pass, a 1048577th byte fails.
  if (read_ec != asio::error::eof) {
    if (read_ec) throw_system(read_ec);
    error::fail("launcher API reply is larger than {} bytes", LAUNCHER_REPLY_CAP);
  }
  co_return reply_body(raw);
}

}  // namespace hollimar::probe
