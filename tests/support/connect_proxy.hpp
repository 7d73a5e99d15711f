// A stand-in for an outbound web proxy: it records the target of each CONNECT request and
// refuses it (403), so a test can see where a program would have gone without anything
// leaving the machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace hollimar::testsupport {

class ConnectProxy {
 public:
  ConnectProxy();  // listens on 127.0.0.1, a port chosen by the system
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:PORT": the value for https_proxy.
  std::string url() const;
  // The target of each request line so far ("github.com:443" for a CONNECT).
  std::vector<std::string> targets() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace hollimar::testsupport
