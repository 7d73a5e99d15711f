// The relay's websocket on WinHTTP (the Windows build), ws and wss, TLS verified against the
// system's certificate store. WinHTTP's websocket calls block: a worker thread of the connection
// opens it and sends, a reader thread receives, and each result reaches the relay's executor
// through a one-shot channel. Pings are WinHTTP's own keep-alives: its API sends no ping frame.
// WinHTTP hands a message over as its bytes arrive, never its announced length: a message over
// the limit ends the websocket (close code 1009) once more than the limit has arrived.
#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/async/oneshot.hpp"
#include "link/relay_connection.hpp"
#include "link/winhttp_windows.hpp"
#include "proto/share_bodies.hpp"

namespace hollimar::friends::relay {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using winhttp::Failure;

constexpr DWORD RECEIVE_BUFFER_BYTES = 16 * 1024;
constexpr USHORT CLOSE_MESSAGE_TOO_BIG = 1009;
// WinHTTP refuses keep-alive intervals below this.
constexpr DWORD MIN_KEEPALIVE_MS = 15'000;

// What the connection's threads share: the handles, and the worker's queue of jobs.
struct State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool aborted = false;
  // The host's close, or a message over the limit: nothing sent from then on would reach it.
  bool closing = false;
  bool worker_running = false;
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  HINTERNET socket = nullptr;

  ~State() { close_handles(); }

  // Closing a handle from here also ends a call blocked on it on another thread.
  void close_handles() {
    for (HINTERNET* handle : {&socket, &request, &connect, &session}) {
      if (*handle != nullptr) WinHttpCloseHandle(*handle);
      *handle = nullptr;
    }
  }

  void abort() {
    std::lock_guard lock(mutex);
    aborted = true;
    jobs.clear();
    close_handles();
    wake.notify_all();
  }

  // The websocket handle for one call; nothing once aborted.
  HINTERNET websocket() {
    std::lock_guard lock(mutex);
    return aborted ? nullptr : socket;
  }

  // The handle for a send; nothing once aborted or closing.
  HINTERNET websocket_to_send() {
    std::lock_guard lock(mutex);
    return aborted || closing ? nullptr : socket;
  }

  void set_closing() {
    std::lock_guard lock(mutex);
    closing = true;
  }

  // Runs `job` on the worker thread, started on first use; it ends when the connection aborts.
  static void post(const std::shared_ptr<State>& self, std::function<void()> job) {
    std::lock_guard lock(self->mutex);
    if (self->aborted) return;  // the job goes unrun: its one-shot sender says so
    self->jobs.push_back(std::move(job));
    if (!self->worker_running) {
      self->worker_running = true;
      std::thread([self] { self->work(); }).detach();
    }
    self->wake.notify_one();
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return aborted || !jobs.empty(); });
        if (aborted) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
};

[[noreturn]] void fail(DWORD code) { throw Failure(winhttp::describe(code), code); }

class WinHttpConnection final : public Connection,
                                public std::enable_shared_from_this<WinHttpConnection> {
 public:
  WinHttpConnection(asio::any_io_executor ex, const ConnectionOptions& options)
      : ex_(std::move(ex)),
        options_(options),
        state_(std::make_shared<State>()),
        closed_(async::oneshot<bool>(ex_)) {}

  ~WinHttpConnection() override { state_->abort(); }

  asio::awaitable<void> connect(RelayUrl url) override {
    auto self = shared_from_this();
    auto job = [state = state_, url = std::move(url), options = options_] {
      open(*state, url, options);
    };
    co_await on_worker(std::move(job));
  }

  asio::awaitable<void> send(std::string_view bytes) override {
    auto self = shared_from_this();
    auto job = [state = state_, message = std::string(bytes)]() mutable {
      HINTERNET socket = state->websocket_to_send();
      if (socket == nullptr) throw std::runtime_error("the websocket is closing");
      const DWORD error = WinHttpWebSocketSend(
          socket, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE,
          message.empty() ? nullptr : message.data(), static_cast<DWORD>(message.size()));
      if (error != NO_ERROR) fail(error);
    };
    if (state_->websocket_to_send() == nullptr)
      throw std::runtime_error("the websocket is closing");
    auto step = on_worker(std::move(job));
    co_await within(std::move(step), options_.write_timeout);
  }

  // WinHTTP keeps the connection alive itself (see open); it has no call that sends a ping.
  asio::awaitable<void> ping() override {
    if (state_->websocket_to_send() == nullptr)
      throw std::runtime_error("the websocket is closing");
    co_return;
  }

  asio::awaitable<void> close() override {
    auto self = shared_from_this();
    const auto deadline = std::chrono::steady_clock::now() + options_.close_timeout;
    // An empty close frame (no code, no reason); the reader sees the host's and ends.
    auto job = [state = state_] {
      HINTERNET socket = state->websocket_to_send();
      if (socket == nullptr) return;
      const DWORD error =
          WinHttpWebSocketShutdown(socket, WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS, nullptr, 0);
      if (error != NO_ERROR) fail(error);
    };
    try {
      auto step = on_worker(std::move(job));
      co_await within(std::move(step), options_.close_timeout);
      if (reader_started_) {
        asio::steady_timer timer(ex_, deadline);
        (void)co_await (closed_.second.recv() || timer.async_wait(asio::use_awaitable));
      }
    } catch (...) {
      abort();
      throw;
    }
    abort();
  }

  void start_reader(async::QueueSender<Incoming> incoming) override {
    reader_started_ = true;
    std::thread(read_all, state_, std::move(incoming), std::move(closed_.first)).detach();
  }

  void abort() override { state_->abort(); }

 private:
  // Waits for `step` at most `limit`; past it the connection ends and the step fails.
  asio::awaitable<void> within(asio::awaitable<void> step, std::chrono::milliseconds limit) {
    asio::steady_timer timer(ex_, limit);
    const auto first = co_await (std::move(step) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) {
      abort();
      throw std::runtime_error("the websocket did not answer in time");
    }
  }

  // Runs `job` on the worker thread and waits for it; its exception comes back here.
  template <typename Job>
  asio::awaitable<void> on_worker(Job job) {
    auto [sender, rx] = async::oneshot<std::exception_ptr>(ex_);
    // std::function wants a copyable job: the sender is shared.
    auto tx = std::make_shared<async::OneShotSender<std::exception_ptr>>(std::move(sender));
    State::post(state_, [job = std::move(job), tx]() mutable {
      std::exception_ptr failure;
      try {
        job();
      } catch (...) {
        failure = std::current_exception();
      }
      tx->send(failure);
    });
    const auto outcome = co_await rx.recv();
    if (!outcome) throw std::runtime_error("the websocket was ended");
    if (*outcome) std::rethrow_exception(*outcome);
  }

  // Opens the websocket: the opening request within the connect time-out, then the upgrade.
  static void open(State& state, const RelayUrl& url, const ConnectionOptions& options) {
    winhttp::Handle session = winhttp::open_session(0);
    // Keep-alives at the ping interval, as far as WinHTTP allows.
    DWORD keepalive =
        std::max<DWORD>(MIN_KEEPALIVE_MS, static_cast<DWORD>(options.ping_interval.count()));
    WinHttpSetOption(session.get(), WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &keepalive,
                     sizeof(keepalive));
    const unsigned long port = std::stoul(url.port);
    if (port == 0 || port > 65535) throw std::runtime_error("bad websocket address");
    HINTERNET connect = WinHttpConnect(session.get(), winhttp::wide(url.host).c_str(),
                                       static_cast<INTERNET_PORT>(port), 0);
    if (connect == nullptr) fail(GetLastError());
    HINTERNET request =
        WinHttpOpenRequest(connect, L"GET", winhttp::wide(url.target).c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                               (url.secure ? WINHTTP_FLAG_SECURE : 0));
    if (request == nullptr) {
      const DWORD code = GetLastError();
      WinHttpCloseHandle(connect);
      fail(code);
    }
    {
      // From here an abort closes them.
      std::lock_guard lock(state.mutex);
      if (state.aborted) {
        WinHttpCloseHandle(request);
        WinHttpCloseHandle(connect);
        throw std::runtime_error("the websocket was ended");
      }
      state.session = session.release();
      state.connect = connect;
      state.request = request;
    }
    winhttp::prepare_request(request, url.host, url.secure, options.extra_trust_pem);
    // The opening gets the connect time-out; no receive time-out, which the websocket would
    // keep (the relay's own timer bounds the wait for the answer).
    const int limit =
        static_cast<int>(std::clamp<long long>(options.connect_timeout.count(), 1, 0x7fffffff));
    if (!WinHttpSetTimeouts(request, limit, limit, limit, 0)) fail(GetLastError());
    if (!WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
      fail(GetLastError());
    }
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0)) {
      fail(GetLastError());
    }
    winhttp::check_server_certificate(request, url.secure, options.extra_trust_pem);
    if (!WinHttpReceiveResponse(request, nullptr)) fail(GetLastError());
    DWORD status = 0;
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (status != 101) {
      throw std::runtime_error(fmt::format("the host refused the websocket (HTTP {})", status));
    }
    HINTERNET socket = WinHttpWebSocketCompleteUpgrade(request, 0);
    if (socket == nullptr) fail(GetLastError());
    std::lock_guard lock(state.mutex);
    if (state.aborted) {
      WinHttpCloseHandle(socket);
      throw std::runtime_error("the websocket was ended");
    }
    state.socket = socket;
    // The opening request's handle is done with.
    WinHttpCloseHandle(state.request);
    state.request = nullptr;
  }

  // The reader thread: whole binary messages go to `incoming`, text messages are passed over,
  // and the end of the stream (a close, an error, a message above the limit) ends it.
  static void read_all(std::shared_ptr<State> state, async::QueueSender<Incoming> incoming,
                       async::OneShotSender<bool> closed) {
    std::vector<char> buffer(RECEIVE_BUFFER_BYTES);
    std::string message;
    for (;;) {
      HINTERNET socket = state->websocket();
      if (socket == nullptr) break;
      DWORD n = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      const DWORD error =
          WinHttpWebSocketReceive(socket, buffer.data(), RECEIVE_BUFFER_BYTES, &n, &type);
      if (error != NO_ERROR) break;
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        // The host's close is answered with its own code, as the Linux side's library does
        // (after our own close this fails harmlessly).
        state->set_closing();
        USHORT code = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
        std::array<char, 123> reason{};
        DWORD reason_bytes = 0;
        if (WinHttpWebSocketQueryCloseStatus(socket, &code, reason.data(),
                                             static_cast<DWORD>(reason.size()),
                                             &reason_bytes) != NO_ERROR) {
          code = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
        }
        WinHttpWebSocketShutdown(socket, code, nullptr, 0);
        break;
      }
      if (message.size() + n > share::RELAY_MESSAGE_LIMIT) {
        state->set_closing();
        // The host's message is too long: close with "message too big" and end.
        WinHttpWebSocketShutdown(socket, CLOSE_MESSAGE_TOO_BIG, nullptr, 0);
        break;
      }
      message.append(buffer.data(), n);
      if (type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE ||
          type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE) {
        continue;
      }
      // Text messages are not the game's.
      if (type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE &&
          !deliver(*state, incoming, Incoming{false, std::move(message)})) {
        closed.send(true);
        return;
      }
      message.clear();
    }
    deliver(*state, incoming, Incoming{true, {}});
    closed.send(true);
  }

  // Hands one item to the relay loop, waiting while its queue is full; false once the loop or
  // the connection has gone.
  static bool deliver(State& state, async::QueueSender<Incoming>& incoming, Incoming item) {
    for (;;) {
      switch (incoming.try_send(std::move(item))) {
        case async::SendStatus::sent:
          return true;
        case async::SendStatus::closed:
          return false;
        case async::SendStatus::full:
          break;
      }
      {
        std::lock_guard lock(state.mutex);
        if (state.aborted) return false;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  asio::any_io_executor ex_;
  ConnectionOptions options_;
  std::shared_ptr<State> state_;
  std::pair<async::OneShotSender<bool>, async::OneShotReceiver<bool>> closed_;
  bool reader_started_ = false;
};

}  // namespace

std::shared_ptr<Connection> new_connection(asio::any_io_executor ex, const RelayUrl&,
                                           const ConnectionOptions& options) {
  return std::make_shared<WinHttpConnection>(std::move(ex), options);
}

}  // namespace hollimar::friends::relay
