/*
 * Carries a request from a coroutine to a blocking pool thread and its answer back, the same way
 * for each platform's transfer code. Both send and download end in run_on_pool, which runs perform
 * as one pool job and awaits it. Copies of a client share one state block holding pool, options
 * and stop. The loopback test at the end works on the host text alone, with no name lookup.
 */
#include "link/http_client.hpp"

#include "base/async/on_pool.hpp"
#include "base/text.hpp"

namespace hollimar::http_client {

namespace asio = boost::asio;

namespace {

asio::awaitable<Response> run_on_pool(asio::thread_pool::executor_type blocking,
                                      std::shared_ptr<const void> keep, const Options& options,
                                      const std::optional<async::StopToken>& stop, Request request,
                                      std::optional<Sink> sink, Progress progress) {
  // Options and stop are captured by reference and live inside the block that `keep` owns, so
  // `keep` has to travel in the job with them.
  auto job = [keep = std::move(keep), &options, &stop, request = std::move(request),
              sink = std::move(sink), progress = std::move(progress)]() mutable {
    // An empty progress function becomes null here, because the libcurl callback checks only the
    // pointer before calling it.
    return perform(options, stop, request, sink ? &*sink : nullptr, progress ? &progress : nullptr);
  };
  co_return co_await async::on_pool(blocking, std::move(job));
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const {
  const std::string wanted = text::to_lower_ascii(name);
  for (const auto& [key, value] : headers) {
    // The view points into this response's headers, so it must not outlive them.
    if (text::to_lower_ascii(key) == wanted) return std::string_view(value);
  }
  return std::nullopt;
}

Client::Client(asio::thread_pool::executor_type blocking, Options options)
    : shared_(std::make_shared<Shared>(std::move(blocking), std::move(options), std::nullopt)) {}

Client::Client(asio::thread_pool::executor_type blocking, Options options, async::StopToken stop)
    : shared_(std::make_shared<Shared>(std::move(blocking), std::move(options), std::move(stop))) {}

Client Client::stopped_by(async::StopToken stop) const {
  // Builds a separate state block, so the old stop has no hold on the new client.
  return Client(shared_->blocking, shared_->options, std::move(stop));
}

asio::awaitable<Response> Client::send(Request request) const {
  // The pool's job keeps the shared state alive even when this task stops awaiting.
  Progress none;
  co_return co_await run_on_pool(shared_->blocking, shared_, shared_->options, shared_->stop,
                                 std::move(request), std::nullopt, std::move(none));
}

asio::awaitable<Response> Client::download(Request request, Sink sink) const {
  Progress none;
  return download(std::move(request), std::move(sink), std::move(none));
}

asio::awaitable<Response> Client::download(Request request, Sink sink, Progress progress) const {
  co_return co_await run_on_pool(shared_->blocking, shared_, shared_->options, shared_->stop,
                                 std::move(request), std::move(sink), std::move(progress));
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (text::to_lower_ascii(host) == "localhost") return true;
  if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 written as four decimal numbers.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::size_t pos = 0;
  // `<=` gives a trailing dot one more round: "127.0.0.1." then yields an empty part and is
  // refused.
  while (pos <= host.size()) {
    const auto dot = host.find('.', pos);
    const std::string_view part =
        host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // Three digits at most keep the value under 1000, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // Short forms fail here: "127.1" has two parts.
  return parts == 4;
}

}  // namespace hollimar::http_client
