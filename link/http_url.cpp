/*
 * Splits an http or https address into the parts of a request, and joins a redirect's location to
 * the address it came from. The parser narrows one view step by step, from scheme to authority to
 * port, and throws at the first piece it can't take. The resolver only cuts and joins strings and
 * throws no error of its own, so whether its result is a usable address shows when that is parsed
 * in turn.
 */
#include "link/http_url.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

namespace hollimar::http_client::url {

namespace {

// The scheme's length with its "://", or zero when `address` starts with neither http nor https.
std::size_t scheme_length(std::string_view address, bool& secure) {
  const std::string start = text::to_lower_ascii(address.substr(0, 8));
  if (start.starts_with("https://")) {
    secure = true;
    return 8;
  }
  if (start.starts_with("http://")) {
    secure = false;
    return 7;
  }
  return 0;
}

[[noreturn]] void invalid(std::string_view address) {
  error::fail("{} is not an http or https address", text::quote(address));
}

}  // namespace

Parts parse(std::string_view address) {
  Parts out;
  const std::size_t skip = scheme_length(address, out.secure);
  if (skip == 0) invalid(address);
  // The whole address is checked, fragment included, before anything is cut off. As unsigned
  // values, bytes from 0x80 up don't fall under the first comparison.
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F) invalid(address);
  }
  std::string_view rest = address.substr(skip);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Only the authority is searched, so an '@' in the path or query is accepted.
  if (authority.find('@') != std::string_view::npos) invalid(address);

  std::string_view port;
  // Brackets keep an IPv6 address's own colons apart from the port's: "[::1]:8080" gives "::1" and
  // "8080".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) invalid(address);
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') invalid(address);
      port = after.substr(1);
    }
  } else {
    // The first colon ends the host, so a bare "::1" leaves it empty and is refused below.
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) invalid(address);
  // "host:" with nothing after the colon also gets the scheme's port.
  if (port.empty()) {
    out.port = out.secure ? 443 : 80;
  } else {
    // Five digits reach 99999 at most, so the sum can't overflow before the range check.
    if (port.size() > 5) invalid(address);
    for (char c : port) {
      if (c < '0' || c > '9') invalid(address);
      out.port = out.port * 10 + static_cast<unsigned>(c - '0');
    }
    if (out.port == 0 || out.port > 65535) invalid(address);
  }
  // A bare query gets its root path in front. Appended, not `"/" + std::string(...)`, which g++
  // 12 at -O2 misreads as an overflow.
  if (target.empty() || target.starts_with('?')) out.target.push_back('/');
  out.target.append(target);
  return out;
}

std::string resolve(std::string_view base, std::string_view location) {
  if (const auto hash = location.find('#'); hash != std::string_view::npos) {
    location = location.substr(0, hash);
  }
  const auto scheme_end = location.find("://");
  if (scheme_end != std::string_view::npos && location.find_first_of("/?") > scheme_end) {
    return std::string(location);
  }
  bool secure = false;
  const std::size_t skip = scheme_length(base, secure);
  // `base` must start with http or https, since the subtraction relies on `skip` being 7 or 8.
  const std::string_view scheme = base.substr(0, skip - 3);  // without "://"
  if (location.starts_with("//")) return std::string(scheme) + ":" + std::string(location);

  std::string_view rest = base.substr(skip);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto path_start = rest.find_first_of("/?");
  const std::string origin =
      std::string(base.substr(0, skip)) + std::string(rest.substr(0, path_start));
  std::string_view path_query =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  const auto query = path_query.find('?');
  std::string_view path = path_query.substr(0, query);
  if (path.empty()) path = "/";

  if (location.starts_with('/')) return origin + std::string(location);
  if (location.empty()) return origin + std::string(path_query.empty() ? "/" : path_query);
  if (location.starts_with('?')) return origin + std::string(path) + std::string(location);
  return origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(location);
}

}  // namespace hollimar::http_client::url
