#include "server/start.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/file.hpp"
#include "platform/socket.hpp"
#include "server/db/accounts.hpp"
#include "server/gamedata/catalog.hpp"
#include "server/http/launcher.hpp"
#include "server/net/engine.hpp"
#include "server/world/rules/rules.hpp"
#include "server/world/world.hpp"

namespace hollimar::server {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using boost::system::error_code;

namespace {

const log::Target& start_log() {
  static const log::Target target("hollimar_server");
  return target;
}

// What the two tasks are to the user, in the message of their failure.
constexpr const char* GAME_SERVER = "the game server";
constexpr const char* HTTP_SERVER = "the HTTP server";

// A step's error as the cause of `context`.
[[noreturn]] void fail_with_cause(std::string context, const error_code& ec) {
  try {
    throw error::Error(platform::socket_error_text(ec));
  } catch (...) {
    error::throw_context(std::move(context));
  }
}

template <typename Socket, typename Endpoint>
error_code try_bind(Socket& socket, const Endpoint& endpoint, bool listen) {
  error_code ec;
  if (socket.is_open()) socket.close(ec);
  socket.open(endpoint.protocol(), ec);
  if (ec) return ec;
  // A game started from here and left running must never hold the stable's ports.
  platform::keep_from_children(socket);
  if (listen && platform::listener_reuses_address()) {
    socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return ec;
  }
  socket.bind(endpoint, ec);
  if (ec) return ec;
  if constexpr (requires { socket.listen(); }) {
    if (listen) socket.listen(asio::socket_base::max_listen_connections, ec);
  }
  return ec;
}

// Binds to (bind, port); a failure is the context's error, or with the fallback
// a warning and a port of the system's choosing.
template <typename Socket, typename Endpoint>
void bind_port(Socket& socket, const asio::ip::address& address, std::uint16_t port, bool fallback,
               std::string_view kind, std::string unavailable) {
  const bool listen = kind == "TCP";
  const error_code ec = try_bind(socket, Endpoint(address, port), listen);
  if (!ec) return;
  if (!fallback) fail_with_cause(std::move(unavailable), ec);
  start_log().warn(fmt::format("{} port {} busy ({}); using a free port", kind, port,
                               platform::socket_error_text(ec)));
  const error_code again = try_bind(socket, Endpoint(address, 0), listen);
  // Bare, as the system words it (a system_error would add its category and number).
  if (again) throw error::Error(platform::socket_error_text(again));
}

// The bound local address of a socket; a failure is the system's error, bare.
template <typename Socket>
auto bound_address(const Socket& socket) {
  error_code ec;
  auto address = socket.local_endpoint(ec);
  if (ec) throw error::Error(platform::socket_error_text(ec));
  return address;
}

}  // namespace

std::shared_ptr<names::NameCache> new_name_cache() { return std::make_shared<names::NameCache>(); }

std::string udp_port_unavailable(std::uint16_t port) {
  return fmt::format("UDP port {} is not available", port);
}

std::string tcp_port_unavailable(std::uint16_t port) {
  return fmt::format("TCP port {} is not available", port);
}

// ---- start ----

RunningServer::RunningServer(async::StopSource stop, ServerConfig config, async::VitalTasks tasks,
                             std::shared_ptr<async::TaskGroup> relays, udp::endpoint udp_addr,
                             tcp::endpoint http_addr, db::Db db, engine::EventSender events,
                             engine::PlayersOnline players_online,
                             std::shared_ptr<world::Roster> roster,
                             std::shared_ptr<InviteStore> invite, engine::HostActionSender admin,
                             engine::EndSessionSender end_session)
    : stop_(std::move(stop)),
      config_(std::move(config)),
      tasks_(std::move(tasks)),
      relays_(std::move(relays)),
      udp_addr_(udp_addr),
      http_addr_(http_addr),
      db_(std::move(db)),
      events_(std::move(events)),
      players_online_(std::move(players_online)),
      roster_(std::move(roster)),
      invite_(std::move(invite)),
      admin_(std::move(admin)),
      end_session_(std::move(end_session)) {}

asio::awaitable<RunningServer> start(ServerConfig config) {
  const auto ex = http::plain_executor(co_await asio::this_coro::executor);

  // The database, opened synchronously on this task.
  db::Db db = db::open(db::database_path(config.data_dir));

  // The event channel; its first receiver goes at once, so events sent before anyone
  // subscribes are lost.
  auto [events, first_receiver] = engine::make_event_channel(ex);
  { auto dropped = std::move(first_receiver); }

  // The ports: UDP first, then TCP, then their real addresses (after a fallback they hold
  // the ports the system chose).
  // The socket waits for readiness on the engine's own context, where there is one.
  udp::socket socket(config.engine_thread.value_or(ex));
  bind_port<udp::socket, udp::endpoint>(socket, config.bind, config.udp_port,
                                        config.free_port_fallback, "UDP",
                                        udp_port_unavailable(config.udp_port));
  // Room for the acknowledgements of a full table's spawn burst; less only warns.
  engine::size_receive_buffer(socket, engine::GAME_SOCKET_RECEIVE_BUFFER, "game socket");
  // One game client that closed its port must not stop the receives of all the others.
  platform::ignore_port_unreachable(socket);
  tcp::acceptor listener(ex);
  bind_port<tcp::acceptor, tcp::endpoint>(listener, config.bind, config.http_port,
                                          config.free_port_fallback, "TCP",
                                          tcp_port_unavailable(config.http_port));
  const udp::endpoint udp_addr = bound_address(socket);
  const tcp::endpoint http_addr = bound_address(listener);

  // The state the tasks share.
  async::StopSource stop(ex);
  async::StopToken stop_for_http = stop.token();
  auto players_online = std::make_shared<std::atomic<std::uint32_t>>(0);
  const auto started = std::chrono::steady_clock::now();
  auto roster = std::make_shared<world::Roster>();
  auto invite = std::make_shared<InviteStore>();
  auto [admin, admin_rx] = engine::make_host_action_channel(ex);
  auto [end_session, end_session_rx] = engine::make_end_session_channel(ex);

  // The catalog (loaded on first use), the world, the engine and the engine task.
  async::VitalTasks tasks(ex, start_log());
  catalog::Catalog catalog = catalog::new_catalog(config.names_folder);
  auto world = std::make_unique<world::World>(db, config.game, std::move(catalog), events, started,
                                              roster, world::game_rules());
  engine::Engine engine = engine::new_engine(std::move(socket), config.name, std::move(world),
                                             started, events, players_online, config.engine);
  async::StopToken engine_stop = stop.token();
  auto engine_loop = engine::run_engine_loop(std::move(engine), std::move(engine_stop),
                                             std::move(admin_rx), std::move(end_session_rx));
  // On its own thread or on the only worker the engine runs as it is; a strand would only add a
  // hand-over.
  if (config.engine_thread) {
    tasks.spawn_on_serial(GAME_SERVER, *config.engine_thread, std::move(engine_loop));
  } else if (config.one_thread) {
    tasks.spawn_on_serial(GAME_SERVER, ex, std::move(engine_loop));
  } else {
    tasks.spawn(GAME_SERVER, ex, std::move(engine_loop));
  }

  // One router: the sharing routes and the launcher routes, whose fallback answers every
  // other path.
  std::shared_ptr<async::TaskGroup> relays = share::relay_group();
  http::Router routes =
      share::router(ShareState{config.name, share::relay_target(udp_addr), db, events, invite,
                               end_session, config.share, relays});
  routes.merge(http::router(
      http::LauncherState{config.advertise.to_string(), config.names_folder, new_name_cache(), db,
                          events, config.game.horse_type_id, config.game.starting_money,
                          config.game.starting_star_money},
      config.engine_thread ? std::make_shared<async::OneByOne>(*config.engine_thread) : nullptr));

  // The HTTP task.
  tasks.spawn(HTTP_SERVER, ex,
              http::serve_until_stopped(std::move(listener), std::move(routes), config.http,
                                        std::move(stop_for_http)));

  start_log().info("Hollimar server running",
                   {log::Field::display("udp_addr", engine::address_text(udp_addr)),
                    log::Field::display("http_addr", http::endpoint_text(http_addr)),
                    {"data", file::utf8(config.data_dir)}});
  co_return RunningServer(std::move(stop), std::move(config), std::move(tasks), std::move(relays),
                          udp_addr, http_addr, std::move(db), std::move(events),
                          std::move(players_online), std::move(roster), std::move(invite),
                          std::move(admin), std::move(end_session));
}

// ---- the handle ----

std::vector<world::RosterEntry> RunningServer::roster() const { return roster_->snapshot(); }

void RunningServer::set_invite_code(std::optional<std::string> code) {
  invite_->set(std::move(code));
}

LocalLogin RunningServer::local_login(std::string_view username) const {
  const db::AccountRow account = db::ensure_account(db_, username);
  std::string token =
      db::issue_token(db_, db::TokenKind::launcher, account.id, http::LAUNCHER_TOKEN_SECONDS);
  return LocalLogin{account.username, std::move(token), udp_addr_,
                    http_addr_,       account.id,       config_.advertise};
}

asio::awaitable<void> RunningServer::shutdown(RunningServer server) {
  server.stop_.request_stop();
  co_await server.tasks_.join();
  // No relay starts any more: the HTTP task has ended. The program ends sharing before it
  // stops its stable, so a relay met here is one still closing, which gets a moment to end
  // its handshake, or one a failure left open, which is then aborted as it stands.
  if (!co_await server.relays_->wait_for(RELAYS_CLOSE_GRACE)) server.relays_->cancel();
  if (!co_await server.relays_->wait_for(RELAYS_END_LIMIT)) {
    start_log().warn("relays still running at the stop",
                     {{"relays", static_cast<std::uint64_t>(server.relays_->running())}});
  }
  const db::Db::LockWaits waits = server.db_.lock_waits();
  start_log().info(
      "database lock waits",
      {{"count", waits.count},
       {"waited_ms", std::chrono::duration<double, std::milli>(waits.waited).count()}});
  // Heard again now that the whole stable has stopped, so its holder ends with it.
  if (std::exception_ptr failure = server.failure()) std::rethrow_exception(failure);
  // Everything else goes with `server`; the stop signal's sender is declared first, so it
  // is dropped last.
}

}  // namespace hollimar::server
