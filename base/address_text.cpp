#include "base/address_text.hpp"

#include <fmt/format.h>

namespace hollimar::text {

std::string address_text(const boost::asio::ip::udp::endpoint& address) {
  const auto ip = address.address();
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_v4().to_string(), address.port());
  auto v6 = ip.to_v6();
  const auto scope = v6.scope_id();
  v6.scope_id(0);
  if (scope != 0) return fmt::format("[{}%{}]:{}", v6.to_string(), scope, address.port());
  return fmt::format("[{}]:{}", v6.to_string(), address.port());
}

log::Party address_party(const boost::asio::ip::address& address) {
  if (address.is_v4()) return log::Party::address(address.to_v4().to_bytes());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return log::Party::address(
        boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes());
  }
  const auto bytes = v6.to_bytes();
  return log::Party::address(std::span(bytes).first(8));
}

log::Party address_party(std::string_view text) {
  // "1.2.3.4:5" or "[::1%2]:5"
  std::string_view host = text.substr(0, text.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return {};
  return address_party(address);
}

}  // namespace hollimar::text
