// The self-test client against the real engine task (handshake, reliability, fragments,
// disconnect), with a small scripted world in place of the game world and a fake launcher.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/probe.hpp"
#include "proto/messages.hpp"
#include "server/net/engine.hpp"
#include "tests/support/client/probe_fakes.hpp"

namespace hollimar::probe {
namespace {

namespace asio = boost::asio;
using engine::Outbox;
using engine::OutboxEntry;
using engine::SessionId;
using fakes::FakeLauncher;
using fakes::player_record;
using fakes::u32_body;
using namespace std::chrono_literals;

// Answers a login with `login_code`; on the next tick after an accepted login sends another
// rider's record, a movement update and then the rider's own record, long enough to travel
// in fragments.
class ScriptedWorld final : public engine::WorldHooks {
 public:
  // The engine takes ownership of the world and may destroy it before the test looks at the
  // results, so the world writes into a log that the fixture owns and that outlives it.
  struct Log {
    std::vector<messages::Login> logins;
    std::vector<SessionId> ended;
  };

  ScriptedWorld(std::uint32_t login_code, Log& log) : login_code_(login_code), log_(log) {}

  // A login whose payload does not decode is still answered but leaves no log entry, so the log's
  // size tells whether the probe's login was well formed. A zero code also arms the spawn for the
  // next tick; with a non-zero code spawn_ stays empty and tick sends nothing.
  void handle_message(SessionId s, std::uint8_t id, std::span<const std::uint8_t> payload,
                      engine::Instant) override {
    if (id != messages::client_id::LOGIN) return;
    if (auto login = messages::decode_login(payload)) log_.logins.push_back(*login);
    outbox_.push_back(
        OutboxEntry::reliable(s, messages::server_id::LOGIN_RESULT, u32_body(login_code_)));
    if (login_code_ == 0) spawn_ = s;
  }
  void tick(engine::Instant) override {
    if (!spawn_) return;
    // The second argument of player_record is 0 for another rider and 1 for the probe's own
    // record. This one comes first, so a probe that took the first record as its spawn would
    // report entity 4 instead of 17.
    outbox_.push_back(OutboxEntry::reliable(*spawn_, messages::server_id::PLAYER_RECORD,
                                            player_record(4, 0, "B", "C")));
    outbox_.push_back(OutboxEntry::unreliable(*spawn_, messages::server_id::ENTITY_STATES,
                                              std::vector<std::uint8_t>(29, 0)));
    outbox_.push_back(OutboxEntry::reliable(*spawn_, messages::server_id::PLAYER_RECORD,
                                            player_record(17, 1, "Anna", "Lind", 1500)));
    // Clearing the session makes the spawn a one-time event; otherwise the three messages would be
    // queued again on every tick.
    spawn_.reset();
  }
  void session_ended(SessionId s) override { log_.ended.push_back(s); }
  std::optional<SessionId> find_session_by_user_name(std::string_view) const override {
    return std::nullopt;
  }
  std::size_t count_players_in_world() const override { return 0; }
  void save_all_players() override {}
  engine::HostActionResult run_host_action(const engine::AdminCommand&) override {
    return engine::HostActionResult("ok");
  }
  Outbox& outbox() override { return outbox_; }

 private:
  std::uint32_t login_code_;
  Log& log_;
  Outbox outbox_;
  std::optional<SessionId> spawn_;
};

class ProbeEngineTest : public ::testing::Test {
 protected:
  // Runs one probe against a fresh engine; the engine is stopped once `done` holds (or after
  // a generous wait).
  ProbeReport run(std::uint32_t login_code, std::function<bool()> done) {
    const auto ex = context_.get_executor();
    // Port 0 lets the system pick a free port. The endpoint has to be read here, because the
    // socket is moved into the engine further down.
    asio::ip::udp::socket socket(context_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto game = socket.local_endpoint();
    auto [events_tx, events_rx] = engine::make_event_channel(ex);
    async::StopSource stop_tx(ex);
    async::StopToken stop_rx = stop_tx.token();
    auto [host_tx, host_rx] = engine::make_host_action_channel(ex);
    auto [end_tx, end_rx] = engine::make_end_session_channel(ex);
    engine::EngineOptions engine_options;
    // The engine and the probe must hold the same handshake key, so the probe's options are given
    // this default as well.
    engine_options.handshake_key = crypto::SessionKey(crypto::DEFAULT_HANDSHAKE_KEY);
    engine::Engine engine = engine::new_engine(
        std::move(socket), "Probe Stable", std::make_unique<ScriptedWorld>(login_code, log_),
        std::chrono::steady_clock::now(), std::move(events_tx),
        std::make_shared<std::atomic<std::uint32_t>>(0), std::move(engine_options));
    // Spawning only queues the loop. Neither the engine nor the probe runs until context_.run()
    // below, which drives both on this thread, so the locals they refer to stay alive for the
    // whole run.
    asio::co_spawn(ex,
                   engine::run_engine_loop(std::move(engine), std::move(stop_rx),
                                           std::move(host_rx), std::move(end_rx)),
                   asio::detached);

    // The replies are queued in the order the probe asks: game data first, then the ticket. The
    // user name, id 9 and ticket1 come back in the login that the spawn test compares.
    launcher_.reply(FakeLauncher::http(
        "{\"status\":1,\"UserName\":\"selftest\",\"UserId\":\"9\",\"LauncherHash\":\"h\"}"));
    launcher_.reply(FakeLauncher::http("{\"status\":1,\"Ticket\":\"ticket1\"}"));
    ProbeOptions options;
    options.handshake_key = crypto::SessionKey(crypto::DEFAULT_HANDSHAKE_KEY);
    std::optional<ProbeReport> report;
    std::exception_ptr failure;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          try {
            std::string token = "token";
            report = co_await run_probe(20s, launcher_.endpoint(), game, std::move(token), options);
          } catch (...) {
            // The exception is kept rather than left to escape, so the coroutine still reaches the
            // stop request. The waiting is done after the handler because co_await is not allowed
            // inside a catch block.
            failure = std::current_exception();
          }
          asio::steady_timer pause(ex);
          // At most 2000 pauses of 5 ms, so about 10 s, before the engine is stopped even if
          // `done` never holds.
          for (int i = 0; i < 2000 && !done(); ++i) {
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          // Without this request the engine loop would keep the context supplied with work and
          // context_.run() would not return.
          stop_tx.request_stop();
        },
        asio::detached);
    context_.run();
    if (failure) std::rethrow_exception(failure);
    return report.value();
  }

  asio::io_context context_;
  FakeLauncher launcher_{context_};
  ScriptedWorld::Log log_;
};

TEST_F(ProbeEngineTest, SpawnsThroughTheEngineAndItsGoodbyeEndsTheSession) {
  // The probe can return before the engine has handled its goodbye, so the engine is kept running
  // until the session's end is logged.
  const ProbeReport report = run(0, [&] { return !log_.ended.empty(); });
  ASSERT_TRUE(report.spawn.has_value());
  EXPECT_EQ(report.login_code, 0u);
  EXPECT_EQ(report.spawn->first_name, "Anna");
  EXPECT_EQ(report.spawn->last_name, "Lind");
  EXPECT_EQ(report.spawn->entity_id, 17);
  // Equal sizes show that the long record was put together from its fragments in full.
  EXPECT_EQ(report.spawn->record_bytes, player_record(17, 1, "Anna", "Lind", 1500).size());
  ASSERT_EQ(log_.logins.size(), 1u);
  EXPECT_EQ(log_.logins[0], (messages::Login{"selftest", "ticket1", 9}));
  EXPECT_EQ(log_.ended.size(), 1u);  // the disconnect reached the engine
}

TEST_F(ProbeEngineTest, RefusedLoginComesBackAsTheReport) {
  // A predicate that holds at once skips the pauses, so the engine is stopped as soon as the probe
  // has its refusal.
  const ProbeReport report = run(LOGIN_NO_CHARACTER, [] { return true; });
  EXPECT_EQ(report.login_code, LOGIN_NO_CHARACTER);
  EXPECT_FALSE(report.spawn.has_value());
  EXPECT_TRUE(log_.ended.empty());  // no goodbye after a refusal
}

}  // namespace
}  // namespace hollimar::probe
