// The flood kinds of riders in the world and of the launcher: one message again and again (with
// a bystander rider beside it on request), logins again and again, launcher and join requests
// one after the other, and two riders' honest play.
#pragma once

#include <boost/asio.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bench/flood_run.hpp"

namespace hollimar::bench::flood {

// What a rider kind sends: the message id and its body.
std::optional<std::pair<std::uint8_t, Bytes>> rider_message(std::string_view kind);

// A rider in the world sends one message again and again, acknowledging what comes back.
asio::awaitable<void> rider(Flood& f, std::uint8_t id, Bytes body);

// The same rider logs in again and again, each time on a new socket with a new session.
asio::awaitable<void> login_churn(Flood& f);

// One launcher or join request after the other, each on a connection of its own.
asio::awaitable<void> requests(Flood& f, std::string what);

// Two riders in the world, each sending what honest play sends at most for --seconds (60) and
// acknowledging what comes; what each sent of each kind is set against what the other received
// (of message 24 the stable's own snapshot of a rider quiet for a second may add one).
asio::awaitable<void> honest(Flood& f);

}  // namespace hollimar::bench::flood
