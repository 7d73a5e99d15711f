// The self-test client: signs in through a stable's launcher interface the way the game's
// launcher does, then opens a UDP session, logs in with the ticket and waits for its spawn.
// It writes no log records; everything it learns comes back as a report or an error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hollimar::probe {

// The time limit on reading one launcher reply, from the start of the read to the end of the
// stream.
inline constexpr std::chrono::seconds LAUNCHER_READ_LIMIT{10};

// The most reply bytes a launcher call collects: the answers are a few hundred bytes, so a
// peer that streams more is broken or hostile.
inline constexpr std::size_t LAUNCHER_REPLY_CAP = 1024 * 1024;

using KeyValue = std::pair<std::string, std::string>;

// A launcher request body: "{", then one tab-indented `"key": "value"` line per pair, then
// "}". Keys and values are copied unescaped, as the game's launcher writes them.
std::string json_object(const std::vector<KeyValue>& pairs);

// "IPv4:port" or "[IPv6]:port", as written in the Host line.
std::string host_text(const boost::asio::ip::tcp::endpoint& address);

// The whole HTTP request text of one launcher call.
std::string launcher_request(const boost::asio::ip::tcp::endpoint& address,
                             std::string_view endpoint, std::string_view body);

// The body of a raw reply (everything after the first CR LF CR LF, decoded as UTF-8 with
// invalid sequences replaced). Throws "launcher API reply does not start with '{': ..." when
// it is empty or does not begin with "{".
std::string reply_body(std::string_view raw);

// One launcher call on its own TCP connection: writes the request for
// "/launcher/<endpoint>/", reads until the server closes the connection (at most
// `read_limit`, at most LAUNCHER_REPLY_CAP bytes) and returns the reply body as `reply_body`
// gives it. The connection is closed in every outcome.
boost::asio::awaitable<std::string> launcher_exchange(
    boost::asio::ip::tcp::endpoint address, std::string endpoint, std::string body,
    std::chrono::steady_clock::duration read_limit = LAUNCHER_READ_LIMIT);

}  // namespace hollimar::probe
