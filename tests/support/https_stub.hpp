// A stand-in for a web site over https on a loopback port: each request is answered by the
// test's handler, with a certificate the test makes (see tls.hpp), so a client that verifies
// TLS can be pointed at it through its trust anchor. Answers can also break off or stall.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/tls.hpp"

namespace hollimar::testsupport {

struct StubRequest {
  std::string method;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct StubAnswer {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // its whole length is announced in Content-Length
  // Only this many bytes of the body are sent; then the connection is closed, or, with
  // `hang`, held open without sending anything more until the stub goes.
  std::optional<std::size_t> send_only;
  bool hang = false;

  static StubAnswer of(std::string body, unsigned status = 200) {
    StubAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
  }
  static StubAnswer redirect(unsigned status, std::string location) {
    StubAnswer a;
    a.status = status;
    a.headers.emplace_back("Location", std::move(location));
    return a;
  }
};

using StubHandler = std::function<StubAnswer(const StubRequest&)>;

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

  struct State;

 private:
  TestCertificate certificate_;
  std::unique_ptr<State> state_;
  std::unique_ptr<TlsStandIn> tls_;
};

}  // namespace hollimar::testsupport
