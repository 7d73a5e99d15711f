/*
 * Runs a scripted HTTP server on two threads of its own and keeps a log of what it was asked. The
 * router's fallback sends requests to State::handle(), which logs the request, wakes wait_for(),
 * picks a reply by "METHOD path" and then sits out any delay or hang. The test thread and the
 * server threads share the log, the scripts and the release flag, all guarded by one mutex.
 * Scripts should be in place before the request arrives, because the reply is chosen on arrival.
 */
#include "tests/support/fake_directory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/http/server.hpp"
#include "base/text.hpp"

namespace hollimar::testsupport {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct FakeDirectory::State {
  std::string prefix;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<SeenRequest> seen;
  std::map<std::string, std::deque<Scripted>> queued;
  std::map<std::string, Scripted> standing;
  bool released = false;

  asio::io_context io;
  // Keeps io.run() from returning while no work is pending; the destructor resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  // Declared after io, so it is destroyed before the context whose executor it was given.
  std::unique_ptr<http::Server> server;
  std::future<void> done;
  unsigned short port = 0;

  static std::string route_key(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path);
  }

  // Looks up and removes under one lock, so two requests handled at once cannot take the same
  // queued reply. A used-up queue stays in the map, hence the empty() test before front(). The
  // standing reply is copied, since answer() may replace it while this one is still being sent.
  Scripted take(const std::string& key) {
    std::lock_guard lock(mutex);
    if (auto it = queued.find(key); it != queued.end() && !it->second.empty()) {
      Scripted reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
    if (auto it = standing.find(key); it != standing.end()) return it->second;
    Scripted missing;
    missing.status = 404;
    missing.body = R"({"message":"no such route"})";
    return missing;
  }

  asio::awaitable<http::Response> handle(http::Request request) {
    SeenRequest got;
    got.method = request.method;
    // With prefix "/v1", "/v1/users" is logged as "/users"; a path outside the prefix is kept
    // whole.
    got.path = request.path.starts_with(prefix) ? request.path.substr(prefix.size()) : request.path;
    got.query = request.query;
    got.headers = request.headers;
    got.body = request.body;
    // Built before got is moved into the log.
    const std::string key = route_key(got.method, got.path);
    {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(got));
    }
    // Comes before the reply is chosen and delayed, so a test can wait for a request whose answer
    // is still hanging.
    changed.notify_all();
    const Scripted reply = take(key);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (reply.delay > 0ms) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Polls the flag every 20 ms with a timer, which leaves the thread free for other requests.
    // The lock is dropped before the co_await, so it is not held while the coroutine is suspended.
    while (reply.hang) {
      {
        std::lock_guard lock(mutex);
        if (released) break;
      }
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    http::Response response;
    response.status = reply.status;
    response.content_type = reply.content_type;
    response.headers = reply.headers;
    response.body = reply.body;
    co_return response;
  }
};

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  const std::string wanted = text::to_lower_ascii(name);
  for (const auto& [key, value] : headers) {
    if (text::to_lower_ascii(key) == wanted) return value;
  }
  return std::nullopt;
}

FakeDirectory::FakeDirectory(std::string prefix) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.prefix = std::move(prefix);
  s.guard.emplace(asio::make_work_guard(s.io));
  http::Router router;
  router.fallback([&s](http::Request r) { return s.handle(std::move(r)); });
  http::Options options;
  options.shutdown_grace = 200ms;
  options.body_limit = 1024 * 1024;
  s.server = std::make_unique<http::Server>(s.io.get_executor(), std::move(router), options);
  // Port 0 lets the system choose; the socket already listens here, so the port is known and
  // clients can connect before the threads start.
  asio::ip::tcp::acceptor acceptor(s.io,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.port = acceptor.local_endpoint().port();
  s.done = asio::co_spawn(s.io, s.server->run(std::move(acceptor)), asio::use_future);
  for (int i = 0; i < 2; ++i) s.threads.emplace_back([&s] { s.io.run(); });
}

// The order matters: hanging handlers are released first so the server can finish, and the threads
// are still running to carry that out. The wait is capped at 20 s, after which io.stop() makes
// run() return and the joins can complete. Only then are the members destroyed that the handlers
// reach by reference.
FakeDirectory::~FakeDirectory() {
  State& s = *state_;
  release_hangs();
  s.server->stop();
  s.done.wait_for(20s);
  s.guard.reset();
  s.io.stop();
  for (auto& t : s.threads) t.join();
}

unsigned short FakeDirectory::port() const { return state_->port; }

std::string FakeDirectory::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + state_->prefix;
}

void FakeDirectory::answer(std::string method, std::string path, Scripted reply) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier standing reply for the route; queued ones still go first.
  state_->standing[State::route_key(method, path)] = std::move(reply);
}

void FakeDirectory::queue(std::string method, std::string path, Scripted reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued[State::route_key(method, path)].push_back(std::move(reply));
}

std::vector<SeenRequest> FakeDirectory::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::vector<SeenRequest> FakeDirectory::requests_to(std::string_view method,
                                                    std::string_view path) const {
  std::vector<SeenRequest> out;
  // requests() returns a copy, so moving out of it leaves the log intact.
  for (auto& r : requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

bool FakeDirectory::wait_for(const std::function<bool(const std::vector<SeenRequest>&)>& done,
                             std::chrono::milliseconds timeout) const {
  // `done` runs without the lock, so it may look at the fake (or anything else) itself; it is
  // asked again at every request and every 20 ms.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::vector<SeenRequest> so_far = requests();
    if (done(so_far)) return true;
    // Checked after done, so even a zero timeout asks once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::unique_lock lock(state_->mutex);
    // Comparing sizes catches a request that came between the copy and this lock: with 2 copied
    // and 3 logged, the wait ends at once.
    state_->changed.wait_for(lock, 20ms, [&] { return state_->seen.size() != so_far.size(); });
  }
}

void FakeDirectory::release_hangs() {
  std::lock_guard lock(state_->mutex);
  // Stays set, so replies scripted to hang later no longer hang either. A plain delay is not
  // shortened.
  state_->released = true;
}

}  // namespace hollimar::testsupport
