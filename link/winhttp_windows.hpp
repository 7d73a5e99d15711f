// What the WinHTTP sides of the HTTP client and the relay's websocket share: handles that close
// themselves, our own texts for WinHTTP's errors, the choice of proxy, and in test builds the
// trust in the tests' own certificate.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hollimar::winhttp {

struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A failed WinHTTP step with our text for its code.
class Failure : public error::Error {
 public:
  Failure(std::string what, DWORD code_) : error::Error(std::move(what)), code(code_) {}
  DWORD code;
};

// Our own texts: WinHTTP's message table is not always there (wine has none). `secure_flags`
// are those of WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, when known.
std::string describe(DWORD code, DWORD secure_flags = 0);

std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// A session with our user agent and the system's proxy settings; `flags` as WinHttpOpen's
// (WINHTTP_FLAG_ASYNC or 0).
Handle open_session(DWORD flags);

// Settings every request handle gets before it is sent: no proxy for this PC's own addresses,
// and in test builds, with `extra_trust_pem` set, an unknown issuer let through so that
// `check_server_certificate` can compare the certificate itself. Outside test builds a set
// `extra_trust_pem` fails.
void prepare_request(HINTERNET request, std::string_view host, bool secure,
                     const std::string& extra_trust_pem);

// After the request went out (the TLS handshake is done): in test builds with `extra_trust_pem`
// set, throws unless the server's certificate is that certificate. Nothing otherwise.
void check_server_certificate(HINTERNET request, bool secure, const std::string& extra_trust_pem);

}  // namespace hollimar::winhttp
