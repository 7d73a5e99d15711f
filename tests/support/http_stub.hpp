// A stand-in for a web site over plain http on a loopback port: each request is answered by the
// test's handler, byte for byte as the test asks, so answers can also break off, stall, or end
// a chunked body without its last chunk. Built on both systems; https_stub.hpp puts TLS in
// front of it where the test kit has a TLS stand-in.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hollimar::testsupport {

struct StubRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct StubAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // Its whole length is announced in Content-Length, unless it is sent chunked.
  std::string body;
  // Sent with "Transfer-Encoding: chunked" in chunks of `chunk_size` bytes and ended by the
  // last (empty) chunk.
  bool chunked = false;
  std::size_t chunk_size = 4096;
  // Only this many bytes of the body are sent (a chunked body then never gets its last chunk,
  // even when they are all of it); then the connection is closed, or, with `hang`, held open
  // without sending anything more until the stub goes.
  std::optional<std::size_t> send_only;
  bool hang = false;

  static StubAnswer of(std::string body, unsigned status = 200) {
    StubAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static StubAnswer redirect(unsigned status, std::string location) {
    StubAnswer a;
    a.status = status;
    a.headers.emplace_back("Location", std::move(location));
    return a;
  }
};

using StubHandler = std::function<StubAnswer(const StubRequest&)>;

class HttpStub {
 public:
  explicit HttpStub(StubHandler handler);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  boost::asio::ip::tcp::endpoint endpoint() const;
  unsigned short port() const;
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  // The requests so far, in order.
  std::vector<StubRequest> requests() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace hollimar::testsupport
