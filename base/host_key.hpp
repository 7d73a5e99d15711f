// Which host a peer's address belongs to, for everything counted per host: the session cap and
// the allowance of new sessions, and the log budget. A host is what one peer can hold: an IPv4
// address or an IPv6 /64. A loopback address is one program on this computer (a local game
// client, a friend's relay), so it counts with its port.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hollimar::hosts {

class HostKey {
 public:
  enum class Kind : std::uint8_t { ipv4 = 1, ipv6_network = 2, loopback_v4 = 3, loopback_v6 = 4 };
  // The kind, sixteen bytes of address (an IPv4 address in the first four, a /64 in the first
  // eight, the rest 0) and the port (0 but for a loopback address).
  static constexpr std::size_t SIZE = 19;

  // An IPv4 address mapped into IPv6 (a dual-stack socket's view) counts as itself.
  static HostKey of(const boost::asio::ip::address& address, std::uint16_t port);
  static HostKey of(const boost::asio::ip::udp::endpoint& peer) {
    return of(peer.address(), peer.port());
  }
  // The host of a text as text::address_text writes it ("1.2.3.4:5", "[::1%2]:5"); none for
  // any other text.
  static std::optional<HostKey> parse(std::string_view text);
  // The key whose `bytes` these are; none for bytes that no key has.
  static std::optional<HostKey> from_bytes(std::span<const std::uint8_t> bytes);

  Kind kind() const { return static_cast<Kind>(bytes_[0]); }
  bool loopback() const { return kind() == Kind::loopback_v4 || kind() == Kind::loopback_v6; }
  std::span<const std::uint8_t, SIZE> bytes() const { return bytes_; }
  // "1.2.3.4", "2001:db8:1:2::/64", "127.0.0.1:5000", "[::1]:5000".
  std::string text() const;

  friend auto operator<=>(const HostKey&, const HostKey&) = default;

 private:
  HostKey() = default;
  std::array<std::uint8_t, SIZE> bytes_{};
};

}  // namespace hollimar::hosts
