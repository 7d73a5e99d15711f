#include "tests/support/https_stub.hpp"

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

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Stub {
  explicit Stub(StubHandler h) : handler(std::move(h)) {}
  StubHandler handler;
  std::mutex mutex;
  std::vector<StubRequest> requests;
};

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
    st.requests.push_back(seen);
  }
  const StubAnswer answer = st.handler(seen);
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Stub\r\n";
  for (const auto& [key, value] : answer.headers) head += key + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  auto [head_error, head_n] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
  if (head_error) co_return;
  const std::size_t sent =
      std::min(answer.send_only.value_or(answer.body.size()), answer.body.size());
  auto [body_error, body_n] =
      co_await asio::async_write(socket, asio::buffer(answer.body.data(), sent), use_tuple);
  if (body_error) co_return;
  if (answer.hang) {
    asio::steady_timer hold(socket.get_executor(), std::chrono::minutes(10));
    co_await hold.async_wait(use_tuple);
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

// The plain HTTP side, behind the TLS stand-in. The server goes first: no task touches the
// stub after that.
struct HttpsStub::State {
  explicit State(StubHandler handler) : stub(std::move(handler)) {}
  Stub stub;
  LoopbackServer server{[this](tcp::socket socket) { return serve(stub, std::move(socket)); }};
};

HttpsStub::HttpsStub(StubHandler handler, std::optional<TestCertificate> certificate)
    : certificate_(certificate ? std::move(*certificate)
                               : make_test_certificate({"localhost"}, {"127.0.0.1"})),
      state_(std::make_unique<State>(std::move(handler))),
      tls_(std::make_unique<TlsStandIn>(certificate_, state_->server.endpoint())) {}

HttpsStub::~HttpsStub() {
  tls_.reset();
  state_.reset();
}

unsigned short HttpsStub::port() const { return tls_->port(); }

std::string HttpsStub::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port()) + std::string(path);
}

std::vector<StubRequest> HttpsStub::requests() const {
  std::lock_guard lock(state_->stub.mutex);
  return state_->stub.requests;
}

}  // namespace hollimar::testsupport
