/*
 * Reduces a peer's address to a fixed array of 19 bytes, so that comparing bytes decides whether
 * two peers are one host. Keys start zeroed and each kind fills only its own bytes, which keeps
 * equal hosts equal. Parsed text goes through the same construction as a live address, while raw
 * bytes are checked for a known kind and zeros in the unused places.
 */
#include "base/host_key.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace hollimar::hosts {

namespace ip = boost::asio::ip;

HostKey HostKey::of(const ip::address& address, std::uint16_t port) {
  HostKey key;
  // High byte first: port 5000 is 0x1388, stored as 0x13 and 0x88.
  const auto put_port = [&] {
    key.bytes_[17] = static_cast<std::uint8_t>(port >> 8);
    key.bytes_[18] = static_cast<std::uint8_t>(port & 0xFF);
  };
  ip::address plain = address;
  // Must come before the kind is chosen: as IPv6, every mapped address starts with eight zero
  // bytes, so all IPv4 peers would share one /64 key.
  if (plain.is_v6() && plain.to_v6().is_v4_mapped()) {
    plain = ip::make_address_v4(ip::v4_mapped, plain.to_v6());
  }
  if (plain.is_v4()) {
    const auto v4 = plain.to_v4().to_bytes();
    std::ranges::copy(v4, key.bytes_.begin() + 1);
    if (plain.is_loopback()) {
      key.bytes_[0] = static_cast<std::uint8_t>(Kind::loopback_v4);
      put_port();
    } else {
      key.bytes_[0] = static_cast<std::uint8_t>(Kind::ipv4);
    }
    return key;
  }
  const auto v6 = plain.to_v6().to_bytes();
  if (plain.is_loopback()) {
    key.bytes_[0] = static_cast<std::uint8_t>(Kind::loopback_v6);
    std::ranges::copy(v6, key.bytes_.begin() + 1);
    put_port();
  } else {
    key.bytes_[0] = static_cast<std::uint8_t>(Kind::ipv6_network);
    // The lower half is dropped: 2001:db8:1:2::1 and 2001:db8:1:2::ffff get the same key.
    std::copy_n(v6.begin(), 8, key.bytes_.begin() + 1);
  }
  return key;
}

std::optional<HostKey> HostKey::parse(std::string_view text) {
  // "1.2.3.4:5" or "[::1%2]:5"
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view port_text = text.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end check refuses "80x"; 65536 does not fit
  // and sets ec.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // The key has no place for a scope, so "::1%2" becomes "::1"; without a '%', find returns npos
    // and the host stays whole.
    host = host.substr(0, host.find('%'));
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address comes in brackets
  }
  boost::system::error_code bad;
  const auto address = ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return of(address, port);
}

std::optional<HostKey> HostKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != SIZE) return std::nullopt;
  HostKey key;
  std::ranges::copy(bytes, key.bytes_.begin());
  // Only what `of` makes: the right kind, and nothing past the kind's own bytes.
  const auto zero_from = [&](std::size_t from, std::size_t to) {
    return std::all_of(key.bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                       key.bytes_.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t b) { return b == 0; });
  };
  switch (key.kind()) {
    case Kind::ipv4:
      if (!zero_from(5, SIZE)) return std::nullopt;
      break;
    case Kind::ipv6_network:
      if (!zero_from(9, SIZE)) return std::nullopt;
      break;
    case Kind::loopback_v4:
      // Stops before byte 17, because this kind keeps its port in bytes 17 and 18.
      if (!zero_from(5, 17)) return std::nullopt;
      break;
    case Kind::loopback_v6:
      break;
    default:
      return std::nullopt;
  }
  return key;
}

std::string HostKey::text() const {
  const auto port = static_cast<unsigned>((bytes_[17] << 8) | bytes_[18]);
  // Takes a byte offset, not a group number: group(2) joins bytes 3 and 4, the second group of the
  // address.
  const auto group = [&](std::size_t i) {
    return static_cast<unsigned>((bytes_[1 + i] << 8) | bytes_[2 + i]);
  };
  switch (kind()) {
    case Kind::ipv4:
      return fmt::format("{}.{}.{}.{}", bytes_[1], bytes_[2], bytes_[3], bytes_[4]);
    case Kind::loopback_v4:
      return fmt::format("{}.{}.{}.{}:{}", bytes_[1], bytes_[2], bytes_[3], bytes_[4], port);
    case Kind::ipv6_network:
      return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", group(0), group(2), group(4), group(6));
    case Kind::loopback_v6: {
      ip::address_v6::bytes_type v6{};
      std::copy_n(bytes_.begin() + 1, 16, v6.begin());
      return fmt::format("[{}]:{}", ip::address_v6(v6).to_string(), port);
    }
  }
  return "?";
}

}  // namespace hollimar::hosts
