// A stable as a whole: `start` opens the database, binds the game and web
// ports, builds the shared state and starts the engine and HTTP tasks;
// `RunningServer` is the handle the command line holds until `shutdown` stops
// them in order. A failure of either task is logged as it happens and signalled to
// the holder, which then stops the stable instead of running on with half of it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/primitives.hpp"
#include "base/async/stop.hpp"
#include "base/async/task.hpp"
#include "base/async/task_group.hpp"
#include "base/async/vital_tasks.hpp"
#include "base/http/server.hpp"
#include "server/db/handle.hpp"
#include "server/gamedata/game_config.hpp"
#include "server/gamedata/names.hpp"
#include "server/http/share.hpp"
#include "server/net/engine.hpp"
#include "server/net/events.hpp"
#include "server/world/roster.hpp"

namespace hollimar::server {

// The start settings of a stable; the member defaults are the built-in ones.
struct ServerConfig {
  std::filesystem::path data_dir = "hollimar-data";
  std::string name = "Hollimar";
  GameConfig game;
  std::optional<std::filesystem::path> names_folder;  // the client's data folder
  boost::asio::ip::address_v4 advertise = boost::asio::ip::address_v4::loopback();
  std::uint16_t udp_port = 31416;
  std::uint16_t http_port = 31417;
  boost::asio::ip::address bind = boost::asio::ip::address_v4::loopback();
  // A busy port: warn and take one the system chooses instead of failing
  // (`play`).
  bool free_port_fallback = false;
  // The runtime runs every task on one thread (one worker): the engine task then runs on it
  // directly; on a strand it would only add a hand-over to every event.
  bool one_thread = false;
  // A context that one thread runs alone (async::Runtime::dedicated()). The engine runs there
  // as it is, and so do the launcher routes, one request at a time behind the engine's queued
  // steps: the engine never waits for the database lock behind them, and while it is busy the
  // sign-ins that would add riders to its world wait outside it, as they do on one thread.
  std::optional<boost::asio::any_io_executor> engine_thread;
  // The engine's and the HTTP server's settings; the defaults are the running stable's, tests
  // change them.
  engine::EngineOptions engine;
  http::Options http;
  // What friends can make a shared stable hold (relays open and opened, new accounts).
  share::ShareLimits share;
};

// What `play` needs to start a game client against its own stable.
struct LocalLogin {
  std::string username;       // as stored
  std::string launcher_hash;  // a new launcher token, valid 6 hours
  boost::asio::ip::udp::endpoint udp_addr;
  boost::asio::ip::tcp::endpoint http_addr;
  std::uint32_t user_id = 0;
  boost::asio::ip::address_v4 advertise;
};

// An empty name cache for the launcher routes.
std::shared_ptr<names::NameCache> new_name_cache();

class RunningServer {
 public:
  RunningServer(RunningServer&&) noexcept = default;
  RunningServer& operator=(RunningServer&&) = delete;

  const ServerConfig& config() const { return config_; }
  const boost::asio::ip::udp::endpoint& udp_addr() const { return udp_addr_; }
  const boost::asio::ip::tcp::endpoint& http_addr() const { return http_addr_; }
  const db::Db& db() const { return db_; }
  // Subscribe here for server events (events().subscribe()).
  const engine::EventSender& events() const { return events_; }
  const engine::PlayersOnline& players_online() const { return players_online_; }
  const std::shared_ptr<InviteStore>& invite() const { return invite_; }

  // Raised when the engine or the HTTP task has failed (the failure is logged by then): the
  // stable runs on with half of itself, so its holder stops it. A readiness wait, safe to race
  // against Ctrl+C or the game's end.
  async::StopToken failed() const { return tasks_.failed(); }
  // The first such failure, "the game server failed" or "the HTTP server failed" caused by
  // what the task threw; none while both run.
  std::exception_ptr failure() const { return tasks_.failure(); }

  // A copy of the riders in the world.
  std::vector<world::RosterEntry> roster() const;
  // Starts (a code) or ends (none) sharing.
  void set_invite_code(std::optional<std::string> code);
  // The account of that user name (created when missing) with a new launcher
  // token. Throws the user-name rule's error or a database error.
  LocalLogin local_login(std::string_view username) const;

  // Stops the stable: raises the stop signal, waits for the engine task (which
  // saves the riders and sends the stop notice), then for the HTTP task, then gives
  // the friends' relays still closing RELAYS_CLOSE_GRACE to end, aborts those left and
  // waits for them (at most RELAYS_END_LIMIT); then drops everything. Once all of that
  // is done it rethrows `failure()`, whenever the task failed.
  static boost::asio::awaitable<void> shutdown(RunningServer server);

  // How long a relay met at the stop may go on with its closing handshake.
  static constexpr std::chrono::milliseconds RELAYS_CLOSE_GRACE{1000};
  // How long the stop waits for aborted relays to unwind; only a hang guard.
  static constexpr std::chrono::milliseconds RELAYS_END_LIMIT{2000};

 private:
  friend boost::asio::awaitable<RunningServer> start(ServerConfig config);
  RunningServer(async::StopSource stop, ServerConfig config, async::VitalTasks tasks,
                std::shared_ptr<async::TaskGroup> relays, boost::asio::ip::udp::endpoint udp_addr,
                boost::asio::ip::tcp::endpoint http_addr, db::Db db, engine::EventSender events,
                engine::PlayersOnline players_online, std::shared_ptr<world::Roster> roster,
                std::shared_ptr<InviteStore> invite, engine::HostActionSender admin,
                engine::EndSessionSender end_session);

  // Declared first so that it is dropped last: dropping it without a change
  // also starts the HTTP server's graceful stop.
  async::StopSource stop_;
  ServerConfig config_;
  // The engine task, then the HTTP task; dropped without a shutdown, both are aborted (the
  // engine saves nothing then).
  async::VitalTasks tasks_;
  // The friends' relays, which the sharing routes start; dropped with the routes, they are
  // aborted.
  std::shared_ptr<async::TaskGroup> relays_;
  boost::asio::ip::udp::endpoint udp_addr_;
  boost::asio::ip::tcp::endpoint http_addr_;
  db::Db db_;
  engine::EventSender events_;
  engine::PlayersOnline players_online_;
  std::shared_ptr<world::Roster> roster_;
  std::shared_ptr<InviteStore> invite_;
  engine::HostActionSender admin_;        // held only: nothing sends host actions
  engine::EndSessionSender end_session_;  // held only: the relays carry their own copies
};

// Starts a stable. Errors: the database's ("opening {}", ...), "UDP port {} is
// not available" or "TCP port {} is not available" caused by the system's bind
// error, or with the fallback the bare error of binding a free port.
boost::asio::awaitable<RunningServer> start(ServerConfig config);

// The two error texts of a busy port.
std::string udp_port_unavailable(std::uint16_t port);
std::string tcp_port_unavailable(std::uint16_t port);

}  // namespace hollimar::server
