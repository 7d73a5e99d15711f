// The parts of an http or https address that the Windows HTTP client hands to WinHTTP, and the
// resolution of a redirect's Location against the address that gave it.
#pragma once

#include <string>
#include <string_view>

namespace hollimar::http_client::url {

struct Parts {
  bool secure = false;  // https
  std::string host;     // IPv6 without its brackets
  unsigned port = 0;    // the scheme's own when the address names none
  std::string target;   // the path (at least "/") and the query, without the fragment
};

// Throws error::Error for anything that is no absolute http or https address: another scheme,
// no host, a bad port, credentials, white space or control characters.
Parts parse(std::string_view address);

// The address a redirect's `location` names, taken relative to `base` as a browser does
// (absolute, scheme-relative, absolute path, query only, or relative path); its fragment is
// dropped.
std::string resolve(std::string_view base, std::string_view location);

}  // namespace hollimar::http_client::url
