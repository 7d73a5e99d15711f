// What a running stable costs per datagram, against a bare drain-style Asio UDP echo measured in
// the same run. The stable is `hollimar serve` itself, started pinned to one CPU (so its runtime
// runs as it would on such a machine); the echo runs pinned to the same CPU, and the loader in
// this process on another. Each round measures:
//   - throughput: pings with 256 in flight, pongs per CPU-second of the whole server process;
//   - ping-pong: one ping in flight, round-trip p50 and p99;
//   - idle: the stable's CPU over a few seconds with no session, beside a bare C loop on a
//     10 ms timer on the same CPU;
//   - context switches per datagram (all threads of the process), and with --syscalls the system
//     calls per ping-pong of each server (perf stat on the syscall tracepoint, one pass).
// The summary prints medians over the rounds and the ratios to the echo.
//
//   engine_bench [--hollimar build/bench/cli/hollimar] [--rounds 5] [--server-cpu 2]
//                [--loader-cpu 3] [--pings 100000] [--round-trips 20000] [--idle-seconds 5]
//                [--syscalls]
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/crypto.hpp"
#include "proto/datagram.hpp"
#include "proto/handshake.hpp"

namespace {

using namespace hollimar;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int WINDOW = 256;

struct Settings {
  std::string hollimar;
  int rounds = 5;
  int server_cpu = 2;
  int loader_cpu = 3;
  int pings = 100000;
  int round_trips = 20000;
  int idle_seconds = 5;
  bool syscalls = false;
};

void pin(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(pid, sizeof set, &set) != 0) {
    std::cerr << fmt::format("cannot pin to CPU {}\n", cpu);
    std::exit(2);
  }
}

// --- one process's figures from /proc ------------------------------------------------------

// Nanoseconds on a CPU, summed over every thread of the process.
double cpu_seconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) * 1e-9;
  }
  return total;
}

// Voluntary and involuntary context switches, summed over every thread of the process.
unsigned long long context_switches(pid_t pid) {
  unsigned long long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

std::uint16_t free_port(bool tcp) {
  asio::io_context io;
  if (tcp) {
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// --- the servers ------------------------------------------------------------------------------

// The drain-style echo: wait until readable, take every datagram waiting with non-blocking
// receives into one buffer, answer each.
[[noreturn]] void echo_main(std::uint16_t port) {
  asio::io_context io(1);
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.non_blocking(true);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 2048> buffer{};
        for (;;) {
          co_await socket.async_wait(udp::socket::wait_read, asio::use_awaitable);
          for (;;) {
            udp::endpoint from;
            boost::system::error_code ec;
            const auto n = socket.receive_from(asio::buffer(buffer), from, 0, ec);
            if (ec) break;
            socket.send_to(asio::buffer(buffer.data(), n), from, 0, ec);
          }
        }
      },
      asio::detached);
  io.run();
  _exit(0);
}

// A bare C loop on a 10 ms timer: the floor an idle stable is compared with.
[[noreturn]] void timer_main() {
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next.tv_nsec += 10'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

template <typename F>
pid_t start_child(int cpu, F body) {
  const pid_t pid = fork();
  if (pid < 0) std::exit(2);
  if (pid == 0) {
    pin(0, cpu);
    body();
    _exit(0);
  }
  return pid;
}

void stop_child(pid_t pid, int signal = SIGKILL) {
  kill(pid, signal);
  waitpid(pid, nullptr, 0);
}

struct Stable {
  pid_t pid = -1;
  std::uint16_t udp_port = 0;
  fs::path data;
};

Stable start_stable(const Settings& s) {
  Stable st;
  char pattern[] = "/tmp/hollimar-engine-bench-XXXXXX";
  if (!mkdtemp(pattern)) std::exit(2);
  st.data = pattern;
  st.udp_port = free_port(false);
  const std::uint16_t http = free_port(true);
  st.pid = start_child(s.server_cpu, [&] {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string udp_port = std::to_string(st.udp_port), http_port = std::to_string(http);
    const std::string data = st.data.string();
    execl(s.hollimar.c_str(), s.hollimar.c_str(), "--data-dir", data.c_str(), "serve", "--udp-port",
          udp_port.c_str(), "--http-port", http_port.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  });
  // Ready once the launcher port listens (the game port is bound before it).
  asio::io_context io;
  for (int i = 0; i < 600; ++i) {
    asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), http), ec);
    if (!ec) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::cerr << "the stable did not start (is --hollimar right?)\n";
  stop_child(st.pid);
  std::exit(2);
}

// --- the loader -------------------------------------------------------------------------------

const crypto::SessionKey& handshake_key() {
  static const crypto::SessionKey key = crypto::resolve_handshake_key();
  return key;
}

struct Loader {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::endpoint to;
  bool engine = false;
  crypto::SessionKey key;
  std::uint16_t sid = 0;
  Bytes ping;  // the datagram sent each time: sealed for the engine, plain for the echo
  std::array<std::uint8_t, 2048> buffer{};

  Loader(std::uint16_t port, bool is_engine)
      : to(asio::ip::make_address("127.0.0.1"), port), engine(is_engine) {
    timeval tv{0, 200000};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    if (engine) connect();
    messages::DatagramHeader h;
    h.kind = messages::KIND_PING;
    h.sid = sid;
    const Bytes framed = messages::encode_datagram(h, {});
    ping = engine ? crypto::encrypt(framed, key, 0x21) : Bytes(16, 9);
  }

  void connect() {
    messages::DatagramHeader h;
    h.flags = 0x0C;
    h.kind = messages::KIND_CONNECT_REQUEST;
    h.sid = messages::NO_SID;
    const auto body = messages::encode_connect_request(static_cast<std::uint32_t>(getpid()), "",
                                                       messages::LOOPBACK_ADDRESS_BLOCK, 96);
    const Bytes request = crypto::encrypt(messages::encode_datagram(h, body), handshake_key(), 1);
    for (int attempt = 0; attempt < 50; ++attempt) {
      socket.send_to(asio::buffer(request), to);
      const auto n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
      if (n < 0) continue;
      auto plain =
          crypto::decrypt(std::span(buffer.data(), static_cast<std::size_t>(n)), handshake_key());
      auto d = plain ? messages::decode_datagram(*plain) : std::nullopt;
      auto reply = d ? messages::decode_connect_reply(d->payload) : std::nullopt;
      if (!reply || reply->sid == messages::NO_SID) continue;
      sid = reply->sid;
      key = crypto::SessionKey(reply->key_material);
      return;
    }
    std::cerr << "no connect reply from the stable\n";
    std::exit(2);
  }

  // Ends the engine's session (a sequenced disconnect), so the next idle phase has none.
  void disconnect() {
    if (!engine) return;
    messages::DatagramHeader h;
    h.flags = messages::FLAG_SEQUENCED;
    h.kind = messages::KIND_DISCONNECT;
    h.sid = sid;
    h.sequence = 0;
    socket.send_to(asio::buffer(crypto::encrypt(messages::encode_datagram(h, Bytes(4, 0)), key, 2)),
                   to);
  }

  // One datagram, or false after the socket's 200 ms time-out (a plain recv: Asio's blocking
  // receive would poll on past the time-out).
  bool receive() { return ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0) >= 0; }

  // `count` answers with WINDOW pings in flight; a window that goes quiet is sent again.
  void stream(int count) {
    int answered = 0, in_flight = 0;
    while (answered < count) {
      while (in_flight < WINDOW && answered + in_flight < count) {
        socket.send_to(asio::buffer(ping), to);
        ++in_flight;
      }
      if (receive()) {
        ++answered;
        --in_flight;
      } else {
        in_flight = 0;
      }
    }
  }

  // `count` round trips one at a time; their times.
  std::vector<double> ping_pong(int count) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    while (static_cast<int>(times.size()) < count) {
      const auto start = steady::now();
      socket.send_to(asio::buffer(ping), to);
      if (!receive()) continue;
      times.push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
    }
    return times;
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

double median(std::vector<double> v) { return v.empty() ? 0 : percentile(std::move(v), 0.5); }

// System calls of `pid` (all threads) during `work`, counted by `perf stat` on the kernel's
// syscall-entry tracepoint (it needs the right to read tracepoints, as root has).
std::optional<double> syscalls_during(pid_t pid, const std::function<void()>& work) {
  const fs::path out = fs::temp_directory_path() / fmt::format("engine-bench-perf-{}", pid);
  const pid_t counter = fork();
  if (counter == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    const std::string p = std::to_string(pid), o = out.string();
    execlp("perf", "perf", "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", o.c_str(), "-p",
           p.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // counting every thread
  work();
  kill(counter, SIGINT);
  int status = 0;
  waitpid(counter, &status, 0);
  std::ifstream in(out);
  std::string line;
  std::optional<double> calls;
  while (std::getline(in, line)) {
    if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
    try {
      calls = std::stod(line.substr(0, line.find(',')));
    } catch (...) {
    }
  }
  fs::remove(out);
  return calls;
}

struct Round {
  double engine_rate = 0, echo_rate = 0;  // answers per server CPU-second
  double engine_p50 = 0, engine_p99 = 0, echo_p50 = 0, echo_p99 = 0;  // microseconds
  double engine_idle = 0, timer_idle = 0;                             // % of a core
  double engine_switches = 0, echo_switches = 0;  // per answer, both cases together
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  s.hollimar = (fs::path(argv[0]).parent_path().parent_path() / "cli" / "hollimar").string();
  CLI::App app{"What a running stable costs per datagram, against a bare UDP echo."};
  app.add_option("--hollimar", s.hollimar, "the program to run as `serve`");
  app.add_option("--rounds", s.rounds)->check(CLI::Range(1, 100));
  app.add_option("--server-cpu", s.server_cpu, "the CPU the servers are pinned to");
  app.add_option("--loader-cpu", s.loader_cpu, "the CPU the loader is pinned to");
  app.add_option("--pings", s.pings, "answers per throughput case")
      ->check(CLI::Range(1000, 10000000));
  app.add_option("--round-trips", s.round_trips)->check(CLI::Range(100, 10000000));
  app.add_option("--idle-seconds", s.idle_seconds)->check(CLI::Range(1, 600));
  app.add_flag("--syscalls", s.syscalls, "also count system calls per ping-pong (perf stat)");
  CLI11_PARSE(app, argc, argv);
  pin(0, s.loader_cpu);

  const Stable stable = start_stable(s);
  const std::uint16_t echo_port = free_port(false);
  const pid_t echo = start_child(s.server_cpu, [&] { echo_main(echo_port); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::vector<Round> rounds;
  std::optional<double> engine_calls, echo_calls;
  for (int r = 0; r < s.rounds; ++r) {
    Round round;
    std::cerr << fmt::format("round {} of {}: idle, then throughput and ping-pong\n", r + 1,
                             s.rounds);
    {  // idle: no session, beside the timer loop on the same CPU
      const pid_t timer = start_child(s.server_cpu, [] { timer_main(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const double e0 = cpu_seconds(stable.pid), t0 = cpu_seconds(timer);
      const auto w0 = steady::now();
      std::this_thread::sleep_for(std::chrono::seconds(s.idle_seconds));
      const double wall = std::chrono::duration<double>(steady::now() - w0).count();
      round.engine_idle = 100 * (cpu_seconds(stable.pid) - e0) / wall;
      round.timer_idle = 100 * (cpu_seconds(timer) - t0) / wall;
      stop_child(timer);
    }
    for (const bool is_engine : {true, false}) {
      const pid_t pid = is_engine ? stable.pid : echo;
      Loader loader(is_engine ? stable.udp_port : echo_port, is_engine);
      loader.stream(1000);  // warm
      const double c0 = cpu_seconds(pid);
      const auto x0 = context_switches(pid);
      loader.stream(s.pings);
      const double rate = s.pings / (cpu_seconds(pid) - c0);
      const auto times = loader.ping_pong(s.round_trips);
      const double switches =
          static_cast<double>(context_switches(pid) - x0) / (s.pings + s.round_trips);
      if (s.syscalls && r == 0) {
        auto calls = syscalls_during(pid, [&] { loader.ping_pong(s.round_trips / 4); });
        if (calls) (is_engine ? engine_calls : echo_calls) = *calls / (s.round_trips / 4);
      }
      loader.disconnect();
      (is_engine ? round.engine_rate : round.echo_rate) = rate;
      (is_engine ? round.engine_p50 : round.echo_p50) = percentile(times, 0.5);
      (is_engine ? round.engine_p99 : round.echo_p99) = percentile(times, 0.99);
      (is_engine ? round.engine_switches : round.echo_switches) = switches;
    }
    std::cout << fmt::format(
        "round {}: pongs/CPU-s engine {:.0f} echo {:.0f} ({:.2f}); ping-pong p50 {:.0f}/{:.0f} us, "
        "p99 {:.0f}/{:.0f} us; idle {:.2f}% vs timer loop {:.2f}%\n",
        r + 1, round.engine_rate, round.echo_rate, round.engine_rate / round.echo_rate,
        round.engine_p50, round.echo_p50, round.engine_p99, round.echo_p99, round.engine_idle,
        round.timer_idle);
    rounds.push_back(round);
  }
  stop_child(echo);
  kill(stable.pid, SIGINT);
  waitpid(stable.pid, nullptr, 0);
  std::error_code ec;
  fs::remove_all(stable.data, ec);

  auto med = [&](double Round::*field) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*field);
    return median(v);
  };
  std::vector<double> rate_ratio, p50_ratio, p99_ratio, idle_over;
  for (const auto& r : rounds) {
    rate_ratio.push_back(r.engine_rate / r.echo_rate);
    p50_ratio.push_back(r.engine_p50 / r.echo_p50);
    p99_ratio.push_back(r.engine_p99 / r.echo_p99);
    idle_over.push_back(r.engine_idle - r.timer_idle);
  }
  std::cout << fmt::format(
      "\nmedians of {} rounds (server CPU {}, loader CPU {}, load average at the end: {})\n"
      "  throughput, window {}: engine {:.0f} pongs per CPU-second, echo {:.0f}: ratio {:.2f}\n"
      "  ping-pong: p50 engine {:.0f} us, echo {:.0f} us: ratio {:.2f}; "
      "p99 engine {:.0f} us, echo {:.0f} us: ratio {:.2f}\n"
      "  idle with no session: engine {:.2f}% of a core, bare 10 ms timer loop {:.2f}%: "
      "{:+.2f} points\n"
      "  context switches per datagram: engine {:.3f}, echo {:.3f}\n",
      rounds.size(), s.server_cpu, s.loader_cpu,
      [] {
        std::ifstream in("/proc/loadavg");
        std::string a;
        in >> a;
        return a;
      }(),
      WINDOW, med(&Round::engine_rate), med(&Round::echo_rate), median(rate_ratio),
      med(&Round::engine_p50), med(&Round::echo_p50), median(p50_ratio), med(&Round::engine_p99),
      med(&Round::echo_p99), median(p99_ratio), med(&Round::engine_idle), med(&Round::timer_idle),
      median(idle_over), med(&Round::engine_switches), med(&Round::echo_switches));
  if (engine_calls && echo_calls) {
    std::cout << fmt::format("  system calls per ping-pong: engine {:.1f}, echo {:.1f}\n",
                             *engine_calls, *echo_calls);
  }
  return 0;
}
