// Test doubles for the self-test client: a launcher HTTP responder with canned raw replies,
// and a helper that runs one coroutine to its end on a single-threaded io_context.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "proto/crypto.hpp"
#include "proto/datagram.hpp"
#include "proto/handshake.hpp"
#include "proto/stream.hpp"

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

  // Called as each request has been read, before its reply is written.
  std::function<void()> on_request;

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
      if (on_request) on_request();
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

// Plays the server's side of the UDP protocol from the protocol library's codecs, one step
// at a time as a test scripts it.
class FakePeer {
 public:
  struct Received {
    messages::DatagramHeader header;
    std::vector<std::uint8_t> payload;
    bool handshake_key = false;  // opened with the handshake key, not the session key
  };

  struct Silence : std::runtime_error {
    Silence() : std::runtime_error("the fake peer heard nothing") {}
  };

  explicit FakePeer(asio::io_context& context)
      : socket_(context, {asio::ip::make_address("127.0.0.1"), 0}),
        handshake_(crypto::DEFAULT_HANDSHAKE_KEY) {
    crypto::KeyMaterial m{};
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 7));
    session_ = crypto::SessionKey(m);
  }

  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  const crypto::SessionKey& handshake_key() const { return handshake_; }
  const crypto::SessionKey& session_key() const { return session_; }
  void set_client(asio::ip::udp::endpoint client) { client_ = client; }

  // The next datagram from the client (whose address it learns from it); fails the wait
  // after `limit` (20 s when not given) so that a broken client cannot hang a test.
  asio::awaitable<Received> receive() { return receive(std::chrono::seconds(20)); }
  asio::awaitable<Received> receive(std::chrono::milliseconds limit) {
    for (;;) {
      std::array<std::uint8_t, 2048> buffer;
      asio::ip::udp::endpoint from;
      asio::steady_timer timer(socket_.get_executor(), limit);
      auto [order, ec, n, timer_ec] =
          co_await asio::experimental::make_parallel_group(
              socket_.async_receive_from(asio::buffer(buffer), from, asio::deferred),
              timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] != 0) throw Silence();
      if (ec) throw boost::system::system_error(ec);
      client_ = from;
      const std::span<const std::uint8_t> sealed(buffer.data(), n);
      Received r;
      auto plain = crypto::decrypt(sealed, session_);
      if (!plain) {
        plain = crypto::decrypt(sealed, handshake_);
        r.handshake_key = true;
      }
      if (!plain) throw std::runtime_error("the fake peer could not open a datagram");
      auto d = messages::decode_datagram(*plain);
      if (!d) throw std::runtime_error("the fake peer got a datagram without a whole header");
      r.header = d->header;
      r.payload.assign(d->payload.begin(), d->payload.end());
      received_.push_back(r);
      co_return r;
    }
  }

  // True when nothing more arrives within `quiet`.
  asio::awaitable<bool> silent_for(std::chrono::milliseconds quiet) {
    try {
      co_await receive(quiet);
    } catch (const Silence&) {
      co_return true;
    }
    co_return false;
  }

  asio::awaitable<void> send_raw(std::span<const std::uint8_t> bytes) {
    co_await socket_.async_send_to(asio::buffer(bytes.data(), bytes.size()), client_,
                                   asio::use_awaitable);
  }

  asio::awaitable<void> send(const messages::DatagramHeader& header,
                             std::span<const std::uint8_t> payload, const crypto::SessionKey& key) {
    const auto framed = messages::encode_datagram(header, payload);
    const auto sealed = crypto::encrypt(framed, key, 0x5A);
    co_await send_raw(sealed);
  }

  // A sequenced datagram with the session key, optionally a fragment.
  asio::awaitable<void> send_sequenced(std::uint8_t kind, std::uint32_t sequence,
                                       std::span<const std::uint8_t> payload) {
    return send_sequenced(kind, sequence, payload, std::nullopt);
  }
  asio::awaitable<void> send_sequenced(std::uint8_t kind, std::uint32_t sequence,
                                       std::span<const std::uint8_t> payload,
                                       std::optional<messages::FragmentBlock> fragment) {
    messages::DatagramHeader h;
    h.flags = messages::FLAG_SEQUENCED | (fragment ? messages::FLAG_FRAGMENT : 0);
    h.kind = kind;
    h.sequence = sequence;
    h.fragment = fragment;
    co_await send(h, payload, session_);
  }

  // The next reliable message in the server's own sequence.
  asio::awaitable<void> send_reliable(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    co_await send_sequenced(kind, next_sequence_++, payload);
  }

  asio::awaitable<void> send_unreliable(std::uint8_t kind, std::span<const std::uint8_t> payload) {
    messages::DatagramHeader h;
    h.flags = messages::FLAG_UNSEQUENCED;
    h.kind = kind;
    co_await send(h, payload, session_);
  }

  // A connect reply as the engine builds it, sealed with the handshake key: an accepting one
  // of the usual length, or with the status and length given.
  asio::awaitable<void> send_connect_reply(std::uint16_t sid) {
    return send_connect_reply(sid, 0, messages::CONNECT_REPLY_SIZE);
  }
  asio::awaitable<void> send_connect_reply(std::uint16_t sid, std::uint16_t status,
                                           std::size_t length) {
    messages::ConnectReply reply;
    reply.stable_name = "Fake stable";
    reply.sid = sid;
    reply.conn_id = sid == messages::NO_SID ? 0 : 77;
    reply.key_material = session_.material;
    reply.status = status;
    const auto bytes = messages::encode_connect_reply(reply);
    messages::DatagramHeader h;
    h.flags = messages::FLAG_UNSEQUENCED;
    h.kind = messages::KIND_CONNECT_REPLY;
    co_await send(h, std::span(bytes.data(), length), handshake_);
  }

  const std::vector<Received>& received() const { return received_; }

 private:
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint client_;
  crypto::SessionKey handshake_;
  crypto::SessionKey session_;
  std::uint32_t next_sequence_ = 0;
  std::vector<Received> received_;
};

inline std::vector<std::uint8_t> u32_body(std::uint32_t v) {
  std::vector<std::uint8_t> out;
  stream::write_u32(out, v);
  return out;
}

// A player record body as the world writes its start: entity id, 12 bytes, the full-record
// flag, a u32, first and last name, two u32, then `tail` further bytes.
inline std::vector<std::uint8_t> player_record(std::uint16_t entity, std::uint8_t full,
                                               std::string_view first, std::string_view last,
                                               std::size_t tail = 0) {
  std::vector<std::uint8_t> out;
  stream::write_u16(out, entity);
  out.resize(out.size() + 12, 0xEE);
  stream::write_u8(out, full);
  stream::write_u32(out, 9);
  stream::write_bytes(out, first);
  stream::write_bytes(out, last);
  stream::write_u32(out, 1);
  stream::write_u32(out, 2);
  out.resize(out.size() + tail, 0x33);
  return out;
}

}  // namespace hollimar::probe::fakes
