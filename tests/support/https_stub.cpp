#include "tests/support/https_stub.hpp"

namespace hollimar::testsupport {

HttpsStub::HttpsStub(StubHandler handler, std::optional<TestCertificate> certificate)
    : certificate_(certificate ? std::move(*certificate)
                               : make_test_certificate({"localhost"}, {"127.0.0.1"})),
      plain_(std::make_unique<HttpStub>(std::move(handler))),
      tls_(std::make_unique<TlsStandIn>(certificate_, plain_->endpoint())) {}

// The TLS side goes first: nothing is passed on to the plain stub after that.
HttpsStub::~HttpsStub() {
  tls_.reset();
  plain_.reset();
}

unsigned short HttpsStub::port() const { return tls_->port(); }

std::string HttpsStub::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port()) + std::string(path);
}

std::vector<StubRequest> HttpsStub::requests() const { return plain_->requests(); }

}  // namespace hollimar::testsupport
