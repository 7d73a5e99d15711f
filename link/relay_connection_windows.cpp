// The relay's websocket on WinHTTP (the Windows build), ws and wss, TLS verified against the
// system's certificate store. WinHTTP's websocket calls block: the opening, each send and the
// close run on the runtime's blocking pool, one at a time as the relay awaits each, and the
// reader is one job there for as long as the connection lives, feeding the relay's queue.
// Pings are WinHTTP's own keep-alives: its API sends no ping frame. WinHTTP hands a message
// over as its bytes arrive, never its announced length: a message over the limit ends the
// websocket (close code 1009) once more than the limit has arrived.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/async/deadlines.hpp"
#include "base/async/notify.hpp"
#include "base/async/on_pool.hpp"
#include "link/relay_connection.hpp"
#include "link/winhttp_windows.hpp"
#include "proto/share_bodies.hpp"

namespace hollimar::friends::relay {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using winhttp::Failure;

constexpr DWORD RECEIVE_BUFFER_BYTES = 16 * 1024;
constexpr USHORT CLOSE_MESSAGE_TOO_BIG = 1009;
// WinHTTP refuses keep-alive intervals below this.
constexpr DWORD MIN_KEEPALIVE_MS = 15'000;

// What the relay's strand and the blocking pool's jobs share: the handles, and the reader's end.
struct State {
  explicit State(const asio::any_io_executor& ex) : reader_done(ex) {}

  std::mutex mutex;
  bool aborted = false;
  // The host's close, or a message over the limit: nothing sent from then on would reach it.
  bool closing = false;
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  HINTERNET socket = nullptr;
  // The reader's end, or the abort: a closing handshake waits for either.
  std::atomic<bool> reader_ended = false;
  async::Notify reader_done;

  ~State() { close_handles(); }

  // Closing a handle from here also ends a call blocked on it on another thread.
  void close_handles() {
    for (HINTERNET* handle : {&socket, &request, &connect, &session}) {
      if (*handle != nullptr) WinHttpCloseHandle(*handle);
      *handle = nullptr;
    }
  }

  void abort() {
    {
      std::lock_guard lock(mutex);
      aborted = true;
      close_handles();
    }
    reader_done.notify_one();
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

  // Arms the connection's close limit from the reader's thread; set before the reader starts.
  std::function<void()> arm_close_limit;
};

[[noreturn]] void fail(DWORD code) { throw Failure(winhttp::describe(code), code); }

class WinHttpConnection final : public Connection,
                                public std::enable_shared_from_this<WinHttpConnection> {
 public:
  WinHttpConnection(asio::any_io_executor ex, asio::thread_pool::executor_type blocking,
                    const ConnectionOptions& options, async::StopToken stop)
      : ex_(std::move(ex)),
        blocking_(std::move(blocking)),
        options_(options),
        state_(std::make_shared<State>(ex_)),
        // A limit that passes ends the connection, and with it the call it bounds.
        deadlines_(ex_, [state = state_](std::size_t) { state->abort(); }),
        stop_(std::move(stop)) {}

  ~WinHttpConnection() override { state_->abort(); }

  // Ends the connection once its stop is raised; called once, right after it is made.
  void watch_stop() {
    stop_.async_wait_hint(asio::bind_executor(ex_, [weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;  // the connection went first
      if (self->stop_.stop_requested()) {
        self->state_->abort();
      } else {
        self->watch_stop();
      }
    }));
  }

  asio::awaitable<void> connect(RelayUrl url) override {
    auto self = shared_from_this();
    auto job = [state = state_, url = std::move(url), options = options_] {
      open(*state, url, options);
    };
    co_await async::on_pool(blocking_, std::move(job));
  }

  asio::awaitable<void> send(std::string_view bytes) override {
    auto self = shared_from_this();
    if (state_->websocket_to_send() == nullptr) {
      throw std::runtime_error("the websocket is closing");
    }
    auto job = [state = state_, message = std::string(bytes)]() mutable {
      HINTERNET socket = state->websocket_to_send();
      if (socket == nullptr) throw std::runtime_error("the websocket is closing");
      const DWORD error = WinHttpWebSocketSend(
          socket, WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE,
          message.empty() ? nullptr : message.data(), static_cast<DWORD>(message.size()));
      if (error != NO_ERROR) fail(error);
    };
    deadlines_.set_after(WRITE, options_.write_timeout);
    std::exception_ptr failure;
    try {
      co_await async::on_pool(blocking_, std::move(job));
    } catch (...) {
      failure = std::current_exception();
    }
    const bool in_time = deadlines_.is_set(WRITE);
    deadlines_.clear(WRITE);
    if (!in_time) throw std::runtime_error("the websocket did not answer in time");
    if (failure) std::rethrow_exception(failure);
  }

  // WinHTTP keeps the connection alive itself (see open); it has no call that sends a ping.
  asio::awaitable<void> ping() override {
    if (state_->websocket_to_send() == nullptr) {
      throw std::runtime_error("the websocket is closing");
    }
    co_return;
  }

  // An empty close frame (no code, no reason), then the host's, which ends the reader; both
  // within the close limit, past which the connection ends.
  asio::awaitable<void> close() override {
    auto self = shared_from_this();
    auto job = [state = state_] {
      HINTERNET socket = state->websocket_to_send();
      if (socket == nullptr) return;
      const DWORD error =
          WinHttpWebSocketShutdown(socket, WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS, nullptr, 0);
      if (error != NO_ERROR) fail(error);
    };
    deadlines_.set_after(CLOSE, options_.close_timeout);
    std::exception_ptr failure;
    try {
      co_await async::on_pool(blocking_, std::move(job));
      while (reader_started_ && !state_->reader_ended && deadlines_.is_set(CLOSE)) {
        co_await state_->reader_done.notified();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    deadlines_.clear(CLOSE);
    state_->abort();
    if (failure) std::rethrow_exception(failure);
  }

  // One job of the blocking pool for the connection's life; it ends with the stream, or once
  // the connection aborts (its handles closed) or the relay's queue is gone.
  asio::awaitable<void> read(async::QueueSender<Incoming> incoming) override {
    auto self = shared_from_this();
    reader_started_ = true;
    state_->arm_close_limit = [ex = ex_, weak = weak_from_this()] {
      asio::post(ex, [weak] {
        if (auto connection = weak.lock()) connection->arm_close_limit();
      });
    };
    auto job = [state = state_, incoming = std::move(incoming)]() mutable {
      read_all(*state, incoming);
      state->reader_ended = true;
      state->reader_done.notify_one();
    };
    co_await async::on_pool(blocking_, std::move(job));
  }

 private:
  enum Deadline : std::size_t { WRITE, CLOSE, DEADLINES };

  void arm_close_limit() {
    if (!deadlines_.is_set(CLOSE)) deadlines_.set_after(CLOSE, options_.close_timeout);
  }

  // The session, connection and opening request for `url`, kept in `state` for an abort.
  static HINTERNET open_request(State& state, const RelayUrl& url,
                                const ConnectionOptions& options) {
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
    return request;
  }

  // Opens the websocket: the opening request within the connect time-out, then the upgrade.
  static void open(State& state, const RelayUrl& url, const ConnectionOptions& options) {
    HINTERNET request = open_request(state, url, options);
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

  // Whole binary messages go to `incoming`, text messages are passed over, and the end of
  // the stream (a close, an error, a message above the limit) ends the reading.
  static void read_all(State& state, async::QueueSender<Incoming>& incoming) {
    std::vector<char> buffer(RECEIVE_BUFFER_BYTES);
    std::string message;
    for (;;) {
      HINTERNET socket = state.websocket();
      if (socket == nullptr) break;
      DWORD n = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      const DWORD error =
          WinHttpWebSocketReceive(socket, buffer.data(), RECEIVE_BUFFER_BYTES, &n, &type);
      if (error != NO_ERROR) break;
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        answer_close(state, socket);
        break;
      }
      if (message.size() + n > share::RELAY_MESSAGE_LIMIT) {
        state.set_closing();
        // The host's message is too long: close with "message too big", then read and drop
        // what the host still sends until its close, within the close limit. A connection
        // closed with bytes unread is reset, and a host still writing would lose the close.
        WinHttpWebSocketShutdown(socket, CLOSE_MESSAGE_TOO_BIG, nullptr, 0);
        if (state.arm_close_limit) state.arm_close_limit();
        drain(state, buffer);
        break;
      }
      message.append(buffer.data(), n);
      if (type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE ||
          type == WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE) {
        continue;
      }
      // Text messages are not the game's. The relay takes the messages as it can: a full
      // queue holds the reader (and the host's sends) meanwhile.
      if (type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE &&
          !incoming.send_blocking(Incoming{false, std::move(message)})) {
        return;
      }
      message.clear();
    }
    incoming.send_blocking(Incoming{true, {}});
  }

  // Reads and drops what comes until the host's close, the end of the stream or the abort.
  static void drain(State& state, std::vector<char>& buffer) {
    for (;;) {
      HINTERNET socket = state.websocket();
      if (socket == nullptr) return;
      DWORD n = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      if (WinHttpWebSocketReceive(socket, buffer.data(), RECEIVE_BUFFER_BYTES, &n, &type) !=
              NO_ERROR ||
          type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        return;
      }
    }
  }

  // The host's close is answered with its own code, as the Linux side's library does (after
  // our own close this fails harmlessly).
  static void answer_close(State& state, HINTERNET socket) {
    state.set_closing();
    USHORT code = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
    std::array<char, 123> reason{};
    DWORD reason_bytes = 0;
    if (WinHttpWebSocketQueryCloseStatus(socket, &code, reason.data(),
                                         static_cast<DWORD>(reason.size()),
                                         &reason_bytes) != NO_ERROR) {
      code = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
    }
    WinHttpWebSocketShutdown(socket, code, nullptr, 0);
  }

  asio::any_io_executor ex_;
  asio::thread_pool::executor_type blocking_;
  ConnectionOptions options_;
  std::shared_ptr<State> state_;
  async::Deadlines<DEADLINES> deadlines_;
  async::StopToken stop_;
  bool reader_started_ = false;
};

}  // namespace

std::shared_ptr<Connection> new_connection(asio::any_io_executor ex,
                                           asio::thread_pool::executor_type blocking,
                                           const RelayUrl&, const ConnectionOptions& options,
                                           async::StopToken stop) {
  auto connection = std::make_shared<WinHttpConnection>(std::move(ex), std::move(blocking), options,
                                                        std::move(stop));
  connection->watch_stop();
  return connection;
}

}  // namespace hollimar::friends::relay
