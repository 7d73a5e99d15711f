#include "bench/flood_invite.hpp"

#include <fmt/format.h>

#include <boost/beast/http.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/random.hpp"
#include "client/probe.hpp"
#include "server/db/accounts.hpp"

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

asio::awaitable<std::string> join_for_ticket(const Settings& s, std::string name) {
  const auto joined = co_await join_as(s, name);
  if (!joined.ok) error::fail("the join of {} was refused: {}", name, joined.error);
  co_return share::relay_ticket(joined.launcher_hash);
}

std::string device_key(std::string_view name) {
  return name == FRIEND ? std::string(DEVICE_KEY) : fmt::format("{}-{}", DEVICE_KEY, name);
}

std::vector<std::string> names_to_join(const Settings& s) {
  std::vector<std::string> names;
  const auto add = [&](std::string_view prefix, unsigned count) {
    for (unsigned i = 1; i <= count; ++i) names.push_back(fmt::format("{}{}", prefix, i));
  };
  if (s.kind != "relays") return names;
  if (s.friends) {
    add(FRIEND, s.friends + 1);
  } else {
    add("floodname", s.names);
  }
  return names;
}

void make_join_accounts(const db::Db& database, const std::vector<std::string>& names) {
  // The stable lets joins make only 30 new friend accounts a minute, and never holds back a
  // join that finds its account by name and device key: made here first, every name of the
  // run joins over HTTP at once. The tool is the database's owner here, so no limit binds it.
  const db::NewAccountLimit unbound{.accounts = std::numeric_limits<std::int32_t>::max(),
                                    .window_seconds = 60};
  for (const std::string& name : names) {
    const std::string key = device_key(name);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    const auto made = db::account_for_join(database, name, bytes, unbound);
    if (!std::holds_alternative<db::join::Joined>(made)) {
      error::fail("the friend account {} could not be made (name taken by another device?)", name);
    }
  }
}

asio::awaitable<share::JoinResponse> join_as(const Settings& s, std::string name) {
  const std::string device = device_key(name);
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

asio::awaitable<std::optional<unsigned>> read_until_end(Relay& ws) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!ec) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    buffer.clear();
  }
  if (ec != beast::websocket::error::closed) co_return std::nullopt;
  co_return unsigned{ws.reason().code};
}

}  // namespace hollimar::bench::flood
