// The engine task: the game server's UDP transport and its only scheduler of game work. It
// owns the socket, the session table, both envelope keys and the world, and handles one event
// at a time to completion (a datagram, a host action, an end-session request, the 10 ms tick,
// the stop signal), draining the world's outbox into sealed datagrams after every world call.
//
// Threads: the engine runs as one task on the process's runtime, whose workers are counted
// from the CPUs the process may use (its affinity mask). Pinned to one CPU the runtime has one
// worker and the task runs on it directly, so a datagram is received, handled and answered on
// one thread with no hand-off; with more CPUs the task runs on a strand and the other workers
// serve the HTTP side beside it. (A thread of the engine's own would also keep the path on one
// thread, but would be an OS thread the program starts itself and would leave the runtime's
// surplus workers spinning on the same reactor.)
//
// The loop: each turn polls the five sources in their cyclic order (datagram, host action,
// end-session request, tick, stop) from a start drawn at random, and handles the first ready
// one completely, with every send it causes, before the next turn. The tick is read from the
// clock, every 10 ms with no catch-up (a tick handled more than half a period late puts the
// next one a period after it), so a stream of datagrams cannot hold it off. When no source is
// ready the task parks. The kit's pump (base/async/pump.hpp) keeps one plain handler of each
// source armed across parks (the socket's readiness wait, the tick timers, the two queues' and
// the stop signal's wake-ups), and the first to fire resumes the task on the spot; a park
// re-arms only what has fired. After a receive finds the socket empty, the socket is not asked
// again until its wait fires.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async/stop.hpp"
#include "base/clock.hpp"
#include "base/random.hpp"
#include "proto/crypto.hpp"
#include "proto/datagram.hpp"
#include "server/net/ended_relays.hpp"
#include "server/net/engine_hooks.hpp"
#include "server/net/events.hpp"
#include "server/net/reliability.hpp"
#include "server/net/session_table.hpp"

namespace hollimar::engine {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Bytes one receive can take: well above the largest datagram that opens (MAX_PLAINTEXT and
// the envelope), so a longer one is cut and then fails to open.
inline constexpr std::size_t RECEIVE_BUFFER = 2048;

// What the game socket asks the kernel to hold of received datagrams: room for a full table's
// burst of acknowledgements after a spawn, sent while the engine is still sending.
inline constexpr std::size_t GAME_SOCKET_RECEIVE_BUFFER = std::size_t{4} << 20;

// Asks for a receive buffer of `wanted` bytes and returns what the kernel reports it gave.
// The kernel caps the request at net.core.rmem_max; when it gives less, a warning names the
// figure it got and that setting (`what` names the socket in it).
std::size_t size_receive_buffer(udp::socket& socket, std::size_t wanted, std::string_view what);

// Settings that tests and benchmarks change; the defaults are the running server's.
struct EngineOptions {
  // The handshake key; none: resolved from the environment as every part of the program does
  // (crypto::resolve_handshake_key, which throws on a malformed setting).
  std::optional<crypto::SessionKey> handshake_key;
  // Monotonic time of sessions, stamps and ticks; none: the system clock.
  std::shared_ptr<const clock::Clock> clock;
  // Session key material and connection ids; none: the secure source.
  random::Source* random = nullptr;
  std::chrono::milliseconds tick_period{10};
  // A session silent for longer is ended, and so is one whose oldest unacknowledged datagram
  // was first sent longer ago.
  std::chrono::milliseconds session_timeout{30000};
  // Datagrams taken from the socket in one turn at most before the other sources get a look.
  std::size_t datagrams_per_turn = 32;
  // Tests only: called before each park of the loop, outside the handling of any one event. A
  // throw here fails the loop itself, which nothing from outside can (an event's fault is
  // logged and passed over), so that a test sees what a failed engine does.
  std::function<void()> at_park;
};

// What the engine dropped of what peers sent, counted from its start and logged once at stop:
// a rising count is the first sign of a broken or hostile peer.
struct DropCounts {
  std::uint64_t undecodable = 0;      // datagrams no key opens, or shorter than their header
  std::uint64_t unknown_peer = 0;     // from an address without a session
  std::uint64_t ended_relay = 0;      // from a relay's address after its end, sent before it
  std::uint64_t wrong_sid = 0;        // a session's address with another session number
  std::uint64_t reorder_refused = 0;  // sequenced, beyond the reorder buffer's reach
  std::uint64_t fragment_bytes = 0;   // payload of incomplete messages over the fragment limit
  // Other riders' messages not relayed to a session whose resend queue is past its relay mark,
  // each once: when left out, or for a state held to be sent later, when it is dropped unsent.
  std::uint64_t relay_backlogged = 0;
  // Unsequenced game messages dropped before the rest of their datagram was deciphered, as the
  // world would drop them unread (their sender's relay budget spent, say).
  std::uint64_t refused_unread = 0;
  // Datagrams the kernel dropped for a full socket receive buffer; read at stop.
  std::uint64_t receive_buffer_full = 0;
  friend bool operator==(const DropCounts&, const DropCounts&) = default;
};

class Engine {
 public:
  Engine(udp::socket socket, std::string stable_name, std::unique_ptr<WorldHooks> world,
         Instant start, EventSender events, PlayersOnline players_online,
         EngineOptions options = {});
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) = delete;
  ~Engine();

  // The task's body (see run_engine_loop). A loop that fails (short of an abort of its task)
  // first saves every player and sends the stop notice, as the stop does, then rethrows.
  asio::awaitable<void> run(async::StopToken& stop, HostActionReceiver& host_actions,
                            EndSessionReceiver& end_sessions);

  // --- one event each, handled completely (sends may wait in the backlog until
  // finish_sends) ---
  void handle_datagram(std::span<const std::uint8_t> sealed, const PeerAddress& from);
  void handle_tick();
  void handle_end_session_request(const EndSessionRequest& request);
  void handle_host_action(HostAction action);
  // Saves every player, sends every session the stop notice and zeroes the counter; the states
  // still held are dropped and counted as left out before the drop counts are written.
  void handle_stop();

  // Ends one session: out of both tables, world told, outbox drained. Nothing for a session
  // no longer in the table.
  void end_session(SessionId session);
  // Sends every outbox entry in order and stores the riders count. A reliable entry that the
  // session's resend queue cannot take (reliability.hpp's bounds) is not sent, nor anything
  // after it for that session, and the session is ended once the outbox is empty. A relayed
  // entry for a session past the relay mark is left out and counted when its sender offered
  // the session more than a fair share lately, and past the full mark always; the session
  // lives. A state left out so (OutboxEntry::newest_only) is held for the session in place of
  // any older one of its sender and id, and sent once the session's acknowledgements take it
  // back under the relay mark; one sent meanwhile, or its sender's end, drops what is held. A
  // held state is counted as left out only when dropped unsent: replaced, dropped so, with its
  // session's end, or at the stop.
  void flush_outbox();
  // Seals (handshake key for kinds 1 and 2, else the session key) and sends one datagram. A
  // send that would block waits in the backlog, in order, for finish_sends. Inside one of the
  // handlers above it joins that handler's batch, which goes out before the handler returns;
  // outside them it goes at once.
  void send_datagram(std::span<const std::uint8_t> framed, const PeerAddress& to);
  // Waits until every datagram of the backlog is sent.
  asio::awaitable<void> finish_sends();

  // The framed kind-2 reply (live-session count from the table as it is now).
  Bytes build_connect_reply(std::uint16_t sid, std::uint32_t conn_id, std::uint16_t status) const;
  // Milliseconds since start, truncated to 32 bits; 0 before start.
  std::uint32_t stamp_at(Instant now) const;

  // --- observers ---
  std::size_t session_count() const { return sessions_.size(); }
  const ClientSession* find_session(SessionId id) const;
  std::optional<SessionId> session_at(const PeerAddress& peer) const;
  const crypto::SessionKey& session_key() const { return session_key_; }
  const DropCounts& drops() const { return drops_; }
  WorldHooks& world() { return *world_; }
  udp::socket& socket() { return socket_; }

 private:
  // The loop's phases (engine_loop.cpp): a turn over the sources, the park when none was
  // ready, and the disarm at the end.
  struct Loop;
  enum class Turn { idle, served, stopping };
  // The loop itself, until the stop.
  asio::awaitable<void> run_loop(async::StopToken& stop, HostActionReceiver& host_actions,
                                 EndSessionReceiver& end_sessions);
  // Offers the five sources in their cyclic order from a start drawn afresh and handles the
  // first ready one completely (sends may wait in the backlog); the stop path runs here too.
  Turn poll_turn(Loop& loop);
  // Handles the tick when it is due; whether it was.
  bool tick_if_due(Loop& loop);
  // Arms what has fired since the last park and waits until a source may be ready.
  asio::awaitable<void> park(Loop& loop);

  void connect_path(const messages::Datagram& datagram, const PeerAddress& from);
  // Drops an unsequenced game message of a session that the world would drop unread, having
  // deciphered only the datagram's first block; whether it did.
  bool refused_unread(std::span<const std::uint8_t> sealed, const PeerAddress& from);
  // Drops a datagram from an ended relay's address, left over from before its end; whether it
  // was one.
  bool drop_if_from_ended_relay(const PeerAddress& from, std::uint8_t kind);
  // Takes up to datagrams_per_turn datagrams that are already there; false when none was.
  bool receive_ready_datagrams();
  // Ends the sessions flush_outbox found past their resend queue's bound.
  void end_sessions_over_bound();
  // Whom the records of a session's end are written for: its rider once logged in, else its
  // address.
  log::Party session_party(SessionId id, const PeerAddress& peer) const;
  // Counts what the entry's sender offered the session, and whether the entry is left out for
  // the session's backlog: past the relay mark when its sender is above a fair share, past the
  // full mark always. The caller counts one left out, or holds it if it is a state.
  bool leave_out_relayed(ClientSession& session, const OutboxEntry& entry, Instant t);
  // Counts a relayed message of `from` left out for the session and writes its limited record:
  // the one place for both, so the count and the records agree.
  void count_left_out(const ClientSession& session, SessionId from);
  // Sends one reliable or unreliable entry to the session; a reliable one that its resend
  // queue cannot take puts the session among those to end.
  void deliver(ClientSession& session, const OutboxEntry& entry, std::uint32_t stamp, Instant t);
  // Keeps a state left out for the session, in place of the older one of its sender and id,
  // which is counted as left out then; one of a sender gone is counted at once.
  void hold_state(ClientSession& session, OutboxEntry&& entry);
  // Forgets the states held for the session that `drop` picks, each counted as left out.
  template <class Drop>
  void drop_held_states(ClientSession& session, Drop drop);
  // Sends and forgets the states held for a session back under the relay mark.
  void send_held_states(ClientSession& session, std::uint32_t stamp, Instant t);
  // Takes a session out of the table, with what it holds and what the others hold of its
  // rider's states, all counted as left out; false when it was not there.
  bool erase_session(SessionId id);
  std::uint8_t next_random_byte();
  Instant now() const { return clock_->now(); }

  std::string stable_name_;
  std::unique_ptr<WorldHooks> world_;
  Instant start_;
  udp::socket socket_;
  SessionTable sessions_;
  EventSender events_;
  PlayersOnline players_online_;
  crypto::SessionKey session_key_;
  crypto::SessionKey handshake_key_;
  SessionId next_session_id_ = 1;
  DropCounts drops_;

  EngineOptions options_;
  std::shared_ptr<const clock::Clock> clock_;
  random::Source* random_;
  Bytes receive_buffer_;
  // Kept between datagrams with their capacity, so the datagram path allocates almost nothing.
  Bytes opened_;            // the plaintext of the datagram being handled
  Bytes handshake_opened_;  // the same under the handshake key, for unknown addresses
  ReceiveResult received_;  // what the reliability layer made of it
  Outbox draining_;         // the outbox being sent, kept for its capacity
  std::deque<std::pair<Bytes, PeerAddress>> backlog_;
  // The datagrams sealed so far by the handler that runs, handed to the system together when
  // it ends (or when the batch is full): one system call for a tick's broadcast instead of one
  // per datagram. Kept with their capacity.
  class SendBatch;
  struct Sealed {
    Bytes bytes;
    PeerAddress to;
  };
  std::vector<Sealed> batch_;
  std::size_t batch_used_ = 0;
  int batch_depth_ = 0;  // handlers nested in one another share the outermost one's batch
  void send_batch() noexcept;
  void log_send_failure(const boost::system::error_code& ec, const PeerAddress& to) const;
  std::array<std::uint8_t, 256> random_pool_{};
  std::size_t random_used_ = 256;
  std::uint64_t poll_state_ = 0;  // seeds where each turn starts looking
  bool socket_drained_ = false;   // the last receive found nothing; wait for readiness
  std::uint64_t drains_ = 0;      // receives that found the socket empty
  EndedRelays ended_relays_;
  std::vector<SessionId> over_bound_;  // sessions past their resend queue's bound, to be ended
};

// Builds the engine: draws the session key, builds the handshake key, empty tables, next
// session id 1. The socket and the world are moved in. Server start calls it after binding
// the socket, creating the event channel and the counter, and building the world.
Engine new_engine(udp::socket socket, std::string stable_name, std::unique_ptr<WorldHooks> world,
                  Instant start, EventSender events, PlayersOnline players_online,
                  EngineOptions options = {});

// The engine task: runs until the stop is requested or its source is gone, then saves every
// player, sends each session the stop notice and ends. A loop that fails does the same, then
// fails. Spawn it on a strand (or a single-threaded context): co_spawn(asio::make_strand(io),
// run_engine_loop(...), ...).
asio::awaitable<void> run_engine_loop(Engine engine, async::StopToken stop,
                                      HostActionReceiver host_actions,
                                      EndSessionReceiver end_sessions);

}  // namespace hollimar::engine
