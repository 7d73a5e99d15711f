/*
 * Serves requests through a router without routes, so that one handler sees them all: it records
 * the request, then looks for a script under its path, then tries the launcher echo, and ends in a
 * 404. Server threads and the test share the records and the scripts under one mutex, so answers
 * can be changed while the server runs.
 */
#include "link/tests/fake_host.hpp"

#include <nlohmann/json.hpp>

#include "proto/share_bodies.hpp"
#include "tests/support/ports.hpp"

namespace hollimar::friends::testing {

namespace {

http::Router scripted_router(http::PlainHandler answer) {
  http::Router router;
  router.fallback(std::move(answer));
  return router;
}

// The short grace keeps teardown quick when a connection is still open. The body limit is 4 MiB,
// 4,194,304 bytes.
http::Options quick_stop() {
  http::Options options;
  options.shutdown_grace = std::chrono::milliseconds(200);
  options.body_limit = 4 * 1024 * 1024;
  return options;
}

}  // namespace

// The handler uses this object's mutex, records and scripts. The server member is declared after
// them, so it starts when they exist and stops before they are destroyed.
FakeHost::FakeHost(TestRuntime& runtime)
    : served_(runtime, scripted_router([this](const http::Request& r) { return answer(r); }),
              quick_stop()) {
  hello_body(share::Hello{"Quiet Meadow", true, "0.1.4"}.serialize());
  join_body(share::JoinResponse{true, "", "friend1", 7, GOOD_TOKEN, "0.1.4"}.serialize());
}

void FakeHost::script(const std::string& path, Script answer) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(answer);
}

void FakeHost::hello_body(std::string body) {
  script("/hollimar/hello", [body](const http::Request&) { return http::Response::json(body); });
}

void FakeHost::join_body(std::string body) {
  script("/hollimar/join", [body](const http::Request&) { return http::Response::json(body); });
}

link::InviteCode FakeHost::invite() const {
  return link::InviteCode{"127.0.0.1:" + std::to_string(endpoint().port()), "ABCDEFGHJK", "http"};
}

std::string FakeHost::base_url() const { return invite().base_url(); }

std::vector<http::Request> FakeHost::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHost::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.path == path ? 1 : 0;
  return n;
}

http::Response FakeHost::launcher_echo(const http::Request& request) {
  nlohmann::ordered_json echo;
  echo["method"] = request.method;
  echo["target"] = request.target;
  echo["content_type"] = std::string(request.header("content-type").value_or("(none)"));
  echo["body_size"] = request.body.size();
  http::Response out = http::Response::json(echo.dump());
  if (auto status = request.query_value("status"))
    out.status = static_cast<unsigned>(std::stoul(*status));
  return out;
}

// The script is copied under the lock and run after it is released. One that sleeps then blocks
// neither other requests nor a test calling count(), and one that calls back into this host
// doesn't deadlock. Recording comes first, so a request counts even while its answer is pending.
http::Response FakeHost::answer(const http::Request& request) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (auto it = scripts_.find(request.path); it != scripts_.end()) script = it->second;
  }
  if (script) return script(request);
  if (request.path.starts_with("/launcher/")) return launcher_echo(request);
  return http::Response::text(404, "Not Found");
}

link::InviteCode dead_invite() {
  return link::InviteCode{"127.0.0.1:" + std::to_string(testsupport::dead_port()), "ABCDEFGHJK",
                          "http"};
}

}  // namespace hollimar::friends::testing
