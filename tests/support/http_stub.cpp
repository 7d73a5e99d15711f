/*
 * Plays a web server for tests: a LoopbackServer accepts connections and runs one serve task for
 * each. The task reads one request, records it, asks the test's handler for an answer and writes
 * that answer as raw text, so nothing corrects a deliberately broken one. Handler and tasks run on
 * the server's thread while the test calls requests() from its own, so the recorded list is shared
 * under a mutex.
 */
#include "tests/support/http_stub.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <mutex>

#include "base/text.hpp"
#include "tests/support/loopback_server.hpp"

namespace hollimar::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::optional<std::string> StubRequest::header(std::string_view name) const {
  const std::string wanted = text::to_lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (text::to_lower_ascii(key) == wanted) return value;
  }
  return std::nullopt;
}

namespace {

// Makes awaited calls return their error code as a value instead of throwing, so serve can end
// quietly when a client goes away.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Stub {
  explicit Stub(StubHandler h) : handler(std::move(h)) {}
  StubHandler handler;
  std::mutex mutex;
  std::vector<StubRequest> requests;
};

// The body's bytes as they go out: whole or cut, plain or in chunks.
std::string wire_body(const StubAnswer& answer) {
  // A send_only beyond the body is clamped: 50 for a 10-byte body sends 10.
  const std::size_t sent =
      std::min(answer.send_only.value_or(answer.body.size()), answer.body.size());
  if (!answer.chunked) return answer.body.substr(0, sent);
  std::string out;
  // A chunk size of 0 would never advance the loop, so it counts as 1.
  const std::size_t step = std::max<std::size_t>(answer.chunk_size, 1);
  // With a 10-byte body, chunk_size 4 and send_only 6, this writes "4", four bytes and a line end,
  // then "4" and only two bytes.
  for (std::size_t at = 0; at < sent; at += step) {
    // A cut inside a chunk leaves that chunk's announced size unmet.
    const std::size_t size = std::min(step, answer.body.size() - at);
    out += fmt::format("{:x}\r\n", size);
    out.append(answer.body, at, std::min(size, sent - at));
    if (at + size <= sent) out += "\r\n";
  }
  if (!answer.send_only) out += "0\r\n\r\n";
  return out;
}

asio::awaitable<void> serve(Stub& st, tcp::socket socket) {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  auto [read_error, n] = co_await beast::http::async_read(socket, buffer, request, use_tuple);
  if (read_error) co_return;
  StubRequest seen;
  seen.method = std::string(request.method_string());
  seen.target = std::string(request.target());
  for (const auto& field : request) {
    seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  {
    std::lock_guard lock(st.mutex);
    // Recorded before the answer is made, so a client that has its answer finds its request in
    // requests(). The lock is released before the handler runs, so the handler may call requests()
    // itself.
    st.requests.push_back(seen);
  }
  const StubAnswer answer = st.handler(seen);
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Stub\r\n";
  for (const auto& [key, value] : answer.headers) out += key + ": " + value + "\r\n";
  // The length is that of the whole body even when send_only cuts it, which lets the client notice
  // the cut.
  out += answer.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                        : "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += wire_body(answer);
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
  if (write_error) co_return;
  if (answer.hang) {
    // Ten minutes is only a ceiling: destroying the stub stops the server and drops this wait.
    asio::steady_timer hold(socket.get_executor(), std::chrono::minutes(10));
    co_await hold.async_wait(use_tuple);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

// The server goes first: no task touches the stub after that.
struct HttpStub::State {
  explicit State(StubHandler handler) : stub(std::move(handler)) {}
  Stub stub;
  LoopbackServer server{[this](tcp::socket socket) { return serve(stub, std::move(socket)); }};
};

HttpStub::HttpStub(StubHandler handler) : state_(std::make_unique<State>(std::move(handler))) {}

// Defined here because unique_ptr needs the complete State to delete it.
HttpStub::~HttpStub() = default;

tcp::endpoint HttpStub::endpoint() const { return state_->server.endpoint(); }

unsigned short HttpStub::port() const { return state_->server.port(); }

std::string HttpStub::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(state_->stub.mutex);
  return state_->stub.requests;
}

}  // namespace hollimar::testsupport
