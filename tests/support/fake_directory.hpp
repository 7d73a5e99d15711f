// A stand-in for the stable directory web service: an HTTP server on 127.0.0.1 (a free port,
// optionally under a path prefix) that records every request and answers each route from a
// script (status, body, delay, or a hang until released). Runs on threads of its own, so the
// test itself or a started program can call it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hollimar::testsupport {

struct SeenRequest {
  std::string method;
  std::string path;   // without the prefix
  std::string query;  // after '?', empty without one
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct Scripted {
  Scripted() = default;
  Scripted(unsigned status_, std::string body_) : status(status_), body(std::move(body_)) {}

  unsigned status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  bool hang = false;  // answers only after release_hangs() or the end of the fake
};

class FakeDirectory {
 public:
  explicit FakeDirectory(std::string prefix = "");
  ~FakeDirectory();
  FakeDirectory(const FakeDirectory&) = delete;
  FakeDirectory& operator=(const FakeDirectory&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:{port}{prefix}"
  std::string base_url() const;

  // Every later request to METHOD and the path (under the prefix) gets `reply`.
  void answer(std::string method, std::string path, Scripted reply);
  // Queued replies are used once each, in order, before the standing one of answer().
  void queue(std::string method, std::string path, Scripted reply);
  // Unscripted routes answer 404 with {"message":"no such route"}.

  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests_to(std::string_view method, std::string_view path) const;
  // Waits until `done` holds for the requests so far (asked at each request and every 20 ms,
  // without the fake's lock); false after `timeout`.
  bool wait_for(const std::function<bool(const std::vector<SeenRequest>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Lets every hanging answer go.
  void release_hangs();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hollimar::testsupport
