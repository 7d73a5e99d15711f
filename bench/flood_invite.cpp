#include "bench/flood_invite.hpp"

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"
#include "client/probe.hpp"

namespace hollimar::bench::flood {

namespace {

constexpr std::string_view FRIEND = "floodfriend";
// The same every run, so that a re-join finds the friend's account again.
constexpr std::string_view DEVICE_KEY = "flood-probe-device-key";

}  // namespace

asio::awaitable<share::JoinResponse> join(const Settings& s) {
  std::string name(FRIEND);
  co_return co_await join_as(s, std::move(name));
}

asio::awaitable<share::JoinResponse> join_as(const Settings& s, std::string name) {
  const std::string device =
      name == FRIEND ? std::string(DEVICE_KEY) : std::string(DEVICE_KEY) + "-" + name;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(10s);
  co_await stream.async_connect(s.http(), asio::use_awaitable);
  beast::http::request<beast::http::string_body> request{beast::http::verb::post, "/hollimar/join",
                                                         11};
  request.set(beast::http::field::host, probe::host_text(s.http()));
  request.set(beast::http::field::content_type, "application/json");
  request.body() =
      share::JoinRequest{s.code(), std::move(name), device, std::string("flood_probe")}.serialize();
  request.prepare_payload();
  co_await beast::http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  co_await beast::http::async_read(stream, buffer, response, asio::use_awaitable);
  auto answer = share::JoinResponse::deserialize(response.body());
  if (!answer) error::fail("join answered {}: {}", response.result_int(), response.body());
  co_return *answer;
}

asio::awaitable<void> open_relay(const Settings& s, std::optional<Relay>& relay,
                                 std::string ticket) {
  Relay& ws = relay.emplace(co_await asio::this_coro::executor);
  beast::get_lowest_layer(ws).expires_after(10s);
  co_await beast::get_lowest_layer(ws).async_connect(s.http(), asio::use_awaitable);
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::client));
  const std::string host = probe::host_text(s.http());
  std::string target = "/hollimar/relay?code=" + s.code();
  if (!ticket.empty()) target += "&ticket=" + ticket;
  beast::websocket::response_type response;
  boost::system::error_code ec;
  co_await ws.async_handshake(response, host, target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::websocket::error::upgrade_declined) throw RelayRefused{response.result_int()};
  if (ec) throw boost::system::system_error(ec, "relay handshake");
  ws.binary(true);
}

asio::awaitable<void> end_relay(const Settings& s, Relay& ws) {
  for (unsigned i = 0; i < s.in_flight; ++i) {
    const Bytes request = sealed_connect_request(s.handshake_key, random::u32());
    co_await ws.async_write(asio::buffer(request), asio::use_awaitable);
  }
  co_await ws.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
}

}  // namespace hollimar::bench::flood
