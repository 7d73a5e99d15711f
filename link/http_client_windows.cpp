// One outgoing HTTP transfer through WinHTTP, with TLS verified against the system's certificate
// store (the Windows build). WinHTTP runs in its asynchronous mode: the calling thread waits for
// each step in short slices, so a stop, the request's time limit and the low-speed limit end a
// transfer within a fraction of a second, and progress is told while nothing arrives.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/async/blocking_slot.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "link/http_client.hpp"
#include "link/http_url.hpp"
#include "link/winhttp_windows.hpp"

namespace hollimar::http_client {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto TICK = 100ms;
constexpr DWORD READ_BUFFER_BYTES = 64 * 1024;

using winhttp::describe;
using winhttp::Failure;
using winhttp::Handle;
using winhttp::wide;

// How one step of a request ended: WinHTTP's error (0: none) and the bytes it moved.
struct StepEnd {
  DWORD error = 0;
  DWORD bytes = 0;
};

// The state one request handle shares with WinHTTP's callback, which may come on another thread
// and after the transfer gave up waiting; it lives until the handle has closed.
struct Pending {
  // The end of the outstanding step, filled by the callback.
  async::BlockingSlot<StepEnd> step;
  // The certificate's failures, told just before the step that fails on them ends.
  async::BlockingSlot<DWORD> secure_flags;
  // Buffers an outstanding step may still write or read.
  std::string body;
  std::vector<char> buffer = std::vector<char>(READ_BUFFER_BYTES);

  void complete(DWORD error_code, DWORD count) { step.fill(StepEnd{error_code, count}); }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* holder = reinterpret_cast<std::shared_ptr<Pending>*>(context);
  if (holder == nullptr) return;
  Pending& p = **holder;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      p.complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      p.complete(0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      p.complete(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr) p.secure_flags.fill(*static_cast<DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      p.complete(result != nullptr && result->dwError != 0 ? result->dwError
                                                           : ERROR_WINHTTP_INTERNAL_ERROR,
                 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete holder;
      break;
    default:
      break;
  }
}

// Why a transfer ended before its end: nothing, the stop, a time limit, or the low-speed limit.
enum class Cut { none, stopped, timed_out, too_slow };

// One transfer: the session, the request handle of the current hop, and the waits.
class Transfer {
 public:
  Transfer(const Options& options, const std::optional<async::StopToken>& stop,
           const Progress* progress)
      : options_(options), stop_(stop), progress_(progress), start_(Clock::now()) {
    if (options.request_timeout.count() > 0) deadline_ = start_ + options.request_timeout;
    slow_since_ = start_;
  }

  ~Transfer() { close_request(); }

  void open_session() {
    session_ = winhttp::open_session(WINHTTP_FLAG_ASYNC);
    const DWORD flags = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                        WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
    if (WinHttpSetStatusCallback(session_.get(), &on_status, flags, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      throw error::Error("the HTTP library could not be initialised");
    }
  }

  // Opens the request handle of one hop and sends the request with its body.
  void send(const url::Parts& parts, const std::string& method, const std::vector<Header>& headers,
            const std::string* body) {
    close_request();
    connect_.reset(WinHttpConnect(session_.get(), wide(parts.host).c_str(),
                                  static_cast<INTERNET_PORT>(parts.port), 0));
    if (!connect_) fail_now(GetLastError());
    // The path and query go out as the caller wrote them: no escaping, no dot segments merged.
    DWORD open_flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (parts.secure) open_flags |= WINHTTP_FLAG_SECURE;
    request_ =
        WinHttpOpenRequest(connect_.get(), wide(method).c_str(), wide(parts.target).c_str(),
                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, open_flags);
    if (request_ == nullptr) fail_now(GetLastError());
    pending_ = std::make_shared<Pending>();
    // WinHTTP's copy of the context; the callback frees it when the handle closes.
    auto* holder = new std::shared_ptr<Pending>(pending_);
    auto context = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
      const DWORD code = GetLastError();
      delete holder;
      WinHttpCloseHandle(request_);
      request_ = nullptr;
      fail_now(code);
    }
    context_ = context;

    // Redirects are followed here, where their count and scheme are checked; no cookies, no
    // automatic sign-in.
    DWORD disabled =
        WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    set_option(WINHTTP_OPTION_DISABLE_FEATURE, disabled);
    const int connect_ms = limit_ms(options_.connect_timeout);
    if (!WinHttpSetTimeouts(request_, connect_ms, connect_ms, 0, 0)) fail_now(GetLastError());
    winhttp::prepare_request(request_, parts.host, parts.secure, options_.extra_trust_pem);

    std::wstring lines;
    for (const auto& [name, value] : headers) {
      lines += wide(name) + L": " + wide(value) + L"\r\n";
    }
    if (!lines.empty() &&
        !WinHttpAddRequestHeaders(request_, lines.c_str(), static_cast<DWORD>(lines.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      fail_now(GetLastError());
    }

    if (body != nullptr) pending_->body = *body;
    const auto size = static_cast<DWORD>(pending_->body.size());
    arm();
    if (!WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            size > 0 ? pending_->body.data() : WINHTTP_NO_REQUEST_DATA, size, size,
                            context_)) {
      fail_now(GetLastError());
    }
    wait();
    try {
      winhttp::check_server_certificate(request_, parts.secure, options_.extra_trust_pem);
    } catch (...) {
      close_request();
      throw;
    }
  }

  // Waits for the answer's head; throws as a failed send does.
  void receive_head() {
    arm();
    if (!WinHttpReceiveResponse(request_, nullptr)) fail_now(GetLastError());
    wait();
  }

  unsigned status() const {
    DWORD status = 0;
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    return status;
  }

  // The answer's headers in the order received (its status line left out).
  std::vector<Header> headers() const {
    DWORD size = 0;
    WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      return {};
    }
    raw.resize(size / sizeof(wchar_t));
    std::vector<Header> out;
    const std::string text = winhttp::narrow(raw);
    std::string_view rest = text;
    bool first = true;
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      const std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      if (first) {
        first = false;  // the status line
        continue;
      }
      if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        out.emplace_back(std::string(line.substr(0, colon)),
                         std::string(text::trim(line.substr(colon + 1))));
      }
    }
    return out;
  }

  // The first header of that name (lower case), when the answer has one.
  std::optional<std::string> header_value(std::string_view name) const {
    for (auto& [key, value] : headers()) {
      if (text::to_lower_ascii(key) == name) return std::move(value);
    }
    return std::nullopt;
  }

  // The body length the answer announced, when it did.
  std::optional<std::uint64_t> content_length() const {
    const auto value = header_value("content-length");
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : *value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }

  // Readies the reading of the final answer's body. WinHTTP ends a body whose connection closed
  // early as if it were whole, so the bytes are counted against the announced length. A body
  // sent in chunks announces none: Windows' WinHTTP fails a read that ends before its last chunk
  // (wine's does not).
  void expect_body(unsigned status) {
    body_read_ = 0;
    expected_.reset();
    if (status == 204 || status == 304 || header_value("transfer-encoding")) return;
    expected_ = content_length();
  }

  // The next piece of the body; empty at its end. Throws as a failed step does when the body
  // ends short of its announced length.
  std::string_view read() {
    arm();
    if (!WinHttpReadData(request_, pending_->buffer.data(), READ_BUFFER_BYTES, nullptr)) {
      fail_now(GetLastError());
    }
    const DWORD n = wait();
    body_read_ += n;
    if (n == 0 && expected_ && body_read_ < *expected_) {
      throw Failure(fmt::format("the connection broke off after {} of the answer's {} bytes",
                                body_read_, *expected_),
                    ERROR_WINHTTP_CONNECTION_ERROR);
    }
    return std::string_view(pending_->buffer.data(), n);
  }

  // Tells the progress of a streamed body from here on: what arrived and what was announced.
  void track(std::uint64_t total) {
    tracking_ = true;
    total_ = total;
  }
  void received(std::size_t n) {
    got_ += n;
    tell_progress();
  }

  void close_request() {
    if (request_ != nullptr) {
      // Cancels what is outstanding; the callback may still come, then frees the context.
      WinHttpCloseHandle(request_);
      request_ = nullptr;
    }
    pending_.reset();
    connect_.reset();
  }

 private:
  void set_option(DWORD option, DWORD value) {
    if (!WinHttpSetOption(request_, option, &value, sizeof(value))) fail_now(GetLastError());
  }

  // A limit in milliseconds for WinHTTP, no longer than what is left of the request's time.
  int limit_ms(std::chrono::milliseconds wanted) const {
    auto ms = wanted.count();
    if (deadline_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      ms = ms > 0 ? std::min<long long>(ms, left) : left;
      ms = std::max<long long>(ms, 1);
    }
    return static_cast<int>(std::clamp<long long>(ms, 0, 0x7fffffff));
  }

  void arm() { pending_->step.clear(); }

  // The certificate's failures WinHTTP told of, to describe a failed step with.
  DWORD take_secure_flags() {
    if (!pending_) return 0;
    return pending_->secure_flags.take().value_or(0);
  }

  [[noreturn]] void fail_now(DWORD code) {
    throw Failure(describe(code, take_secure_flags()), code);
  }

  // Waits for the outstanding step in short slices, looking at the stop and the limits in
  // between; returns its byte count or throws its failure.
  DWORD wait() {
    for (;;) {
      // Looked at before each slice too, so a transfer whose steps never take a whole slice
      // (a trickling body) still meets its limits.
      end_if_over_limits();
      if (const std::optional<StepEnd> end = pending_->step.take_for(TICK)) {
        if (end->error != 0) throw Failure(describe(end->error, take_secure_flags()), end->error);
        return end->bytes;
      }
      tell_progress();
    }
  }

  // Ends the transfer when it was stopped or is past a limit.
  void end_if_over_limits() {
    const Cut why = check_limits();
    if (why == Cut::none) return;
    close_request();
    switch (why) {
      case Cut::stopped:
        throw Failure("the request was stopped", ERROR_WINHTTP_OPERATION_CANCELLED);
      case Cut::timed_out:
        throw Failure("the operation timed out", ERROR_WINHTTP_TIMEOUT);
      default:
        throw Failure(fmt::format("the transfer was slower than {} bytes a second for {} s",
                                  options_.low_speed_limit, options_.low_speed_time.count()),
                      ERROR_WINHTTP_TIMEOUT);
    }
  }

  Cut check_limits() {
    if (stop_requested(stop_)) return Cut::stopped;
    const auto now = Clock::now();
    if (deadline_ && now >= *deadline_) return Cut::timed_out;
    if (options_.low_speed_limit > 0 && options_.low_speed_time.count() > 0 &&
        now - slow_since_ >= options_.low_speed_time) {
      const auto wanted = static_cast<std::uint64_t>(options_.low_speed_limit) *
                          static_cast<std::uint64_t>(options_.low_speed_time.count());
      if (got_ - got_at_slow_since_ < wanted) return Cut::too_slow;
      slow_since_ = now;
      got_at_slow_since_ = got_;
    }
    return Cut::none;
  }

  // About once a second at least, and on every piece.
  void tell_progress() {
    if (!tracking_ || progress_ == nullptr || !*progress_) return;
    const auto now = Clock::now();
    if (got_ == told_ && now - told_at_ < 1s) return;
    told_ = got_;
    told_at_ = now;
    (*progress_)(got_, total_);
  }

  const Options& options_;
  const std::optional<async::StopToken>& stop_;
  const Progress* progress_;
  Clock::time_point start_;
  std::optional<Clock::time_point> deadline_;
  Handle session_;
  Handle connect_;
  HINTERNET request_ = nullptr;
  std::shared_ptr<Pending> pending_;
  DWORD_PTR context_ = 0;
  std::optional<std::uint64_t> expected_;
  std::uint64_t body_read_ = 0;
  bool tracking_ = false;
  std::uint64_t total_ = 0;
  std::uint64_t got_ = 0;
  std::uint64_t told_ = 0;
  Clock::time_point told_at_{};
  Clock::time_point slow_since_;
  std::uint64_t got_at_slow_since_ = 0;
};

bool is_success(unsigned status) { return status >= 200 && status < 300; }
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Response perform(const Options& options, const std::optional<async::StopToken>& stop,
                 const Request& request, const Sink* sink, const Progress* progress) {
  if (stop_requested(stop)) throw error::Error("the request was stopped");
  url::Parts parts = url::parse(request.url);
  if (options.https_only && !parts.secure) {
    error::fail("{} is not an https address", text::quote(request.url));
  }
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      error::fail("the header {} cannot be sent", text::quote(name));
    }
  }

  Transfer t(options, stop, progress);
  t.open_session();
  std::string url = request.url;
  std::string method = request.method;
  const bool bodyless = method == "GET" || method == "HEAD";
  std::optional<std::string> body = request.body;
  if (body && bodyless && body->empty()) body.reset();
  long hops = 0;

  Response response;
  for (;;) {
    try {
      t.send(parts, method, request.headers, body ? &*body : nullptr);
      t.receive_head();
    } catch (const Failure& failure) {
      if (stop_requested(stop)) throw error::Error("the request was stopped");
      throw error::Error(failure.what());
    }
    response.status = t.status();
    response.url = url;
    response.headers = t.headers();
    if (options.max_redirects <= 0 || !is_redirect(response.status)) break;
    const auto location = response.header("location");
    if (!location) break;
    // A redirect not followed: as with libcurl, an answer whose head is in comes back with the
    // reason as its body error, and a download fails.
    std::optional<std::string> refused;
    std::string next = url::resolve(url, *location);
    url::Parts next_parts;
    if (hops >= options.max_redirects) {
      refused = fmt::format("more than {} redirects", options.max_redirects);
    } else {
      try {
        next_parts = url::parse(next);
        if (options.https_only && !next_parts.secure) {
          refused = fmt::format("the redirect to {} is not followed: not an https address",
                                text::quote(next));
        }
      } catch (const error::Error&) {
        refused = fmt::format("the redirect to {} is not followed: no http or https address",
                              text::quote(next));
      }
    }
    if (refused) {
      if (sink != nullptr) throw error::Error(*refused);
      response.body_error = std::move(refused);
      return response;
    }
    ++hops;
    // As browsers do: a 303 asks again with GET, and so do 301 and 302 after a POST.
    if (response.status == 303 ? method != "HEAD" : method == "POST" && response.status <= 302) {
      method = "GET";
      body.reset();
    }
    url = std::move(next);
    parts = std::move(next_parts);
  }

  if (method == "HEAD") return response;
  t.expect_body(response.status);
  if (sink != nullptr) {
    // A streamed download: only a success body is read, and it goes to the sink.
    if (!is_success(response.status)) return response;
    if (!(*sink)(std::string_view())) {
      throw BodyFailed("the download was refused by its receiver");
    }
    t.track(t.content_length().value_or(0));
    try {
      for (;;) {
        const std::string_view piece = t.read();
        if (piece.empty()) break;
        t.received(piece.size());
        if (!(*sink)(piece)) throw BodyFailed("the download was refused by its receiver");
      }
    } catch (const Failure& failure) {
      if (stop_requested(stop)) throw error::Error("the request was stopped");
      throw BodyFailed(failure.what());
    }
    return response;
  }

  std::string collected;
  try {
    for (;;) {
      const std::string_view piece = t.read();
      if (piece.empty()) break;
      if (collected.size() + piece.size() > options.body_limit) {
        response.body_error = fmt::format("the answer is longer than {} bytes", options.body_limit);
        return response;
      }
      collected.append(piece);
    }
  } catch (const Failure& failure) {
    if (stop_requested(stop)) throw error::Error("the request was stopped");
    response.body_error = failure.what();
    return response;
  }
  response.body = std::move(collected);
  return response;
}

}  // namespace hollimar::http_client
