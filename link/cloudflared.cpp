// Running the quick-tunnel tool: its command line, the reader of its output, the wait for the
// public address and the stop.
#include "link/cloudflared.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "base/async/primitives.hpp"
#include "base/async/task_group.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/file.hpp"

namespace hollimar::cloudflared {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view QUICK_TUNNEL_SUFFIX = ".trycloudflare.com";
constexpr std::string_view SERVICE_API_ADDRESS = "https://api.trycloudflare.com";
// A longer run without a line feed is passed on as a line of its own.
constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;
constexpr std::size_t OUTPUT_QUEUE_SLOTS = 8;
constexpr auto STOP_POLL = 50ms;
// How long a stop waits, once the tool has ended, for the reader to reach the end of its output;
// an output that a child of the tool keeps open is not waited for longer.
constexpr auto READER_WAIT = 2s;

const log::Target& target() {
  static const log::Target t("hollimar_link::cloudflared");
  return t;
}

const log::Target& tool_output() {
  static const log::Target t("cloudflared");
  return t;
}

// Reads one of the tool's outputs to its end or a read error: logs each line and queues the
// public addresses it finds.
asio::awaitable<void> read_lines(asio::readable_pipe pipe, async::QueueSender<std::string> sender) {
  std::string buffer;
  for (bool last = false; !last;) {
    auto [ec, n] =
        co_await asio::async_read_until(pipe, asio::dynamic_buffer(buffer, MAX_LINE_BYTES), '\n',
                                        asio::as_tuple(asio::use_awaitable));
    std::string line;
    if (!ec) {
      line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
    } else if (ec == asio::error::not_found) {
      line = std::exchange(buffer, {});
    } else {
      if (buffer.empty()) break;
      line = std::exchange(buffer, {});  // a last line without a line feed
      last = true;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Bytes that are not UTF-8 are replaced, not a reason to stop reading: the tool is still
    // running, and a reader that ended would report it as stopped.
    if (!text::is_valid_utf8(line)) line = text::decode_lossy(line);
    tool_output().debug(text::strip_controls(line));
    // Once the start is over nobody receives: the send fails and reading goes on.
    if (auto url = tunnel_url_in_line(line)) (void)co_await sender.send(std::move(*url));
  }
}

// The reader of the tool's two outputs for its whole run; the queue closes when both have
// ended. Both ending while the tunnel is online, with no end asked for, means that the tool
// stopped by itself.
asio::awaitable<void> read_output(asio::readable_pipe out, asio::readable_pipe err,
                                  async::QueueSender<std::string> sender,
                                  async::WatchReceiver<bool> online, async::StopToken ending) {
  using namespace asio::experimental::awaitable_operators;
  async::QueueSender<std::string> err_sender = sender;
  co_await (read_lines(std::move(out), std::move(sender)) &&
            read_lines(std::move(err), std::move(err_sender)));
  if (online.borrow() && !ending.stop_requested()) {
    target().warn("cloudflared stopped; friends can no longer reach this stable");
  }
}

void report_reader_failure(const std::exception_ptr& failure) {
  target().failure(log::Level::warn, "reading cloudflared's output failed", failure);
}

// Ends the tool: asks it to end, waits up to `grace` for it, then ends it at once.
asio::awaitable<void> end_tool(platform::Child& child, std::chrono::milliseconds grace) {
  try {
    if (child.try_wait()) co_return;
    child.terminate();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(STOP_POLL);
      co_await timer.async_wait(asio::use_awaitable);
      if (child.try_wait()) co_return;
    }
    // Deaf to the request: ended at once (and reaped by the handle).
    child.kill();
    (void)child.wait();
  } catch (const std::exception&) {
    // Nothing to report: the process is gone or the system no longer knows it.
  }
}

}  // namespace

std::string url_token(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = text::next_code_point(text, next);
    if (c == U'|' || text::is_white_space(c)) break;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

bool is_plain_dns_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

std::optional<std::string> tunnel_url_in_line(std::string_view line) {
  constexpr std::string_view scheme = "https://";
  const auto at = line.find(scheme);
  if (at == std::string_view::npos) return std::nullopt;
  std::string token = url_token(line.substr(at));
  if (!token.ends_with(QUICK_TUNNEL_SUFFIX) || token == SERVICE_API_ADDRESS) return std::nullopt;
  // The address is printed, logged and handed to friends: only a plain name passes, never
  // bytes a terminal would act on.
  if (!is_plain_dns_name(std::string_view(token).substr(scheme.size()))) return std::nullopt;
  return token;
}

std::string local_url(const asio::ip::tcp::endpoint& http_addr) {
  asio::ip::address address = http_addr.address();
  if (address.is_unspecified()) {
    address = address.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                              : asio::ip::address(asio::ip::address_v6::loopback());
  }
  const std::string port = std::to_string(http_addr.port());
  if (address.is_v6()) return "http://[" + address.to_string() + "]:" + port;
  return "http://" + address.to_string() + ":" + port;
}

Tunnel::Tunnel(platform::Child child, std::string url, async::TaskGroup output,
               async::StopSource ending, std::chrono::milliseconds stop_grace)
    : child_(std::move(child)),
      url_(std::move(url)),
      stop_grace_(stop_grace),
      output_(std::move(output)),
      ending_(std::move(ending)) {}

// The members' order does it: the stop signal is raised, the reader aborted, the process ended.
Tunnel::~Tunnel() = default;

asio::awaitable<void> Tunnel::stop(Tunnel tunnel) {
  tunnel.ending_.request_stop();
  co_await end_tool(tunnel.child_, tunnel.stop_grace_);
  co_await tunnel.output_.join_for(READER_WAIT);
}

asio::awaitable<Tunnel> start_tunnel(fs::path tool, asio::ip::tcp::endpoint http_addr,
                                     TunnelOptions options) {
  using namespace asio::experimental::awaitable_operators;
  platform::ProcessOptions spawn;
  spawn.program = tool;
  spawn.args = {"tunnel", "--no-autoupdate", "--url", local_url(http_addr)};
  spawn.stdin_mode = platform::Stdio::null;
  spawn.stdout_mode = platform::Stdio::pipe;
  spawn.stderr_mode = platform::Stdio::pipe;
  // In this program's process group, so a terminal's Ctrl+C reaches the tool as well.
  spawn.own_process_group = false;
  spawn.kill_on_drop = true;
  std::optional<platform::Child> started;
  try {
    started.emplace(platform::Child::spawn(spawn));
  } catch (const std::exception&) {
    error::throw_context(fmt::format("starting {}", file::utf8(tool)));
  }
  platform::Child child = std::move(*started);
  if (options.interrupt) options.interrupt->end_with(child);

  std::optional<platform::PipeEnd> out = child.take_stdout();
  std::optional<platform::PipeEnd> err = child.take_stderr();
  if (!out || !err) throw error::Error("no output from cloudflared");

  const auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = async::queue<std::string>(executor, OUTPUT_QUEUE_SLOTS);
  auto [online, reader_online] = async::watch<bool>(executor, false);
  // A failed start drops these from the last up, as a dropped tunnel does: the stop signal is
  // raised, then the reader aborted, then the process ended.
  async::TaskGroup output(report_reader_failure);
  async::StopSource ending(executor);
  asio::readable_pipe out_pipe(executor, out->release());
  asio::readable_pipe err_pipe(executor, err->release());
  async::StopToken reader_ending = ending.token();
  output.spawn(executor, read_output(std::move(out_pipe), std::move(err_pipe), std::move(sender),
                                     std::move(reader_online), std::move(reader_ending)));

  const auto begun = std::chrono::steady_clock::now();
  const auto deadline = begun + options.ready_timeout;
  auto next_note = begun + options.waiting_log_interval;
  asio::steady_timer timer(executor);
  std::string url;
  for (;;) {
    if (auto item = receiver.try_receive()) {
      url = std::move(*item);
      break;
    }
    if (receiver.closed()) throw error::Error("cloudflared stopped before the tunnel was ready");
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      throw error::Error(
          "Cloudflare did not answer in time. Check your internet connection and try again.");
    }
    if (now >= next_note) {
      const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - begun);
      target().info("waiting for cloudflared's tunnel address",
                    {{"waited_s", static_cast<std::int64_t>(waited.count())}});
      next_note += options.waiting_log_interval;
    }
    timer.expires_at(std::min(deadline, next_note));
    co_await (receiver.wait_ready() || timer.async_wait(asio::use_awaitable));
  }

  timer.expires_after(options.settle);
  co_await timer.async_wait(asio::use_awaitable);
  bool running = false;
  try {
    running = !child.try_wait().has_value();
  } catch (const std::exception&) {
    running = false;
  }
  if (!running) {
    target().warn("cloudflared exited right after start");
    throw error::Error("cloudflared stopped unexpectedly");
  }
  (void)online.send(true);
  target().info("tunnel online", {{"url", url}});
  co_return Tunnel(std::move(child), std::move(url), std::move(output), std::move(ending),
                   options.stop_grace);
}

}  // namespace hollimar::cloudflared
