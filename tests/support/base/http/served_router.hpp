// Test helpers for the HTTP server: a served router on a free loopback port, and a raw client
// that writes request bytes and reads answers with generous deadlines.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/server.hpp"
#include "base/text.hpp"
#include "tests/support/runtime.hpp"

namespace hollimar::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One answer as read from the wire.
struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  unsigned version = 0;

  bool has(const std::string& name) const { return headers.contains(name); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A client connection driven from the test thread with deadlines.
class RawClient {
 public:
  explicit RawClient(const tcp::endpoint& endpoint) : socket_(io_) { socket_.connect(endpoint); }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Reads one answer; nullopt when the connection ended (or failed) first.
  std::optional<Reply> read_reply(bool head = false) {
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    parser.skip(head);
    boost::system::error_code result = asio::error::would_block;
    beast::http::async_read(socket_, buffer_, parser,
                            [&](boost::system::error_code ec, std::size_t) { result = ec; });
    if (!run_until_done()) return std::nullopt;
    if (result) return std::nullopt;
    Reply reply;
    auto& message = parser.get();
    reply.status = message.result_int();
    reply.version = message.version();
    for (const auto& field : message) {
      reply.headers[text::to_lower_ascii(field.name_string())] = std::string(field.value());
    }
    reply.body = message.body();
    return reply;
  }

  // True when the server closes the connection (end of stream or reset) within `wait`.
  bool closed_by_peer(std::chrono::milliseconds wait = testsupport::DEADLINE) {
    if (buffer_.size() > 0) return false;
    std::array<char, 256> sink;
    boost::system::error_code result = asio::error::would_block;
    std::size_t got = 0;
    socket_.async_read_some(asio::buffer(sink), [&](boost::system::error_code ec, std::size_t n) {
      result = ec;
      got = n;
    });
    if (!run_until_done(wait)) return false;
    return result && got == 0;
  }

  tcp::socket& socket() { return socket_; }

 private:
  bool run_until_done(std::chrono::milliseconds wait = testsupport::DEADLINE) {
    io_.restart();
    io_.run_for(wait);
    if (!io_.stopped()) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return false;
    }
    return true;
  }

  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// A request written out by hand.
inline std::string raw_request(std::string_view method, std::string_view target,
                               std::string_view body = {}, std::string_view extra_headers = {}) {
  std::string out;
  out += method;
  out += " ";
  out += target;
  out += " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  out += extra_headers;
  if (!body.empty() || method == "POST") {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

// One request on a fresh connection that is closed afterwards; `extra_headers` (each ending
// in CR LF) go before its "Connection: close".
inline Reply exchange(const tcp::endpoint& endpoint, std::string_view method,
                      std::string_view target, std::string_view body = {},
                      std::string_view extra_headers = {}) {
  RawClient client(endpoint);
  client.send(
      raw_request(method, target, body, std::string(extra_headers) + "Connection: close\r\n"));
  auto reply = client.read_reply(method == "HEAD");
  if (!reply) throw std::runtime_error("no answer");
  return *reply;
}

// A Server serving a router on 127.0.0.1 with a free port until stopped.
class ServedRouter {
 public:
  ServedRouter(testsupport::TestRuntime& runtime, Router router, Options options = {})
      : server_(std::make_unique<Server>(runtime.context().get_executor(), std::move(router),
                                         options)) {
    tcp::acceptor acceptor(runtime.context(),
                           tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    endpoint_ = acceptor.local_endpoint();
    done_ = asio::co_spawn(runtime.context(), server_->run(std::move(acceptor)), asio::use_future);
  }
  ~ServedRouter() {
    server_->stop();
    done_.wait_for(testsupport::DEADLINE);
  }

  const tcp::endpoint& endpoint() const { return endpoint_; }
  Server& server() { return *server_; }
  // Whether run() has returned within the deadline.
  bool finished_in_time() {
    return done_.wait_for(testsupport::DEADLINE) == std::future_status::ready;
  }
  bool finished_now() {
    return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::unique_ptr<Server> server_;
  tcp::endpoint endpoint_;
  std::future<void> done_;
};

}  // namespace hollimar::http::testing
