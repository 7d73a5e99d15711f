// The flood kinds of riders in the world and of the launcher: one message again and again (with
// a bystander rider beside it on request), logins again and again, and launcher and join
// requests one after the other.
#pragma once

#include <boost/asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/flood_run.hpp"

namespace hollimar::bench::flood {

// What a rider kind sends: the message id and the bodies it sends in turn.
struct RiderMessages {
  std::uint8_t id = 0;
  std::vector<Bytes> bodies;
};
std::optional<RiderMessages> rider_messages(const Settings& s, std::string_view kind);

// A rider in the world sends one message again and again, its bodies in turn, acknowledging
// what comes back.
asio::awaitable<void> rider(Flood& f, std::uint8_t id, std::vector<Bytes> bodies);

// The same rider logs in again and again, each time on a new socket with a new session.
asio::awaitable<void> login_churn(Flood& f);

// One launcher or join request after the other, each on a connection of its own.
asio::awaitable<void> requests(Flood& f, std::string what);

}  // namespace hollimar::bench::flood
