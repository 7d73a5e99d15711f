// A stand-in for a web site over https on a loopback port: the plain stand-in of http_stub.hpp
// behind the TLS stand-in, with a certificate the test makes (see tls.hpp), so a client that
// verifies TLS can be pointed at it through its trust anchor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_stub.hpp"
#include "tests/support/tls.hpp"

namespace hollimar::testsupport {

class HttpsStub {
 public:
  // Serves with a certificate for "localhost" and 127.0.0.1, or with `certificate`.
  explicit HttpsStub(StubHandler handler,
                     std::optional<TestCertificate> certificate = std::nullopt);
  ~HttpsStub();
  HttpsStub(const HttpsStub&) = delete;
  HttpsStub& operator=(const HttpsStub&) = delete;

  unsigned short port() const;
  // "https://localhost:PORT" followed by `path`.
  std::string url(std::string_view path) const;
  // The certificate to trust (PEM).
  const std::string& trust_pem() const { return certificate_.cert_pem; }
  // The requests so far, in order.
  std::vector<StubRequest> requests() const;

 private:
  TestCertificate certificate_;
  std::unique_ptr<HttpStub> plain_;
  std::unique_ptr<TlsStandIn> tls_;
};

}  // namespace hollimar::testsupport
