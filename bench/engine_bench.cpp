// The engine's datagram path: game datagrams from a loader process over loopback, each opened,
// passed through the session's reliability layer and the world, and answered with a sealed
// acknowledgement. Beside it, a bare Asio UDP echo of the same shape (one datagram in, one
// small datagram out) measured in the same run; both are counted per CPU-second of the thread
// that serves them, and the summary prints the ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "proto/crypto.hpp"
#include "proto/datagram.hpp"
#include "proto/handshake.hpp"
#include "server/net/engine.hpp"

namespace {

using namespace hollimar;
namespace asio = boost::asio;
using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t BATCH = 20000;  // datagrams per benchmark iteration
constexpr std::uint32_t WINDOW = 16;    // datagrams the loader keeps in flight
constexpr std::size_t PAYLOAD = 64;     // game payload bytes per datagram

const crypto::SessionKey& handshake_key() {
  static const crypto::SessionKey key(crypto::DEFAULT_HANDSHAKE_KEY);
  return key;
}

// --- the loader process
// ---------------------------------------------------------------------------

enum class Mode : std::uint8_t { engine = 1, echo = 2, quit = 3 };

struct Command {
  Mode mode;
  std::uint16_t port;
  std::uint32_t count;
};

int to_loader = -1;
int from_loader = -1;

// Sends `count` datagrams keeping WINDOW in flight and waits for one answer to each; a
// datagram whose answer does not come within 200 ms is sent again (as a client would).
struct Loader {
  asio::io_context io;
  udp::socket socket{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  crypto::SessionKey key;
  std::uint16_t sid = messages::NO_SID;
  std::uint16_t engine_port = 0;
  std::uint32_t next_seq = 0;

  Loader() {
    timeval tv{0, 200000};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  Bytes game_datagram(std::uint32_t seq) {
    messages::DatagramHeader h;
    h.flags = messages::FLAG_SEQUENCED;
    h.kind = 30;
    h.sid = sid;
    h.sequence = seq;
    return crypto::encrypt(messages::encode_datagram(h, Bytes(PAYLOAD, 7)), key, 0x33);
  }

  void connect(std::uint16_t port) {
    messages::DatagramHeader h;
    h.flags = 0x0C;
    h.kind = messages::KIND_CONNECT_REQUEST;
    h.sid = messages::NO_SID;
    const auto body = messages::encode_connect_request(1, "", messages::LOOPBACK_ADDRESS_BLOCK, 96);
    const udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    Bytes buf(2048);
    for (;;) {
      socket.send_to(
          asio::buffer(crypto::encrypt(messages::encode_datagram(h, body), handshake_key(), 1)),
          to);
      udp::endpoint from;
      boost::system::error_code ec;
      const auto n = socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) continue;
      auto plain = crypto::decrypt(std::span(buf.data(), n), handshake_key());
      if (!plain) continue;
      auto d = messages::decode_datagram(*plain);
      auto reply = d ? messages::decode_connect_reply(d->payload) : std::nullopt;
      if (!reply || reply->sid == messages::NO_SID) continue;
      sid = reply->sid;
      key = crypto::SessionKey(reply->key_material);
      engine_port = port;
      next_seq = 0;
      return;
    }
  }

  void run(const Command& c) {
    if (c.mode == Mode::engine && engine_port != c.port) connect(c.port);
    const udp::endpoint to(asio::ip::make_address("127.0.0.1"), c.port);
    const Bytes echo_datagram(8 + 16 + PAYLOAD, 9);  // the sealed size of a game datagram

    std::map<std::uint32_t, Bytes> in_flight;  // by sequence (echo: by counter)
    std::uint32_t sent = 0;
    std::uint32_t answered = 0;
    Bytes buf(2048);
    const std::uint32_t first_seq = next_seq;
    while (answered < c.count) {
      while (sent < c.count && in_flight.size() < WINDOW) {
        const std::uint32_t seq = first_seq + sent++;
        Bytes d = c.mode == Mode::engine ? game_datagram(seq) : echo_datagram;
        socket.send_to(asio::buffer(d), to);
        in_flight.emplace(seq, std::move(d));
      }
      udp::endpoint from;
      boost::system::error_code ec;
      const auto n = socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) {
        for (const auto& [seq, d] : in_flight) socket.send_to(asio::buffer(d), to);
        continue;
      }
      if (c.mode == Mode::echo) {
        in_flight.erase(in_flight.begin());
        ++answered;
        continue;
      }
      auto plain = crypto::decrypt(std::span(buf.data(), n), key);
      if (!plain || plain->size() < 16 || (*plain)[1] != messages::KIND_ACK) continue;
      std::uint32_t acked = 0;
      std::memcpy(&acked, plain->data() + 12, 4);
      if (in_flight.erase(acked) != 0) ++answered;
    }
    next_seq = first_seq + c.count;
  }
};

[[noreturn]] void loader_main(int commands, int answers) {
  Loader loader;
  for (;;) {
    Command c{};
    if (read(commands, &c, sizeof c) != sizeof c || c.mode == Mode::quit) _exit(0);
    loader.run(c);
    const char done = 1;
    if (write(answers, &done, 1) != 1) _exit(1);
  }
}

void run_loader(Mode mode, std::uint16_t port, std::uint32_t count) {
  const Command c{mode, port, count};
  if (write(to_loader, &c, sizeof c) != sizeof c) std::abort();
  char done = 0;
  if (read(from_loader, &done, 1) != 1) std::abort();
}

// --- servers on a thread of their own, with that thread's CPU clock ---------------------------

double thread_cpu_seconds(std::thread& t) {
  clockid_t id;
  pthread_getcpuclockid(t.native_handle(), &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class NoWorld final : public engine::WorldHooks {
 public:
  void handle_message(engine::SessionId, std::uint8_t, std::span<const std::uint8_t>,
                      engine::Instant) override {}
  void tick(engine::Instant) override {}
  void session_ended(engine::SessionId) override {}
  std::optional<engine::SessionId> find_session_by_user_name(std::string_view) const override {
    return std::nullopt;
  }
  std::size_t count_players_in_world() const override { return 1; }
  void save_all_players() override {}
  engine::HostActionResult run_host_action(const engine::AdminCommand&) override { return "ok"; }
  engine::Outbox& outbox() override { return outbox_; }

 private:
  engine::Outbox outbox_;
};

struct EngineServer {
  asio::io_context io{1};
  std::uint16_t port = 0;
  std::optional<engine::StopSender> stop;
  std::thread thread;

  EngineServer() {
    udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = socket.local_endpoint().port();
    auto [events, first] = engine::make_event_channel(io.get_executor());
    auto [stop_tx, stop_rx] = engine::make_stop_signal(io.get_executor());
    auto [host_tx, host_rx] = engine::make_host_action_channel(io.get_executor());
    auto [end_tx, end_rx] = engine::make_end_session_channel(io.get_executor());
    stop.emplace(std::move(stop_tx));
    engine::EngineOptions options;
    options.handshake_key = handshake_key();
    auto e = engine::new_engine(
        std::move(socket), "Bench", std::make_unique<NoWorld>(), std::chrono::steady_clock::now(),
        std::move(events), std::make_shared<std::atomic<std::uint32_t>>(0), std::move(options));
    asio::co_spawn(io,
                   engine::run_engine_loop(std::move(e), std::move(stop_rx), std::move(host_rx),
                                           std::move(end_rx)),
                   asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~EngineServer() {
    asio::post(io, [this] { stop.reset(); });
    thread.join();
  }
};

asio::awaitable<void> echo(udp::socket& socket) {
  Bytes buf(2048);
  const Bytes reply(24, 3);  // the sealed size of an acknowledgement
  for (;;) {
    udp::endpoint from;
    co_await socket.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    co_await socket.async_send_to(asio::buffer(reply), from, asio::use_awaitable);
  }
}

struct EchoServer {
  asio::io_context io{1};
  udp::socket socket{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  EchoServer() {
    asio::co_spawn(io, echo(socket), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~EchoServer() {
    io.stop();
    thread.join();
  }
};

template <typename Server>
void measure(benchmark::State& state, Server& server, Mode mode, std::uint16_t port) {
  run_loader(mode, port, 200);  // warm up (and, for the engine, connect)
  double cpu = 0;
  for (auto _ : state) {
    const double before = thread_cpu_seconds(server.thread);
    run_loader(mode, port, BATCH);
    cpu += thread_cpu_seconds(server.thread) - before;
  }
  const double datagrams = static_cast<double>(state.iterations()) * BATCH;
  state.counters["dgrams_per_cpu_s"] = datagrams / cpu;
  state.counters["dgrams_per_s"] = benchmark::Counter(datagrams, benchmark::Counter::kIsRate);
}

void BM_udp_echo(benchmark::State& state) {
  EchoServer server;
  measure(state, server, Mode::echo, server.socket.local_endpoint().port());
}

void BM_engine_datagram(benchmark::State& state) {
  EngineServer server;
  measure(state, server, Mode::engine, server.port);
}

BENCHMARK(BM_udp_echo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_engine_datagram)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("dgrams_per_cpu_s");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    const auto e = rates_.find("BM_engine_datagram/real_time");
    const auto b = rates_.find("BM_udp_echo/real_time");
    if (e == rates_.end() || b == rates_.end() || e->second <= 0) return;
    std::cout << fmt::format(
        "\nDatagrams per CPU-second of the serving thread (same run):\n"
        "  engine (open, reliability, ack, seal, send) {:>12.0f}\n"
        "  bare Asio UDP echo                          {:>12.0f}\n"
        "  the engine costs {:.2f}x the CPU of the echo per datagram\n",
        e->second, b->second, b->second / e->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // The loader is forked before any thread exists, so the serving threads' CPU time is theirs
  // alone and the loader competes for the machine like a separate client would.
  int commands[2], answers[2];
  if (pipe(commands) != 0 || pipe(answers) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) loader_main(commands[0], answers[1]);
  to_loader = commands[1];
  from_loader = answers[0];

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();

  const Command quit{Mode::quit, 0, 0};
  if (write(to_loader, &quit, sizeof quit) != sizeof quit) return 1;
  waitpid(child, nullptr, 0);
  return 0;
}
