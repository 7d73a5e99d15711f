// Honest-play tool: riders play a stable running on this machine as game clients do, and the
// tool then reads the stable's log for every record that play must leave there, and for any
// count of records left out that names one of its riders or their sessions.
//
//   honest_probe --data-dir DIR --kind spawns|crowd|play [--riders 249] [--seconds 60]
//                [--udp-port 31416] [--http-port 31417]
//
// spawns: the riders sign in, log in and spawn one after another, each staying in the world,
// then all leave. crowd: all of them at once. play: two riders spawn and for --seconds each
// sends a chat line and an actor sync a second (run a flood_probe beside it). Each rider is a
// session of its own socket that acknowledges what comes back and pings every few seconds.
// The riders are the accounts "honest<N>", made with their riders in the stable's database when
// missing (as load_probe makes its own) and kept afterwards. Only loopback addresses are
// accepted.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "bench/probe_kit.hpp"
#include "bench/probe_session.hpp"
#include "proto/client_messages.hpp"
#include "proto/message_ids.hpp"
#include "proto/stream.hpp"
#include "server/db/handle.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace hollimar;
using namespace std::chrono_literals;
using bench::Bytes;
using bench::Clock;

constexpr std::int64_t TOKEN_LIFETIME_S = 3600;
// Far from the load tools' riders, whose numbers name their riders too.
constexpr std::size_t FIRST_RIDER = 1000;
constexpr auto PING_EVERY = 5s;  // far inside the stable's 30 s of silence
constexpr auto POLL = 5ms;       // how often the tool looks whether a step is done

struct Settings : bench::Stable {
  fs::path data_dir;
  std::string kind;
  std::size_t riders = 249;
  unsigned seconds = 60;
};

// What the riders share while they play.
struct Run {
  const Settings& s;
  std::vector<std::string> tokens;
  std::vector<std::uint16_t> ports;  // each rider's session, as the stable sees it
  std::size_t spawned = 0;
  std::size_t done = 0;
  std::size_t chat_lines = 0;
  bool leave = false;
  std::vector<std::string> failures;
};

Bytes chat_body(std::size_t rider, std::size_t n) {
  Bytes b;
  stream::write_u8(b, 0);
  stream::write_u32(b, 0);
  stream::write_bytes(b, fmt::format("honest line {} of rider {}", n, rider));
  return b;
}

Bytes actor_sync_body() {
  Bytes b;
  stream::write_bytes(b, std::string("honest/path"));
  stream::write_u32(b, 1);
  stream::write_u32(b, 0);
  return b;
}

// One rider: sign-in, handshake, login and spawn, then in the world until the run says leave
// (playing, for the kind play), then a goodbye.
asio::awaitable<void> rider(Run& run, std::size_t i) {
  try {
    const bench::Ticket t = co_await bench::sign_in(run.s, run.tokens[i]);
    bench::Session session(co_await asio::this_coro::executor, run.s, true);
    run.ports[i] = session.port();
    if ((co_await session.handshake(random::u32())).sid == messages::NO_SID) {
      error::fail("the stable refused the session");
    }
    if (const auto code = co_await bench::log_in(session, t, true); code != 0) {
      error::fail("login refused with code {}", code);
    }
    ++run.spawned;
    const bool play = run.s.kind == "play";
    auto next_ping = Clock::now() + PING_EVERY;
    for (std::size_t line = 0; !run.leave; ++line) {
      co_await session.listen(Clock::now() + 1s);
      if (play && !run.leave) {
        co_await session.send(messages::client_id::CHAT, chat_body(i, line));
        co_await session.send(messages::client_id::ACTOR_SYNC_A, actor_sync_body());
        ++run.chat_lines;
      }
      if (Clock::now() >= next_ping) {
        co_await session.ping();
        next_ping += PING_EVERY;
      }
    }
    co_await session.disconnect();
    co_await session.settle();
  } catch (...) {
    run.failures.push_back(fmt::format("rider {}: {}", i, error::chain_text()));
  }
  ++run.done;
}

asio::awaitable<void> wait_until(const std::function<bool()>& done) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    timer.expires_after(POLL);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> play(Run& run) {
  const auto executor = co_await asio::this_coro::executor;
  const std::size_t n = run.tokens.size();
  const auto begin = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(executor, rider(run, i), asio::detached);
    // One after another: the next starts once this one is in the world (or has failed).
    if (run.s.kind == "spawns") co_await wait_until([&] { return run.spawned + run.done > i; });
  }
  co_await wait_until([&] { return run.spawned + run.done >= n; });
  std::cout << fmt::format("  {} riders in the world after {:.1f} s\n", run.spawned,
                           std::chrono::duration<double>(Clock::now() - begin).count())
            << std::flush;
  if (run.s.kind == "play") {
    asio::steady_timer timer(executor, std::chrono::seconds(run.s.seconds));
    co_await timer.async_wait(asio::use_awaitable);
  }
  run.leave = true;
  co_await wait_until([&] { return run.done >= n; });
}

// One expectation of the log: the lines holding every part, and how many play must have left.
struct Expect {
  std::string what;
  std::size_t found = 0;
  std::size_t wanted = 0;
};

std::vector<Expect> check(const Run& run, const bench::LogTail& log) {
  const std::size_t n = run.tokens.size();
  std::vector<Expect> out;
  const auto per_rider = [&](std::string what, const auto& parts_of) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < n; ++i) found += parts_of(i) != 0;
    out.push_back({std::move(what), found, n});
  };
  per_rider("a session start (record)", [&](std::size_t i) {
    return log.count({"client connected", fmt::format("from=127.0.0.1:{} ", run.ports[i])});
  });
  per_rider("a session start (event)", [&](std::size_t i) {
    return log.count(
        {"client_connected", fmt::format("\"address\":\"127.0.0.1:{}\"", run.ports[i])});
  });
  per_rider("login accepted", [&](std::size_t i) {
    return log.count({"login accepted", fmt::format("user=\"honest{}\"", FIRST_RIDER + i)});
  });
  per_rider("spawning", [&](std::size_t i) {
    return log.count({fmt::format("spawning Load Rider{} with", FIRST_RIDER + i)});
  });
  per_rider("player_joined event", [&](std::size_t i) {
    return log.count({"player_joined", fmt::format("\"username\":\"honest{}\"", FIRST_RIDER + i)});
  });
  per_rider("player left", [&](std::size_t i) {
    return log.count({"player left", fmt::format("user=\"honest{}\"", FIRST_RIDER + i)});
  });
  per_rider("player_left event", [&](std::size_t i) {
    return log.count({"player_left", fmt::format("\"username\":\"honest{}\"", FIRST_RIDER + i)});
  });
  per_rider("client disconnected", [&](std::size_t i) {
    return log.count({"client disconnected", fmt::format("from=127.0.0.1:{}", run.ports[i])});
  });
  out.push_back({"riders introduced to each other", log.count({"riders introduced to each other"}),
                 n * (n - 1) / 2});
  if (run.s.kind == "play") {
    out.push_back({"chat lines", log.count({"chat <Load Rider", "honest line "}), run.chat_lines});
    out.push_back(
        {"actor syncs", log.count({"actor sync", "path=\"honest/path\""}), run.chat_lines});
  }
  // No count of records left out names a rider of the run or one of its sessions.
  std::size_t naming = 0;
  for (std::size_t i = 0; i < n; ++i) {
    naming += log.count({fmt::format("rider \"honest{}\"", FIRST_RIDER + i), "left out"});
    naming += log.count({fmt::format("address 127.0.0.1:{}:", run.ports[i]), "left out"});
  }
  out.push_back({"counts naming the riders or their sessions", naming, 0});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  CLI::App app{"Plays a stable on this machine honestly and checks its log for every record."};
  app.add_option("--data-dir", s.data_dir, "the running stable's data directory")->required();
  app.add_option("--kind", s.kind, "spawns, crowd or play")
      ->required()
      ->check(CLI::IsMember({"spawns", "crowd", "play"}));
  app.add_option("--riders", s.riders, "riders (play: 2)")->check(CLI::Range(1, 255));
  app.add_option("--seconds", s.seconds, "play: how long")->check(CLI::Range(1u, 3600u));
  app.add_option("--address", s.address, "the stable's loopback address");
  app.add_option("--udp-port", s.udp_port, "the stable's game port");
  app.add_option("--http-port", s.http_port, "the stable's launcher port");
  CLI11_PARSE(app, argc, argv);
  if (s.kind == "play" && app.count("--riders") == 0) s.riders = 2;

  try {
    if (!asio::ip::make_address(s.address).is_loopback()) {
      std::cerr << "honest_probe only plays a stable on this machine: use a loopback address\n";
      return 2;
    }
    s.handshake_key = crypto::resolve_handshake_key();
    Run run{s, {}, std::vector<std::uint16_t>(s.riders, 0), 0, 0, 0, false, {}};
    {
      const db::Db database = db::open(db::database_path(s.data_dir));
      for (std::size_t i = 0; i < s.riders; ++i) {
        run.tokens.push_back(bench::prepare_rider(
            database, fmt::format("honest{}", FIRST_RIDER + i), FIRST_RIDER + i, TOKEN_LIFETIME_S));
      }
    }
    bench::check_receive_buffer();
    const fs::path log = s.data_dir / "logs" / "server.log";
    const std::uint64_t from = bench::size_or_0(log);
    std::cout << fmt::format("honest_probe --kind {}: {} riders\n", s.kind, s.riders);
    asio::io_context io;
    asio::co_spawn(io, play(run), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    bench::settle_log(log);
    const bench::LogTail tail(log, from);
    bool whole = run.failures.empty();
    for (const std::string& failure : run.failures) std::cout << "  " << failure << "\n";
    std::cout << fmt::format("  server.log +{:.1f} KiB\n",
                             static_cast<double>(bench::size_or_0(log) - from) / 1024);
    for (const Expect& e : check(run, tail)) {
      std::cout << fmt::format("  {:<46}{:>8} of {:>8}\n", e.what, e.found, e.wanted);
      whole = whole && e.found == e.wanted;
    }
    std::cout << "  counts of records left out in the log: " << tail.count({"left out"}) << "\n"
              << (whole ? "every honest record is written\n" : "honest records are missing\n");
    return whole ? 0 : 1;
  } catch (...) {
    std::cerr << error::format_report(error::chain(std::current_exception()));
    return 1;
  }
}
