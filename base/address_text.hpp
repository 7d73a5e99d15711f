// A UDP peer's address as events and log records show it, the same on the stable and on a
// friend's side.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>
#include <string_view>

#include "base/log_budget.hpp"

namespace hollimar::text {

// "1.2.3.4:5" or "[::1]:5", with "%scope" inside the brackets when the scope id is not 0 (the
// number: the system's name for the interface would differ from one computer to the next).
std::string address_text(const boost::asio::ip::udp::endpoint& address);

// The log party (base/log_budget.hpp) of a peer's address: its host (base/host_key.hpp), so
// each program on the stable's computer, a friend's relay among them, is a party of its own.
log::Party address_party(const boost::asio::ip::udp::endpoint& address);
// The same of a text that address_text wrote; nobody's for any other text.
log::Party address_party(std::string_view text);

}  // namespace hollimar::text
