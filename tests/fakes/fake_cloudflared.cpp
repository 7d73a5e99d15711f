// A stand-in for the quick-tunnel tool in tests. Started as
//   cloudflared tunnel --no-autoupdate --url http://ADDR
// it checks those arguments (else exit 2), opens a loopback TCP forwarder to ADDR, prints the
// tool's banner holding "https://loop-PORT.trycloudflare.com" (PORT: the forwarder's) on
// standard error, then a line every 2 s until SIGTERM or SIGINT (exit 0). Every argument,
// the forwarder's port and each signal are appended to the file FAKE_CLOUDFLARED_LOG as
// "pid=N", "arg=...", "forwarder=PORT" and "signal=TERM" lines.
// FAKE_CLOUDFLARED_MODE changes the behaviour:
//   stdout          the banner on standard output
//   crlf            lines end with CR LF
//   exit-after-url  exits right after the banner
//   exit-later      exits 1.5 s after the banner
//   exit-no-url     prints two lines without an address and exits 1
//   silent          prints nothing, runs until a signal
//   tricky          first prints lines whose https tokens are no tunnel address
//   bad-utf8        a line that is not UTF-8, then the banner, on standard error; closes
//                   standard output; keeps running
//   hostile         on standard error: a line that is not UTF-8, an address holding ESC and
//                   BEL, a line holding the C1 control U+009B, then the banner
//   ignore-term     records SIGTERM and goes on (only SIGKILL ends it)
//   keep-output     after the banner starts a child that holds both outputs open for 30 s
//                   after this process has ended ("holder=PID")
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

void record(const std::string& line) {
  const std::string path = env_or("FAKE_CLOUDFLARED_LOG", "");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

struct Output {
  bool crlf = false;
  void line(int fd, std::string_view text) const {
    std::string out = "2026-01-01T00:00:00Z INF ";
    out.append(text);
    out.append(crlf ? "\r\n" : "\n");
    (void)!::write(fd, out.data(), out.size());
  }
};

void banner(const Output& out, int fd, unsigned short port) {
  out.line(fd,
           "Thank you for trying Cloudflare Tunnel. Read more at "
           "https://developers.cloudflare.com/cloudflare-one/ before production use");
  out.line(fd, "Requesting new quick Tunnel on trycloudflare.com...");
  const std::string rule(92, '-');
  const std::string url = "https://loop-" + std::to_string(port) + ".trycloudflare.com";
  out.line(fd, "+" + rule + "+");
  out.line(fd,
           "|  Your quick Tunnel has been created! Visit it at (it may take some time to be "
           "reachable):  |");
  out.line(fd, "|  " + url + std::string(rule.size() - 2 - url.size(), ' ') + "|");
  out.line(fd, "+" + rule + "+");
}

template <typename From, typename To>
asio::awaitable<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [read_error, n] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
    if (read_error) break;
    auto [write_error, written] =
        co_await asio::async_write(*to, asio::buffer(buffer, n), use_tuple);
    if (write_error) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> forward(tcp::acceptor& acceptor, tcp::endpoint target) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    auto inbound = std::make_shared<tcp::socket>(std::move(socket));
    auto outbound = std::make_shared<tcp::socket>(acceptor.get_executor());
    auto [connect_error] = co_await outbound->async_connect(target, use_tuple);
    if (connect_error) continue;
    asio::co_spawn(acceptor.get_executor(), pump(inbound, outbound), asio::detached);
    asio::co_spawn(acceptor.get_executor(), pump(outbound, inbound), asio::detached);
  }
}

// "http://HOST:PORT" with HOST an IPv4 address or a bracketed IPv6 address.
bool parse_local_url(std::string_view url, tcp::endpoint& out) {
  if (!url.starts_with("http://")) return false;
  url.remove_prefix(7);
  const auto colon = url.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(url.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return false;
  const int port = std::atoi(std::string(url.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return false;
  out = tcp::endpoint(address, static_cast<unsigned short>(port));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  record("pid=" + std::to_string(::getpid()));
  for (const std::string& arg : args) record("arg=" + arg);
  tcp::endpoint destination;
  if (args.size() != 4 || args[0] != "tunnel" || args[1] != "--no-autoupdate" ||
      args[2] != "--url" || !parse_local_url(args[3], destination)) {
    const std::string text = "fake cloudflared: unexpected arguments\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return 2;
  }
  const std::string mode = env_or("FAKE_CLOUDFLARED_MODE", "");
  Output out;
  out.crlf = mode == "crlf";

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  record("forwarder=" + std::to_string(port));
  asio::co_spawn(io, forward(acceptor, destination), asio::detached);

  if (mode == "exit-no-url") {
    out.line(STDERR_FILENO, "Requesting new quick Tunnel on trycloudflare.com...");
    out.line(STDERR_FILENO, "failed to request quick Tunnel: no network");
    return 1;
  }
  if (mode == "tricky") {
    for (const char* decoy :
         {"see https://api.trycloudflare.com", "see https://api.trycloudflare.com/tunnel",
          "HTTPS://upper.trycloudflare.com", "https://upper.TRYCLOUDFLARE.COM",
          "https://comma.trycloudflare.com, then", "https://stop.trycloudflare.com.",
          "https://example.com and https://second.trycloudflare.com"}) {
      out.line(STDERR_FILENO, decoy);
    }
  }
  if (mode == "bad-utf8") {
    const std::string bad = "\xff\xfe not text\n";
    (void)!::write(STDERR_FILENO, bad.data(), bad.size());
    ::close(STDOUT_FILENO);
  }
  if (mode == "hostile") {
    const std::string bad = "\xff\xfe not text\n";
    (void)!::write(STDERR_FILENO, bad.data(), bad.size());
    out.line(STDERR_FILENO, "|  https://evil\x1b]0;owned\x07.trycloudflare.com  |");
    out.line(STDERR_FILENO,
             "csi \xc2\x9b"
             "31m red");
  }
  if (mode != "silent") banner(out, mode == "stdout" ? STDOUT_FILENO : STDERR_FILENO, port);
  if (mode == "exit-after-url") return 0;
  if (mode == "keep-output") {
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::sleep(30);
      ::_exit(0);
    }
    record("holder=" + std::to_string(holder));
  }

  asio::signal_set signals(io, SIGTERM, SIGINT);
  std::function<void(const boost::system::error_code&, int)> on_signal =
      [&](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        record(signal == SIGTERM ? "signal=TERM" : "signal=INT");
        if (signal == SIGTERM && mode == "ignore-term") {
          signals.async_wait(on_signal);
          return;
        }
        io.stop();
      };
  signals.async_wait(on_signal);

  asio::steady_timer later(io);
  if (mode == "exit-later") {
    later.expires_after(1500ms);
    later.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) io.stop();
    });
  }
  asio::steady_timer ticker(io);
  std::function<void(const boost::system::error_code&)> tick =
      [&](const boost::system::error_code& ec) {
        if (ec) return;
        if (mode != "silent") {
          out.line(STDERR_FILENO, "Registered tunnel connection connIndex=0 protocol=quic");
        }
        ticker.expires_after(2s);
        ticker.async_wait(tick);
      };
  ticker.expires_after(2s);
  ticker.async_wait(tick);
  io.run();
  return 0;
}
