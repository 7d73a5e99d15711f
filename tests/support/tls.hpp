// TLS for tests: a self-signed certificate made on the spot for the names a test chooses, and
// a stand-in that terminates TLS on a loopback port and passes the bytes on to a plain TCP
// server of the test (an HTTP or websocket host), so https and wss run against local code.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

namespace hollimar::testsupport {

struct TestCertificate {
  std::string cert_pem;  // the certificate, which is also its own issuer
  std::string key_pem;   // its private key
};

// A certificate valid for a day, naming `dns_names` and `ip_addresses` as subject alternative
// names.
TestCertificate make_test_certificate(const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses = {});

// Accepts TLS connections on 127.0.0.1 (a port chosen by the system) with `certificate`, and
// joins each to a new plain connection to `target`, copying bytes both ways until either side
// ends. Runs on a thread of its own until it goes.
class TlsStandIn {
 public:
  TlsStandIn(const TestCertificate& certificate, boost::asio::ip::tcp::endpoint target);
  ~TlsStandIn();
  TlsStandIn(const TlsStandIn&) = delete;
  TlsStandIn& operator=(const TlsStandIn&) = delete;

  unsigned short port() const;
  // TLS handshakes completed so far.
  int handshakes() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace hollimar::testsupport
