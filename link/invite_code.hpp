// An invite: where a shared stable's HTTP listener is reached (a tunnel host, or 127.0.0.1
// and a port), the invite secret its sharing routes accept, and whether it is reached over
// https or plain http; with the text forms a host prints and the addresses a friend calls.
#pragma once

#include <string>
#include <string_view>

namespace hollimar::link {

inline constexpr std::string_view INVITE_FORMAT_MESSAGE =
    "That doesn't look like an invite code. It should look like "
    "name.trycloudflare.com/ABCD1234";

struct InviteCode {
  std::string host;    // host name or address, with ":port" when there is one
  std::string code;    // the invite secret
  std::string scheme;  // "http" or "https" (from a tunnel address: whatever it named)

  // What a friend typed: "host/CODE" (https, unless the host starts with "127.0.0.1:" or
  // "localhost:") or "scheme://host/CODE"; white space around it and slashes at its end are
  // passed over, the code is upper-cased. The host must be a host name, an IPv4 address or a
  // bracketed IPv6 address with an optional port, and plain http is only taken for this PC.
  // Throws error::Error with INVITE_FORMAT_MESSAGE or "unsupported address {}...".
  static InviteCode parse(std::string_view typed);

  // From a tunnel's (or the local listener's) base address and a secret: the scheme before
  // "://" in lower case ("https" without one), the host after it without trailing slashes.
  // Throws error::Error "unexpected tunnel address {}" when no host is left or a path
  // follows it.
  static InviteCode from_tunnel_url(std::string_view address, std::string secret);

  // "host/CODE" for https, else "scheme://host/CODE": what a host prints for a tunnel.
  std::string text() const;
  // "host/CODE" whatever the scheme: the local invite and the directory's invite text.
  std::string short_text() const;
  // "scheme://host": where a friend calls the sharing routes.
  std::string base_url() const;
  // "wss://host{path}" for https, else "ws://host{path}"; `path` starts with "/".
  std::string ws_url(std::string_view path) const;

  bool operator==(const InviteCode&) const = default;
};

}  // namespace hollimar::link
