#include "link/invite_code.hpp"

#include "base/error.hpp"
#include "base/text.hpp"

namespace hollimar::link {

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
