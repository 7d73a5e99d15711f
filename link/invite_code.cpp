#include "link/invite_code.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>
#include <cctype>
#include <optional>

#include "base/error.hpp"
#include "base/text.hpp"
#include "link/http_client.hpp"

namespace hollimar::link {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "1" to "65535", digits only.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Labels of ASCII letters, digits and '-' joined by single dots (an IPv4 address is one too).
bool is_host_name(std::string_view name) {
  if (name.empty()) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (is_ascii_alnum(c) || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  return label != 0;
}

bool is_ipv6_address(std::string_view text) {
  // Hex digits, colons and an embedded IPv4 part only: no zone, nothing for a URL to read
  // as something else.
  for (char c : text) {
    if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(std::string(text), ec);
  return !ec;
}

// The invite's host goes into URLs that carry the device key and launcher tokens: only a
// host name, an IPv4 address or a bracketed IPv6 address, each with an optional port, so
// that no '@', '?', '#', '\\', white space or line break can send them elsewhere.
// Returns the host without its port, or none.
std::optional<std::string_view> host_without_port(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  bool has_port = false;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(0, close + 1);
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
    if (!is_ipv6_address(name.substr(1, name.size() - 2))) return std::nullopt;
  } else {
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      has_port = true;
    }
    if (!is_host_name(name)) return std::nullopt;
  }
  if (has_port && !is_port(port)) return std::nullopt;
  return name;
}

[[noreturn]] void fail_format() { throw error::Error(std::string(INVITE_FORMAT_MESSAGE)); }

}  // namespace

InviteCode InviteCode::parse(std::string_view typed_text) {
  std::string_view typed = text::trim(typed_text);
  while (typed.ends_with('/')) typed.remove_suffix(1);

  std::string scheme;
  std::string_view rest = typed;
  if (const auto mark = typed.find("://"); mark != std::string_view::npos) {
    scheme = text::to_lower_ascii(typed.substr(0, mark));
    rest = typed.substr(mark + 3);
  } else {
    // An address on this PC with a port is reached over plain http.
    const std::string first = text::to_lower_ascii(rest.substr(0, rest.find('/')));
    const bool local = first.starts_with("127.0.0.1:") || first.starts_with("localhost:");
    scheme = local ? "http" : "https";
  }

  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos) fail_format();
  const std::string_view host = rest.substr(0, slash);
  const std::string code = text::to_upper_ascii(text::trim(rest.substr(slash + 1)));
  if (host.empty() || code.size() < 6) fail_format();
  if (!std::ranges::all_of(code, is_ascii_alnum)) fail_format();
  const auto name = host_without_port(host);
  if (!name) fail_format();

  if (scheme != "http" && scheme != "https") error::fail("unsupported address {}", typed);
  // The device key and the launcher tokens would cross the network in the clear.
  if (scheme == "http" && !http_client::is_loopback_host(*name)) {
    error::fail("unsupported address {}: plain http only works for an invite on this PC", typed);
  }
  return InviteCode{std::string(host), code, std::move(scheme)};
}

InviteCode InviteCode::from_tunnel_url(std::string_view address, std::string secret) {
  std::string scheme = "https";
  std::string_view rest = address;
  if (const auto mark = address.find("://"); mark != std::string_view::npos) {
    scheme = text::to_lower_ascii(address.substr(0, mark));
    rest = address.substr(mark + 3);
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) {
    error::fail("unexpected tunnel address {}", address);
  }
  return InviteCode{std::string(rest), std::move(secret), std::move(scheme)};
}

std::string InviteCode::text() const {
  if (scheme == "https") return short_text();
  return scheme + "://" + short_text();
}

std::string InviteCode::short_text() const { return host + "/" + code; }

std::string InviteCode::base_url() const { return scheme + "://" + host; }

std::string InviteCode::ws_url(std::string_view path) const {
  return (scheme == "https" ? "wss://" : "ws://") + host + std::string(path);
}

}  // namespace hollimar::link
