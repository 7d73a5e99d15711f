// Load tool: drives many concurrent self-test sessions (launcher calls, handshake, login,
// spawn, goodbye) against a stable running on this machine and prints sessions per second
// and latency percentiles of each step, next to a bare loopback UDP echo measured in the
// same run as the baseline.
//
//   load_probe --data-dir DIR [--address 127.0.0.1] [--http-port 31417] [--udp-port 31416]
//              [--sessions 200] [--concurrency 1,8,32] [--time-limit 10] [--max-seconds 120]
//
// It prepares one account per concurrent worker ("loadprobe<N>", each with a rider so that
// the spawn is measured) in the stable's own database and issues their launcher tokens
// there; a login replaces an earlier session of the same account, so no two sessions in
// flight share one. The accounts stay in the database afterwards.
//
// Each session's game socket asks for a 4 MiB receive buffer, as the stable's does, so the
// tool is not the one that drops the server's bursts. It ends with one line per level
// (sessions per second, sessions lost) and exits with 1 when any session was lost.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "bench/probe_kit.hpp"
#include "client/probe.hpp"
#include "server/db/handle.hpp"

namespace {

namespace asio = boost::asio;
using namespace hollimar;
using bench::RECEIVE_BUFFER;
using bench::Samples;
using bench::TABLE_HEAD;
using std::chrono::steady_clock;

constexpr std::size_t MAX_SESSIONS = 100000;
constexpr std::size_t MAX_CONCURRENCY = 512;
constexpr int TOKEN_LIFETIME_S = 3600;

struct LevelResult {
  std::size_t concurrency = 0;
  double sessions_per_s = 0;
  std::size_t lost = 0;
};

struct Settings {
  std::filesystem::path data_dir;
  std::string address = "127.0.0.1";
  std::uint16_t http_port = 31417;
  std::uint16_t udp_port = 31416;
  std::size_t sessions = 200;
  std::vector<std::size_t> concurrency = {1, 8, 32};
  unsigned time_limit_s = 10;
  unsigned max_seconds = 120;
};

// One launcher token per worker account, each account with a rider.
std::vector<std::string> prepare_accounts(const Settings& settings, std::size_t workers) {
  const db::Db database = db::open(db::database_path(settings.data_dir));
  std::vector<std::string> tokens;
  for (std::size_t w = 0; w < workers; ++w) {
    tokens.push_back(
        bench::prepare_rider(database, fmt::format("loadprobe{}", w), w, TOKEN_LIFETIME_S));
  }
  return tokens;
}

struct Level {
  Samples game_data, update_ticket, handshake, login, spawn, session;
  std::atomic<std::size_t> done{0}, failed{0}, refused{0};
  std::mutex first_error_mutex;
  std::string first_error;
};

asio::awaitable<void> worker(const Settings& settings, std::string token, std::size_t count,
                             steady_clock::time_point stop_launching, Level& level) {
  const auto address = asio::ip::make_address(settings.address);
  const asio::ip::tcp::endpoint launcher(address, settings.http_port);
  const asio::ip::udp::endpoint game(address, settings.udp_port);
  for (std::size_t i = 0; i < count && steady_clock::now() < stop_launching; ++i) {
    probe::ProbeTimings timings;
    probe::ProbeOptions options;
    options.timings = &timings;
    options.receive_buffer = RECEIVE_BUFFER;
    const auto start = steady_clock::now();
    try {
      const probe::ProbeReport report = co_await probe::run_probe(
          std::chrono::seconds(settings.time_limit_s), launcher, game, token, options);
      if (report.login_code != 0) ++level.refused;
    } catch (...) {
      ++level.failed;
      std::lock_guard lock(level.first_error_mutex);
      if (level.first_error.empty()) level.first_error = error::chain_text();
      continue;
    }
    ++level.done;
    level.session.add(steady_clock::now() - start);
    if (timings.game_data) level.game_data.add(*timings.game_data);
    if (timings.update_ticket) level.update_ticket.add(*timings.update_ticket);
    if (timings.handshake) level.handshake.add(*timings.handshake);
    if (timings.login) level.login.add(*timings.login);
    if (timings.spawn) level.spawn.add(*timings.spawn);
  }
}

// The baseline: `workers` clients each send `count` 64-byte datagrams to a loopback echo
// socket one after another and time each round trip (a round trip lost for a second is
// left out).
asio::awaitable<void> echo_client(asio::ip::udp::endpoint echo, std::size_t count,
                                  Samples& samples) {
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor, asio::ip::udp::endpoint(echo.address(), 0));
  socket.connect(echo);
  std::array<std::uint8_t, 64> out{};
  std::array<std::uint8_t, 2048> in{};
  for (std::size_t i = 0; i < count; ++i) {
    const auto start = steady_clock::now();
    co_await socket.async_send(asio::buffer(out), asio::use_awaitable);
    asio::steady_timer timer(executor, std::chrono::seconds(1));
    auto [order, ec, n, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            socket.async_receive(asio::buffer(in), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0 && !ec) samples.add(steady_clock::now() - start);
  }
}

asio::awaitable<void> echo_server(asio::ip::udp::socket& socket) {
  std::array<std::uint8_t, 2048> buffer{};
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from,
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await socket.async_send_to(asio::buffer(buffer.data(), n), from,
                                  asio::as_tuple(asio::use_awaitable));
  }
}

std::optional<double> echo_baseline(const Settings& settings, std::size_t workers) {
  Samples samples;
  const std::size_t per_worker = std::max<std::size_t>(1, settings.sessions * 4 / workers);
  bench::run_on_threads([&](asio::io_context& context) {
    // The echo socket lives on its own strand; the last client closes it there.
    const auto strand = asio::make_strand(context);
    auto server = std::make_shared<asio::ip::udp::socket>(
        strand, asio::ip::udp::endpoint(asio::ip::make_address(settings.address), 0));
    const auto echo = server->local_endpoint();
    asio::co_spawn(strand, echo_server(*server), [server](std::exception_ptr) {});
    auto remaining = std::make_shared<std::atomic<std::size_t>>(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      asio::co_spawn(asio::make_strand(context), echo_client(echo, per_worker, samples),
                     [server, remaining, strand](std::exception_ptr) {
                       if (--*remaining == 0) asio::post(strand, [server] { server->close(); });
                     });
    }
  });
  std::cout << fmt::format("baseline: loopback UDP echo, {} clients x {} round trips\n", workers,
                           per_worker)
            << TABLE_HEAD << samples.row("round trip");
  return samples.median();
}

LevelResult run_level(const Settings& settings, std::size_t workers) {
  const std::vector<std::string> tokens = prepare_accounts(settings, workers);
  const std::optional<double> echo_median = echo_baseline(settings, workers);

  Level level;
  const auto start = steady_clock::now();
  const auto stop_launching = start + std::chrono::seconds(settings.max_seconds);
  bench::run_on_threads([&](asio::io_context& context) {
    for (std::size_t w = 0; w < workers; ++w) {
      // Sessions are dealt out round-robin, so worker w runs every workers-th one.
      const std::size_t count = settings.sessions / workers + (w < settings.sessions % workers);
      asio::co_spawn(asio::make_strand(context),
                     worker(settings, tokens[w], count, stop_launching, level), asio::detached);
    }
  });
  const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();

  std::cout << fmt::format(
                   "concurrency {}: {} sessions in {:.2f} s = {:.1f} sessions/s ({} failed, {} "
                   "logins refused)\n",
                   workers, level.done.load(), seconds,
                   seconds > 0 ? static_cast<double>(level.done.load()) / seconds : 0.0,
                   level.failed.load(), level.refused.load())
            << TABLE_HEAD << level.game_data.row("game_data")
            << level.update_ticket.row("update_ticket") << level.handshake.row("handshake")
            << level.login.row("login") << level.spawn.row("spawn")
            << level.session.row("whole session");
  if (const auto handshake = level.handshake.median();
      handshake && echo_median && *echo_median > 0) {
    std::cout << fmt::format("  handshake p50 / echo p50 = {:.1f}\n", *handshake / *echo_median);
  }
  if (!level.first_error.empty()) std::cout << "  first failure: " << level.first_error << "\n";
  std::cout << std::endl;
  return {workers, seconds > 0 ? static_cast<double>(level.done.load()) / seconds : 0.0,
          level.failed.load()};
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  CLI::App app{"Drives concurrent self-test sessions against a stable on this machine."};
  app.add_option("--data-dir", settings.data_dir, "the running stable's data directory")
      ->required();
  app.add_option("--address", settings.address, "the stable's loopback address");
  app.add_option("--http-port", settings.http_port, "the stable's launcher port");
  app.add_option("--udp-port", settings.udp_port, "the stable's game port");
  app.add_option("--sessions", settings.sessions, "sessions per concurrency level")
      ->check(CLI::Range(std::size_t{1}, MAX_SESSIONS));
  app.add_option("--concurrency", settings.concurrency, "sessions in flight, one level each")
      ->delimiter(',')
      ->check(CLI::Range(std::size_t{1}, MAX_CONCURRENCY));
  app.add_option("--time-limit", settings.time_limit_s, "seconds each session may wait on UDP")
      ->check(CLI::Range(1u, 60u));
  app.add_option("--max-seconds", settings.max_seconds,
                 "no new session starts after this many seconds of a level")
      ->check(CLI::Range(1u, 3600u));
  CLI11_PARSE(app, argc, argv);

  try {
    const auto address = asio::ip::make_address(settings.address);
    if (!address.is_loopback()) {
      std::cerr << "load_probe only drives a stable on this machine: use a loopback address\n";
      return 2;
    }
    bench::check_receive_buffer();
    std::vector<LevelResult> results;
    for (const std::size_t workers : settings.concurrency) {
      results.push_back(run_level(settings, std::min(workers, settings.sessions)));
    }
    std::size_t lost = 0;
    std::cout << "in flight  sessions/s  lost\n";
    for (const auto& r : results) {
      std::cout << fmt::format("{:>9}  {:>10.1f}  {:>4}\n", r.concurrency, r.sessions_per_s,
                               r.lost);
      lost += r.lost;
    }
    if (lost != 0) {
      std::cerr << fmt::format("{} session(s) lost\n", lost);
      return 1;
    }
  } catch (...) {
    std::cerr << error::format_report(error::chain(std::current_exception()));
    return 1;
  }
  return 0;
}
