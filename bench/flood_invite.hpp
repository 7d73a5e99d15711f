// The invite holder's side of the launcher, as the flood tool plays it: a friend's join, and
// relay websockets opened and then ended with connect requests in flight.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/flood_settings.hpp"
#include "proto/share_bodies.hpp"
#include "server/db/handle.hpp"

namespace hollimar::bench::flood {

namespace beast = boost::beast;

// `/hollimar/join` with the invite, as "floodfriend" on the same device every run.
asio::awaitable<share::JoinResponse> join(const Settings& s);
// The same as `name`, on a device of that name's own, the same every run.
asio::awaitable<share::JoinResponse> join_as(const Settings& s, std::string name);
// The relay ticket of `join_as(s, name)`; a refused join ends the run.
asio::awaitable<std::string> join_for_ticket(const Settings& s, std::string name);
// The device key `join_as` presents for `name`.
std::string device_key(std::string_view name);

// The names a relays run of many friends joins as: --names' "floodname1" and up, or --friends'
// "floodfriend1" and up with the newcomer last; none for the other runs.
std::vector<std::string> names_to_join(const Settings& s);
// Makes the friend accounts of `names` in the stable's database, each with the device key its
// join presents, where missing.
void make_join_accounts(const db::Db& database, const std::vector<std::string>& names);

using Relay = beast::websocket::stream<beast::tcp_stream>;

// The stable declined to open a relay, answering `status` (503: all its places are taken).
struct RelayRefused {
  unsigned status = 0;
};

// The websocket of one relay of an invite holder, opened, presenting `ticket` unless empty;
// throws RelayRefused when the stable answers the upgrade with a refusal.
asio::awaitable<void> open_relay(const Settings& s, std::optional<Relay>& relay,
                                 std::string ticket);

// Reads what the stable sends until `ws` ends, answering a close frame as a friend's Hollimar
// does (Beast answers it inside the read); the close code the stable gave, none for a drop.
asio::awaitable<std::optional<unsigned>> read_until_end(Relay& ws);

// `in_flight` connect requests through a relay, each with a token of its own, and its close at
// once, with their answers still to come.
asio::awaitable<void> end_relay(const Settings& s, Relay& ws);

}  // namespace hollimar::bench::flood
