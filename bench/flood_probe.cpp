// Flood tool: one peer sends a stable running on this machine one kind of traffic, as fast as
// the stable takes it, and prints what that cost the stable as seen from outside: its resident
// memory and peak (/proc), the growth of logs/server.log and of the database files, and the
// figures of the kind.
//
//   flood_probe --data-dir DIR --kind KIND [--seconds S] [--udp-port 31416] [--http-port 31417]
//               [--invite CODE] [--pid PID] [--rounds 24] [--relays 64] [--in-flight 12] [--ticket]
//               [--names N [--silent] [--churn]] [--friends N]
//               [--bystander] [--ports 6000] [--mover-rate 240]
//
// The stable's process is the one holding the game port, unless --pid names it. Kinds that
// play a rider use the account "floodprobe" (made with its rider in the stable's database when
// missing, as load_probe makes its own) and a launcher token issued there; the invite kinds
// need --invite (the stable started with --local-invite prints it) and join as "floodfriend".
// Only loopback addresses are accepted.
//
// The tool's parts: its settings (flood_settings), the stable seen from outside (flood_outside),
// the run of a kind with its counters (flood_run), the invite's join and relays (flood_invite),
// the relays held under many names (flood_held_relays) or by friends holding one each
// (flood_friends), the kinds of bare sessions (flood_session_kinds) with the honest client
// beside them (flood_honest_client), the kinds of one flooding rider (flood_rider_kinds) with
// the bystander beside it (flood_bystander) and of riders at play (flood_play); here the command
// line, the riders' accounts, the choice of kind and the report.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "bench/flood_friends.hpp"
#include "bench/flood_held_relays.hpp"
#include "bench/flood_invite.hpp"
#include "bench/flood_outside.hpp"
#include "bench/flood_play.hpp"
#include "bench/flood_rider_kinds.hpp"
#include "bench/flood_run.hpp"
#include "bench/flood_session_kinds.hpp"
#include "bench/flood_settings.hpp"
#include "bench/probe_kit.hpp"
#include "bench/probe_session.hpp"
#include "proto/crypto.hpp"
#include "server/db/accounts.hpp"
#include "server/db/characters.hpp"
#include "server/db/handle.hpp"
#include "server/db/stable.hpp"

namespace {

namespace asio = boost::asio;
using namespace hollimar;
using namespace hollimar::bench::flood;
using bench::LogTail;
using bench::settle_log;

constexpr std::int64_t TOKEN_LIFETIME_S = 3600;
constexpr std::string_view RIDER = "floodprobe";
// The second rider: the bystander beside a rider kind's flood, or the honest kind's other rider.
constexpr std::string_view SECOND_RIDER = "floodbystander";
// The honest client beside a session-table flood, and the crowd's second honest rider.
constexpr std::string_view HONEST_RIDER = "floodhonest";
constexpr std::size_t CROWD_RIDERS = 40;
constexpr std::size_t CROWD_FIRST_NUMBER = 100;  // their riders are "Load Rider101" and up

// The rider's two horses at home, the stalled one first; a second one is bought for her, at no
// price, when she has only one.
std::array<std::uint32_t, 2> two_horses(const db::Db& database, std::string_view user) {
  const auto account = db::account_by_name(database, user);
  const auto rider = account ? db::load_character(database, account->id) : std::nullopt;
  if (!rider) error::fail("no rider for {}", user);
  const auto at_home = [&] {
    std::vector<db::HorseRow> horses;
    for (db::HorseRow& h : db::load_horses(database, rider->id)) {
      if (!h.at_island) horses.push_back(std::move(h));
    }
    return horses;
  };
  auto horses = at_home();
  if (horses.size() < 2) {
    const db::NewHorse spare{"Loadhorse spare", {}, 1};
    if (!db::buy_horse(database, rider->id, spare, 0)) error::fail("no stall for a second horse");
    horses = at_home();
  }
  const auto main = std::ranges::find_if(horses, [](const db::HorseRow& h) { return h.is_main; });
  const auto stalled =
      std::ranges::find_if(horses, [](const db::HorseRow& h) { return !h.is_main; });
  if (main == horses.end() || stalled == horses.end()) error::fail("{} has no main horse", user);
  return {stalled->id, main->id};
}

void run_kind(Flood& f) {
  const std::string& kind = f.settings().kind;
  if (auto message = rider_messages(f.settings(), kind)) {
    return run(rider(f, message->id, std::move(message->bodies)));
  }
  if (kind == "unacked") return run(unacked(f));
  if (kind == "refused-logins") return run(refused_logins(f));
  if (kind == "addresses") return addresses(f);
  if (kind == "allowance") return allowance(f);
  if (kind == "unacked-sessions") return unacked_sessions(f);
  if (kind == "honest") return run(honest(f));
  if (kind == "mover") return run(mover(f));
  if (kind == "crowd") return crowd(f);
  if (kind == "relays") {
    if (f.settings().friends) return friends_holding_one(f);
    return f.settings().names ? held_relays(f) : relays(f);
  }
  if (kind == "churn") return run(churn(f));
  if (kind == "login-churn") return run(login_churn(f));
  return run(requests(f, kind));
}

const std::vector<std::string> KINDS = {
    "unacked",    "unacked-sessions", "relays",       "churn",          "chat",
    "actor-sync", "relay-values",     "item-action",  "quest-progress", "login-churn",
    "game-data",  "update-ticket",    "rejoin",       "honest",         "refused-logins",
    "addresses",  "allowance",        "horse-switch", "crowd",          "mover"};

bool needs_rider(std::string_view kind) {
  for (const std::string_view none : {"unacked", "unacked-sessions", "churn", "rejoin",
                                      "refused-logins", "addresses", "allowance"}) {
    if (kind == none) return false;
  }
  return true;
}

bool one_of(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

// The riders and tokens the kind plays with, made in the stable's database when missing.
void prepare(Settings& s) {
  const bool second = s.bystander || one_of(s.kind, {"honest", "mover", "crowd"});
  const bool honest_client = one_of(s.kind, {"crowd", "relays", "allowance", "addresses"});
  if (!needs_rider(s.kind) && !honest_client) return;
  const db::Db database = db::open(db::database_path(s.data_dir));
  if (needs_rider(s.kind)) s.token = bench::prepare_rider(database, RIDER, 0, TOKEN_LIFETIME_S);
  if (second) s.second_token = bench::prepare_rider(database, SECOND_RIDER, 1, TOKEN_LIFETIME_S);
  if (honest_client) {
    s.honest_token = bench::prepare_rider(database, HONEST_RIDER, 2, TOKEN_LIFETIME_S);
  }
  if (s.kind == "crowd") {
    for (std::size_t i = 1; i <= CROWD_RIDERS; ++i) {
      s.crowd_tokens.push_back(bench::prepare_rider(database, fmt::format("floodcrowd{}", i),
                                                    CROWD_FIRST_NUMBER + i, TOKEN_LIFETIME_S));
    }
  }
  if (s.kind == "horse-switch") s.horses = two_horses(database, RIDER);
  make_join_accounts(database, names_to_join(s));
}
// Whether the log holds the start of each honest session among the flood whole, its record and
// its event, and names none of them in a count of records left out.
void check_honest_ports(Flood& f, const LogTail& log) {
  if (f.honest_ports().empty()) return;
  std::size_t records = 0;
  std::size_t events = 0;
  std::size_t counted = 0;
  for (const std::uint16_t port : f.honest_ports()) {
    const std::string from = fmt::format("from=127.0.0.1:{} ", port);
    const std::string address = fmt::format("\"address\":\"127.0.0.1:{}\"", port);
    records += log.count({"client connected", from}) != 0;
    events += log.count({"client_connected", address}) != 0;
    counted += log.count({fmt::format("address 127.0.0.1:{}:", port), "left out"});
  }
  f.notes() += fmt::format(
      "  self-test starts in the log: {} of {} records, {} of {} events; {} counts naming them\n",
      records, f.honest_ports().size(), events, f.honest_ports().size(), counted);
}

// The number a count line gives, as in `rider "x": 1,234 records over its log budget left out`.
std::uint64_t counted(const std::string& line, std::string_view party) {
  const auto at = line.find(party);
  if (at == std::string::npos) return 0;
  std::uint64_t n = 0;
  for (const char c : line.substr(at + party.size())) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    } else if (c != ',' && c != ' ') {
      break;
    }
  }
  return n;
}

// The log's records of relays that gave way, and those its limit left out, by its count lines.
// Whether each was fair is measured from outside, by the run's own asks.
void check_gave_way(Flood& f, const LogTail& log) {
  const GaveWayRecords records = gave_way_records(log);
  f.notes() += fmt::format("  records of relays that gave way: {}; {} more left out\n",
                           records.written, records.left_out);
}

// What the log says of the run beyond its size: sessions ended for a full resend queue, the
// records of horse switches, and the records left out that the kind's honest riders caused.
void check_log(Flood& f, const LogTail& log) {
  const auto full = log.find({"resend queue full"});
  f.notes() +=
      fmt::format("  records of sessions ended for a full resend queue: {}\n", full.size());
  for (std::size_t i = 0; i < std::min<std::size_t>(full.size(), 3); ++i) {
    f.notes() += "    " + full[i].substr(0, 200) + "\n";
  }
  if (f.settings().kind == "relays") check_gave_way(f, log);
  if (f.settings().kind == "horse-switch") {
    f.notes() += fmt::format("  horse switches written to the log: {}\n", log.count({"now rides"}));
  }
  for (const std::string& rider : f.riders()) {
    const std::string party = fmt::format("rider \"{}\":", rider);
    std::uint64_t records = 0;
    const auto lines = log.find({party, "left out"});
    for (const std::string& line : lines) records += counted(line, party);
    f.notes() += fmt::format("  count lines naming {}: {}, {} records left out\n", rider,
                             lines.size(), records);
  }
}

std::string kib(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1024);
}

void report(Flood& f, const Outside& before, const Outside& after) {
  const auto mb = [](std::optional<std::uint64_t> kb) {
    return kb ? fmt::format("{:.1f}", static_cast<double>(*kb) / 1024) : std::string("-");
  };
  const auto grown = [](std::uint64_t a, std::uint64_t b) {
    return b >= a ? "+" + kib(b - a) : "-" + kib(a - b);
  };
  const auto count = [](std::optional<std::uint64_t> n) {
    return n ? fmt::format("{}", *n) : std::string("-");
  };
  const double hours = f.seconds() / 3600;
  const auto log_growth = after.log >= before.log ? after.log - before.log : 0;
  std::cout << fmt::format("\n  {:<26}{:>14}{:>14}{:>14}\n", "", "before", "after", "growth")
            << fmt::format("  {:<26}{:>14}{:>14}{:>14}\n", "RSS, MB", mb(before.rss_kb),
                           mb(after.rss_kb),
                           before.rss_kb && after.rss_kb
                               ? fmt::format("{:+.1f}", (static_cast<double>(*after.rss_kb) -
                                                         static_cast<double>(*before.rss_kb)) /
                                                            1024)
                               : "-")
            << fmt::format("  {:<26}{:>14}{:>14}\n", "RSS peak, MB", mb(before.peak_kb),
                           mb(after.peak_kb))
            << fmt::format("  {:<26}{:>14}{:>14}{:>14}\n", "server.log, KiB", kib(before.log),
                           kib(after.log), grown(before.log, after.log))
            << fmt::format("  {:<26}{:>14}{:>14}{:>14}\n", "hollimar.sqlite3, KiB", kib(before.db),
                           kib(after.db), grown(before.db, after.db))
            << fmt::format("  {:<26}{:>14}{:>14}{:>14}\n", "hollimar.sqlite3-wal, KiB",
                           kib(before.wal), kib(after.wal), grown(before.wal, after.wal))
            << fmt::format("  {:<26}{:>14}{:>14}{:>14}\n", "game socket drops", count(before.drops),
                           count(after.drops),
                           before.drops && after.drops
                               ? fmt::format("+{}", *after.drops - *before.drops)
                               : "-");
  if (hours > 0) {
    std::cout << fmt::format("  server.log: {:.2f} MB in {:.1f} s, {:.2f} GB an hour\n",
                             static_cast<double>(log_growth) / 1e6, f.seconds(),
                             static_cast<double>(log_growth) / 1e9 / hours);
  }
  std::cout << f.tally().text(f.seconds()) << f.notes();
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  CLI::App app{"Floods a stable on this machine with one kind of traffic and measures it."};
  app.add_option("--data-dir", s.data_dir, "the running stable's data directory")->required();
  app.add_option("--kind", s.kind, "what to send")->required()->check(CLI::IsMember(KINDS));
  app.add_option("--seconds", s.seconds,
                 "how long (unacked 60, unacked-sessions' pings 60, honest and mover 60, addresses "
                 "and allowance 30, others 10; relays by rounds without it)")
      ->check(CLI::Range(1u, 3600u));
  app.add_option("--address", s.address, "the stable's loopback address");
  app.add_option("--udp-port", s.udp_port, "the stable's game port");
  app.add_option("--http-port", s.http_port, "the stable's launcher port");
  app.add_option("--invite", s.invite, "the stable's invite (relays, rejoin)");
  app.add_option("--pid", s.pid, "the stable's process (found by its game port without it)");
  app.add_option("--rounds", s.rounds, "relays: rounds")->check(CLI::Range(1u, 1000u));
  app.add_option("--relays", s.relays, "relays: relays a round")->check(CLI::Range(1u, 1024u));
  app.add_flag("--ticket", s.relay_ticket, "relays: present the join's ticket, as a friend does");
  app.add_option("--names", s.names,
                 "relays: join as this many names, hold each name's relays and ask for more (30 s "
                 "without --seconds)")
      ->check(CLI::Range(1u, 64u));
  app.add_flag("--silent", s.silent,
               "relays --names: never answer the close of a relay the stable ends, and keep its "
               "connection");
  app.add_flag("--churn", s.churn,
               "relays --names: each second one name in turn closes all its relays, then asks "
               "last");
  app.add_option("--friends", s.friends,
                 "relays: this many friends hold one relay each and one more comes (the stable's "
                 "64 places)")
      ->check(CLI::Range(1u, 64u));
  app.add_option("--in-flight", s.in_flight, "relays: connect requests in flight at the close")
      ->check(CLI::Range(1u, 1000u));
  app.add_option("--keepalive", s.keepalive_s, "unacked: seconds of one ping a second")
      ->check(CLI::Range(1u, 600u));
  app.add_flag("--bystander", s.bystander,
               "rider kinds: a second rider beside the flood that acknowledges 100 ms late and "
               "pings twice a second");
  app.add_flag("--unsequenced", s.unsequenced,
               "rider kinds: send the flood unsequenced, with no window to wait for");
  app.add_option("--sessions", s.sessions, "unacked-sessions: sessions")
      ->check(CLI::Range(1u, 256u));
  app.add_option("--logins", s.logins, "unacked-sessions: refused logins each")
      ->check(CLI::Range(1u, 100000u));
  app.add_option("--ports", s.ports, "allowance: the other ports")->check(CLI::Range(1u, 60000u));
  app.add_option("--mover-rate", s.mover_rate, "mover: movements a second")
      ->check(CLI::Range(1u, 10000u));
  CLI11_PARSE(app, argc, argv);

  try {
    if (!asio::ip::make_address(s.address).is_loopback()) {
      std::cerr << "flood_probe only floods a stable on this machine: use a loopback address\n";
      return 2;
    }
    if ((s.silent || s.churn) && s.names == 0) {
      std::cerr << "--silent and --churn go with --kind relays --names\n";
      return 2;
    }
    if (s.friends && s.names) {
      std::cerr << "--friends and --names are two runs: give one\n";
      return 2;
    }
    if ((s.kind == "relays" || s.kind == "rejoin") && s.invite.empty()) {
      std::cerr << "--kind " << s.kind << " needs --invite\n";
      return 2;
    }
    const auto pid = s.pid ? s.pid : pid_of_udp_port(s.udp_port);
    if (!pid) {
      std::cerr << fmt::format("no process of this user holds UDP port {}; give --pid\n",
                               s.udp_port);
      return 2;
    }
    s.handshake_key = crypto::resolve_handshake_key();
    prepare(s);
    bench::check_receive_buffer();

    std::cout << fmt::format("flood_probe --kind {}: stable pid {}, load {}\n", s.kind, *pid,
                             load_average());
    const Outside before = Outside::look(s, *pid);
    Flood flood(s, *pid, before);
    run_kind(flood);
    settle_log(s.data_dir / "logs" / "server.log");
    const Outside after = Outside::look(s, *pid);
    const LogTail tail(s.data_dir / "logs" / "server.log", before.log);
    check_honest_ports(flood, tail);
    check_log(flood, tail);
    report(flood, before, after);
    std::cout << fmt::format("  load at the end {}\n", load_average());
  } catch (...) {
    std::cerr << error::format_report(error::chain(std::current_exception()));
    return 1;
  }
  return 0;
}
