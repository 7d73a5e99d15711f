/*
 * Writes UDP endpoints as text and turns endpoints, or such text, into log parties through a host
 * key.
 */
#include "base/address_text.hpp"

#include <fmt/format.h>

namespace hollimar::text {

// The copy's scope is zeroed before to_string, which would otherwise append its own suffix:
// fe80::1, scope 3, port 5 gives "[fe80::1%3]:5".
std::string address_text(const boost::asio::ip::udp::endpoint& address) {
  const auto ip = address.address();
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_v4().to_string(), address.port());
  auto v6 = ip.to_v6();
  const auto scope = v6.scope_id();
  v6.scope_id(0);
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, address.port());
  return fmt::format("[{}]:{}", v6.to_string(), address.port());
}

log::Party address_party(const boost::asio::ip::udp::endpoint& address) {
  return log::Party::address(hosts::HostKey::of(address));
}

// A failed parse yields a default-constructed party, not an error.
log::Party address_party(std::string_view text) {
  const auto host = hosts::HostKey::parse(text);
  return host ? log::Party::address(*host) : log::Party{};
}

}  // namespace hollimar::text
