/*
 * Holds the WinHTTP steps that its callers share, from opening a session to judging the server's
 * certificate. A caller opens a session, passes each request handle to prepare_request before
 * sending it, and calls check_server_certificate once the TLS handshake is done. With an extra
 * trusted certificate in a test build, the last two depend on each other: the first lets an
 * unknown issuer through, and the second makes up for it by comparing the certificate. Failed
 * WinHTTP steps surface as Failure, which carries a text and the numeric code.
 */
#include "link/winhttp_windows.hpp"

#if HOLLIMAR_TEST_TRUST
#include <wincrypt.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/digest.hpp"
#endif

#include "base/text.hpp"
#include "link/http_client.hpp"
#include "platform/wide_windows.hpp"

namespace hollimar::winhttp {

std::string describe(DWORD code, DWORD secure_flags) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the host name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection broke off";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer could not be read";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the request was cancelled";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      // The codes grouped here share one path because the general code says little on its own and
      // the flags carry the detail. The tests run in order, so the first match wins:
      // ERROR_WINHTTP_SECURE_FAILURE with both the invalid-CA and the date flag set gives the
      // authority text. A revoked certificate with none of these flags gets the general text
      // below.
      if (code == ERROR_WINHTTP_SECURE_CERT_CN_INVALID ||
          (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0) {
        return "TLS: the server's certificate is for another name";
      }
      if (code == ERROR_WINHTTP_SECURE_INVALID_CA ||
          (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0) {
        return "TLS: the server's certificate is not issued by a trusted authority";
      }
      if (code == ERROR_WINHTTP_SECURE_CERT_DATE_INVALID ||
          (secure_flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0) {
        return "TLS: the server's certificate has expired or is not yet valid";
      }
      return "TLS: the secure connection failed";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the address is not valid";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "out of memory";
    default:
      return fmt::format("the HTTP request failed (WinHTTP error {})", code);
  }
}

// Throws with the quoted text when it is not UTF-8, so a caller never goes on with a damaged
// string.
std::wstring wide(std::string_view text) {
  auto converted = wide::from_utf8(text);
  if (!converted) error::fail("{} is not valid UTF-8", text::quote(text));
  return std::move(*converted);
}

// Does not throw, unlike wide: text that cannot be converted comes back empty, which a caller
// cannot tell from empty input.
std::string narrow(std::wstring_view text) { return wide::to_utf8(text).value_or(std::string()); }

Handle open_session(DWORD flags) {
  const std::wstring agent = wide(http_client::USER_AGENT);
  // The system's proxy settings (Windows 8.1 and later); older systems take the registry's.
  Handle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, flags));
  // A failure of the first call for whatever reason leads to the second attempt, with the same
  // agent and flags. A returned handle is therefore never null.
  if (!session) {
    session.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, flags));
  }
  if (!session) throw Failure("the HTTP library could not be initialised", GetLastError());
  return session;
}

#if HOLLIMAR_TEST_TRUST
namespace {

// Hashes the decoded certificate rather than the PEM text, so the result can be compared with a
// digest of the encoded bytes WinHTTP reports, and line breaks in the PEM do not matter.
digest::Sha256 pem_digest(const std::string& pem) {
  DWORD size = 0;
  // With no output buffer the call only reports the room needed; the second call does the
  // decoding.
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    throw error::Error("the extra trusted certificate is no PEM certificate");
  }
  std::vector<std::uint8_t> der(size);
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr)) {
    throw error::Error("the extra trusted certificate is no PEM certificate");
  }
  // The second call sets size to the bytes it wrote, so nothing beyond them enters the digest.
  der.resize(size);
  return digest::sha256(std::span<const std::uint8_t>(der));
}

}  // namespace
#endif

void prepare_request(HINTERNET request, std::string_view host, bool secure,
                     const std::string& extra_trust_pem) {
  if (http_client::is_loopback_host(host)) {
    // A proxy must not see requests meant for this PC.
    WINHTTP_PROXY_INFO direct{};
    direct.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &direct, sizeof(direct))) {
      const DWORD code = GetLastError();
      throw Failure(describe(code), code);
    }
  }
  // Without an extra certificate the system's own checks stay as they are. The proxy setting above
  // has to come first, since it applies to loopback hosts either way.
  if (extra_trust_pem.empty()) return;
#if HOLLIMAR_TEST_TRUST
  // The issuer is unknown to the system; the certificate itself is compared once the handshake
  // is done. The name and the dates are still checked.
  if (secure) {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags))) {
      const DWORD code = GetLastError();
      throw Failure(describe(code), code);
    }
  }
#else
  (void)secure;
  // Failing here keeps a caller from going on as if the extra certificate were honoured.
  throw error::Error("an extra trusted certificate is accepted by test builds only");
#endif
}

void check_server_certificate(HINTERNET request, bool secure, const std::string& extra_trust_pem) {
#if HOLLIMAR_TEST_TRUST
  // The same two conditions under which prepare_request lets an unknown issuer through; in other
  // cases the system has already judged the certificate.
  if (!secure || extra_trust_pem.empty()) return;
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof(cert);
  // Stays false when the option cannot be read or yields no certificate, so a missing certificate
  // is refused just like a different one.
  bool same = false;
  if (WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) &&
      cert != nullptr) {
    same = digest::sha256(std::span<const std::uint8_t>(
               cert->pbCertEncoded, cert->cbCertEncoded)) == pem_digest(extra_trust_pem);
    CertFreeCertificateContext(cert);
  }
  if (!same) {
    throw Failure("TLS: the server's certificate is not the trusted test certificate",
                  ERROR_WINHTTP_SECURE_INVALID_CA);
  }
#else
  (void)request;
  (void)secure;
  (void)extra_trust_pem;
#endif
}

}  // namespace hollimar::winhttp
