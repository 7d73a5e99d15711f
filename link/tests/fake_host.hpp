// A scripted stand-in for a friend's stable: an HTTP server on a free loopback port that
// answers the greeting, the join and the launcher calls as a test sets them, and records
// every request it gets.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "link/invite_code.hpp"
#include "tests/support/base/http/served_router.hpp"

namespace hollimar::friends::testing {

using testsupport::TestRuntime;

// A launcher token as a stable issues them.
inline const std::string GOOD_TOKEN(48, 'a');

class FakeHost {
 public:
  using Script = std::function<http::Response(const http::Request&)>;

  // Greets as a sharing stable "Quiet Meadow" of our version and admits everyone as "friend1"
  // (user id 7, GOOD_TOKEN); launcher calls are echoed as JSON.
  explicit FakeHost(TestRuntime& runtime);

  // Replaces the answer to one path ("/hollimar/hello", "/hollimar/join", or any other path,
  // which then no longer reaches the launcher echo).
  void script(const std::string& path, Script answer);
  void hello_body(std::string body);
  void join_body(std::string body);

  // An http invite to this host with the code ABCDEFGHJK.
  link::InviteCode invite() const;
  std::string base_url() const;
  const boost::asio::ip::tcp::endpoint& endpoint() const { return served_.endpoint(); }

  std::vector<http::Request> requests() const;
  std::size_t count(const std::string& path) const;

  // The launcher echo's answer: {"method":...,"target":...,"content_type":...,"body_size":...}
  // with status 200, or the status a "status" query asks for.
  static http::Response launcher_echo(const http::Request& request);

 private:
  http::Response answer(const http::Request& request);

  mutable std::mutex mutex_;
  std::vector<http::Request> requests_;
  std::map<std::string, Script> scripts_;
  http::testing::ServedRouter served_;
};

// An invite to a loopback port where nothing listens.
link::InviteCode dead_invite();

}  // namespace hollimar::friends::testing
