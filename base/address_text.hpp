// A UDP peer's address as events and log records show it, the same on the stable and on a
// friend's side.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <string>

namespace hollimar::text {

// "1.2.3.4:5" or "[::1]:5", with "%scope" inside the brackets when the scope id is not 0 (the
// number: the system's name for the interface would differ from one computer to the next).
std::string address_text(const boost::asio::ip::udp::endpoint& address);

}  // namespace hollimar::text
