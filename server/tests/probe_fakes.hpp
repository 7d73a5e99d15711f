// Test doubles for the self-test client: a launcher HTTP responder with canned raw replies,
// and a helper that runs one coroutine to its end on a single-threaded io_context.
#pragma once

#include <boost/asio.hpp>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace hollimar::probe::fakes {

namespace asio = boost::asio;

// Runs `op` on `context` until everything queued there has finished; returns its value or
// rethrows its exception.
template <typename T>
T run_to_end(asio::io_context& context, asio::awaitable<T> op) {
  auto result = asio::co_spawn(context, std::move(op), asio::use_future);
  context.run();
  context.restart();
  return result.get();
}

// Answers launcher calls from a queue: one canned raw reply per accepted connection, in
// order; it records each request text (head and Content-Length body) as received.
class FakeLauncher {
 public:
  struct Reply {
    std::string raw;
    bool close = true;  // false keeps the connection open after writing
  };

  explicit FakeLauncher(asio::io_context& context)
      : acceptor_(context, {asio::ip::make_address("127.0.0.1"), 0}) {}

  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

  // Queues a reply; the first call starts serving.
  void reply(std::string raw, bool close = true) {
    replies_.push_back({std::move(raw), close});
    if (!serving_) {
      serving_ = true;
      asio::co_spawn(acceptor_.get_executor(), serve(), asio::detached);
    }
  }

  // An HTTP/1.1 answer with the given status line code and body.
  static std::string http(std::string_view body, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  const std::vector<std::string>& requests() const { return requests_; }

  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& s : held_) s->close(ignored);
  }

 private:
  asio::awaitable<void> serve() {
    while (!replies_.empty()) {
      Reply reply = std::move(replies_.front());
      replies_.pop_front();
      auto [accept_ec, socket] =
          co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (accept_ec) break;
      std::string request;
      auto [head_ec, head] = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(request), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (head_ec) break;
      std::size_t length = 0;
      const auto at = request.find("Content-Length: ");
      if (at != std::string::npos && at < head) {
        length = std::stoul(request.substr(at + 16));
      }
      if (request.size() < head + length) {
        auto [body_ec, n] =
            co_await asio::async_read(socket, asio::dynamic_buffer(request),
                                      asio::transfer_exactly(head + length - request.size()),
                                      asio::as_tuple(asio::use_awaitable));
        if (body_ec) break;
      }
      requests_.push_back(request);
      co_await asio::async_write(socket, asio::buffer(reply.raw),
                                 asio::as_tuple(asio::use_awaitable));
      if (!reply.close) {
        held_.push_back(std::make_unique<asio::ip::tcp::socket>(std::move(socket)));
      }
    }
    serving_ = false;
  }

  asio::ip::tcp::acceptor acceptor_;
  std::deque<Reply> replies_;
  std::vector<std::string> requests_;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> held_;
  bool serving_ = false;
};

}  // namespace hollimar::probe::fakes
