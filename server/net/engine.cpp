#include "server/net/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/log_budget.hpp"
#include "base/text.hpp"
#include "platform/clock.hpp"
#include "platform/socket.hpp"
#include "proto/handshake.hpp"
#include "proto/server_messages.hpp"
#include "server/net/engine_internal.hpp"

namespace hollimar::engine {

const log::Target& engine_log() {
  static const log::Target target("hollimar_server::engine");
  return target;
}

const log::Target& capped_log() { return engine_log().limited(); }

namespace {

// Peer addresses go into records as plain text; formatted only when the record is written.
bool enabled(log::Level level) { return engine_log().enabled(level); }

// Whether two relayed states are of one sender and kind, so that the newer takes the older's place.
bool same_state(const OutboxEntry& a, const OutboxEntry& b) {
  return a.from == b.from && a.message_id == b.message_id;
}

bool is_handshake_kind(std::span<const std::uint8_t> framed) {
  return framed.size() >= 2 &&
         (framed[1] == messages::KIND_CONNECT_REQUEST || framed[1] == messages::KIND_CONNECT_REPLY);
}

// The record of a connect request refused for want of room.
std::string_view refusal_text(SessionTable::Room room) {
  switch (room) {
    case SessionTable::Room::table_full:
      return "server full; connection refused";
    case SessionTable::Room::address_full:
      return "too many sessions from one address; connection refused";
    case SessionTable::Room::new_too_soon:
    case SessionTable::Room::free:
      break;
  }
  return "too many new sessions from one address; connection refused";
}

}  // namespace

std::size_t size_receive_buffer(udp::socket& socket, std::size_t wanted, std::string_view what) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(wanted)), ec);
  asio::socket_base::receive_buffer_size got;
  socket.get_option(got, ec);
  const auto size = ec ? std::size_t{0} : static_cast<std::size_t>(std::max(got.value(), 0));
  if (!ec && size < wanted) {
    engine_log().warn(
        fmt::format("the {} receive buffer holds {} bytes, not the {} asked for; "
                    "raise net.core.rmem_max to let it grow",
                    what, size, wanted));
  }
  return size;
}

// --- construction
// ----------------------------------------------------------------------------------

Engine::Engine(udp::socket socket, std::string stable_name, std::unique_ptr<WorldHooks> world,
               Instant start, EventSender events, PlayersOnline players_online,
               EngineOptions options)
    : stable_name_(std::move(stable_name)),
      world_(std::move(world)),
      start_(start),
      socket_(std::move(socket)),
      events_(std::move(events)),
      players_online_(std::move(players_online)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : clock::shared_system_clock()),
      random_(options_.random ? options_.random : &random::secure_source()),
      receive_buffer_(RECEIVE_BUFFER, 0) {
  crypto::KeyMaterial material{};
  for (std::size_t i = 0; i < material.size(); i += 4) {
    bytes::put_u32_at(material, i, random_->next_u32());
  }
  session_key_ = crypto::SessionKey(material);
  handshake_key_ =
      options_.handshake_key ? *options_.handshake_key : crypto::resolve_handshake_key();
  poll_state_ = (std::uint64_t{random_->next_u32()} << 32) | random_->next_u32();
  if (!players_online_) players_online_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Receives and sends are tried at once and never block the task.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  opened_.reserve(RECEIVE_BUFFER);
  handshake_opened_.reserve(RECEIVE_BUFFER);
  batch_.emplace_back().bytes.reserve(RECEIVE_BUFFER);
}

Engine::Engine(Engine&&) noexcept = default;
Engine::~Engine() = default;

Engine new_engine(udp::socket socket, std::string stable_name, std::unique_ptr<WorldHooks> world,
                  Instant start, EventSender events, PlayersOnline players_online,
                  EngineOptions options) {
  return Engine(std::move(socket), std::move(stable_name), std::move(world), start,
                std::move(events), std::move(players_online), std::move(options));
}

// --- small pieces
// ----------------------------------------------------------------------------------

std::uint32_t Engine::stamp_at(Instant t) const {
  if (t < start_) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

std::uint8_t Engine::next_random_byte() {
  // The envelope's random byte, from the secure generator, drawn in batches.
  if (random_used_ >= random_pool_.size()) {
    random::fill(random_pool_);
    random_used_ = 0;
  }
  return random_pool_[random_used_++];
}

const ClientSession* Engine::find_session(SessionId id) const { return sessions_.find(id); }

std::optional<SessionId> Engine::session_at(const PeerAddress& peer) const {
  const ClientSession* session = sessions_.at(peer);
  if (session == nullptr) return std::nullopt;
  return session->id;
}

Bytes Engine::build_connect_reply(std::uint16_t sid, std::uint32_t conn_id,
                                  std::uint16_t status) const {
  messages::ConnectReply reply;
  reply.stable_name = stable_name_;
  reply.live_sessions = static_cast<std::uint16_t>(sessions_.size());
  reply.sid = sid;
  reply.conn_id = conn_id;
  reply.key_material = session_key_.material;
  reply.status = status;
  const auto body = messages::encode_connect_reply(reply);
  messages::DatagramHeader h;
  h.flags = messages::FLAG_UNSEQUENCED;
  h.kind = messages::KIND_CONNECT_REPLY;
  h.sid = 0;
  h.stamp = stamp_at(now());
  return messages::encode_datagram(h, body);
}

// --- sending
// ---------------------------------------------------------------------------------------

// The most datagrams one batch holds before it goes out on its own.
constexpr std::size_t BATCH_LIMIT = 64;

// Opens a batch for the handler that makes it; the outermost one sends the batch when it ends,
// by an exception too, so what was sealed before a fault still goes out, as it would have
// one by one.
class Engine::SendBatch {
 public:
  explicit SendBatch(Engine& engine) : engine_(engine) { ++engine_.batch_depth_; }
  ~SendBatch() {
    if (--engine_.batch_depth_ == 0) engine_.send_batch();
  }
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

 private:
  Engine& engine_;
};

void Engine::log_send_failure(const boost::system::error_code& ec, const PeerAddress& to) const {
  if (enabled(log::Level::debug)) {
    const auto addr = address_text(to);
    capped_log().debug(fmt::format("send failed: {}", ec.message()),
                       {log::Field::display("addr", addr)});
  }
}

void Engine::send_datagram(std::span<const std::uint8_t> framed, const PeerAddress& to) {
  const auto& key = is_handshake_kind(framed) ? handshake_key_ : session_key_;
  if (batch_used_ == batch_.size()) batch_.emplace_back();
  Sealed& slot = batch_[batch_used_++];
  crypto::encrypt_into(framed, key, next_random_byte(), slot.bytes);
  slot.to = to;
  // Outside a handler's batch a datagram goes at once.
  if (batch_used_ == BATCH_LIMIT || batch_depth_ == 0) send_batch();
}

void Engine::send_batch() noexcept {
  const std::size_t used = batch_used_;
  batch_used_ = 0;
  std::size_t done = 0;
  // Behind a backlog the batch waits its turn, so no datagram overtakes another.
  if (backlog_.empty() && used > 0) {
    std::array<platform::OutgoingDatagram, BATCH_LIMIT> out;
    for (std::size_t i = 0; i < used; ++i) out[i] = {batch_[i].bytes, &batch_[i].to};
    done = platform::send_datagrams(socket_, std::span(out).first(used),
                                    [this](std::size_t i, const boost::system::error_code& ec) {
                                      try {
                                        log_send_failure(ec, batch_[i].to);
                                      } catch (...) {
                                        // a record that cannot be made is not worth a datagram
                                      }
                                    });
  }
  try {
    for (std::size_t i = done; i < used; ++i) backlog_.emplace_back(batch_[i].bytes, batch_[i].to);
  } catch (...) {
    // No memory to keep them: they are lost as a full buffer would lose them, and the reliable
    // ones among them are sent again.
  }
}

asio::awaitable<void> Engine::finish_sends() {
  while (!backlog_.empty()) {
    auto& [bytes, to] = backlog_.front();
    auto [ec, n] = co_await socket_.async_send_to(asio::buffer(bytes), to,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) log_send_failure(ec, to);
    backlog_.pop_front();
  }
}

void Engine::flush_outbox() {
  const SendBatch batch(*this);
  // Publish the count before anything goes out, so a peer that sees its spawn already finds
  // itself counted.
  players_online_->store(static_cast<std::uint32_t>(world_->count_players_in_world()));
  Outbox& outbox = world_->outbox();
  while (!outbox.empty()) {
    draining_.swap(outbox);
    const Instant t = now();
    const std::uint32_t stamp = stamp_at(t);
    for (auto& entry : draining_) {
      ClientSession* session = sessions_.find(entry.session);
      if (session == nullptr) continue;
      // A session past its resend queue's bound is ended after this flush; nothing more is
      // sent to it meanwhile.
      if (!over_bound_.empty() && entry.delivery != OutboxEntry::Delivery::end_session &&
          std::ranges::find(over_bound_, entry.session) != over_bound_.end()) {
        continue;
      }
      if (entry.delivery == OutboxEntry::Delivery::end_session) {
        erase_session(entry.session);
        continue;
      }
      if (entry.relayed) {
        if (leave_out_relayed(*session, entry, t)) {
          // A state held may still go out: it is counted only once it is known not to.
          if (entry.newest_only) {
            hold_state(*session, std::move(entry));
          } else {
            count_left_out(*session, entry.from);
          }
          continue;
        }
        // A newer state goes out now: the older one held must not follow it.
        if (entry.newest_only && !session->held_states.empty()) {
          drop_held_states(*session,
                           [&](const OutboxEntry& held) { return same_state(held, entry); });
        }
      }
      deliver(*session, entry, stamp, t);
    }
    draining_.clear();
  }
  end_sessions_over_bound();
}

void Engine::deliver(ClientSession& session, const OutboxEntry& entry, std::uint32_t stamp,
                     Instant t) {
  if (entry.delivery == OutboxEntry::Delivery::unreliable) {
    if (auto d = build_unreliable(session, entry.message_id, entry.payload, stamp)) {
      send_datagram(*d, session.peer);
    }
    return;
  }
  if (!resend_queue_takes(session, entry.payload.size())) {
    over_bound_.push_back(session.id);
    return;
  }
  for (const auto& d : build_reliable(session, entry.message_id, entry.payload, 0, stamp, t)) {
    send_datagram(d, session.peer);
  }
}

void Engine::hold_state(ClientSession& session, OutboxEntry&& entry) {
  // A sender gone in this very flush is not shown again; one live keeps one entry of each id.
  const SessionId from = entry.from;
  if (sessions_.find(from) == nullptr) {
    count_left_out(session, from);
    return;
  }
  const auto older = std::ranges::find_if(
      session.held_states, [&](const OutboxEntry& held) { return same_state(held, entry); });
  if (older == session.held_states.end()) {
    session.held_states.push_back(std::move(entry));
    return;
  }
  *older = std::move(entry);
  count_left_out(session, from);  // the one replaced never goes out
}

template <class Drop>
void Engine::drop_held_states(ClientSession& session, Drop drop) {
  // One at a time, each out of the list before it is counted, so none is counted twice whatever
  // the record does; a session holds a handful at most.
  auto& held = session.held_states;
  for (auto it = held.begin(); it != held.end();) {
    if (!drop(std::as_const(*it))) {
      ++it;
      continue;
    }
    const SessionId from = it->from;
    it = held.erase(it);
    count_left_out(session, from);
  }
}

void Engine::send_held_states(ClientSession& session, std::uint32_t stamp, Instant t) {
  // Taken out first: what is sent now is forgotten, and a session can hold none while under
  // the mark.
  std::vector<OutboxEntry> held;
  held.swap(session.held_states);
  for (const OutboxEntry& entry : held) deliver(session, entry, stamp, t);
}

bool Engine::erase_session(SessionId id) {
  ClientSession* const ending = sessions_.find(id);
  if (ending == nullptr) return false;
  // What it held goes with it, unsent.
  drop_held_states(*ending, [](const OutboxEntry&) { return true; });
  sessions_.erase(id);
  // Its rider has left: a state of hers held for another session would show her again.
  for (auto& [other, session] : sessions_) {
    if (!session.held_states.empty()) {
      drop_held_states(session, [id](const OutboxEntry& held) { return held.from == id; });
    }
  }
  return true;
}

bool Engine::leave_out_relayed(ClientSession& session, const OutboxEntry& entry, Instant t) {
  // Offered once, when it first comes, whether sent, held or not, so a flood that is cut still
  // counts at what it offers.
  const bool over_share =
      session.relay_shares.offer_over_share(entry.from, entry.payload.size(), t);
  if (!past_relay_mark(session)) return false;
  // Past the mark the client has not acknowledged what it got: more of the others' traffic
  // would only bring its session nearer the bound that ends it. Senders over half a fair share
  // are cut, so a lighter rider still reaches it beside heavier ones (riders at like rates are
  // all over it and all cut); past the full mark everyone is.
  return over_share || past_relay_full_mark(session);
}

void Engine::count_left_out(const ClientSession& session, SessionId from) {
  ++drops_.relay_backlogged;
  // Limited, as it comes once a relayed message.
  capped_log().debug("relayed message left out; the session's resend queue is past its mark",
                     {{"sid", session.id},
                      {"from", from},
                      {"pending", std::uint64_t{session.resend_queue.size()}},
                      {"bytes", std::uint64_t{session.resend_bytes}}});
}

void Engine::end_sessions_over_bound() {
  // Ended as a silent session is (the world saves its rider), but with a limited record: a
  // client that holds the handshake key can make one such session after another.
  while (!over_bound_.empty()) {
    const SessionId id = over_bound_.back();
    over_bound_.pop_back();
    // Ended meanwhile (by the flush of an end before it): already recorded and told.
    const ClientSession* session = sessions_.find(id);
    if (session == nullptr) continue;
    const log::ActingFor party(session_party(id, session->peer));
    const auto addr = address_text(session->peer);
    capped_log().warn("resend queue full; session ended",
                      {{"sid", id},
                       log::Field::display("addr", addr),
                       {"pending", std::uint64_t{session->resend_queue.size()}},
                       {"bytes", std::uint64_t{session->resend_bytes}}});
    events_.send(event::ClientTimedOut{addr});
    end_session(id);
  }
}

// --- sessions
// --------------------------------------------------------------------------------------

void Engine::end_session(SessionId id) {
  // A session ends once: the world hears of it once, whatever ended it first.
  if (!erase_session(id)) return;
  world_->session_ended(id);
  flush_outbox();
}

log::Party Engine::session_party(SessionId id, const PeerAddress& peer) const {
  if (auto rider = world_->log_party(id)) return *rider;
  return text::address_party(peer);
}

bool Engine::drop_if_from_ended_relay(const PeerAddress& from, std::uint8_t kind) {
  if (!ended_relays_.contains(from)) return false;
  ++drops_.ended_relay;
  if (enabled(log::Level::trace)) {
    const auto text = address_text(from);
    capped_log().trace("datagram from an ended relay dropped",
                       {log::Field::display("from", text), {"kind", unsigned{kind}}});
  }
  return true;
}

void Engine::connect_path(const messages::Datagram& d, const PeerAddress& from) {
  if (drop_if_from_ended_relay(from, d.header.kind)) return;
  const std::string from_text = address_text(from);
  const auto request = messages::decode_connect_request(d.payload);
  if (!request) {
    capped_log().debug("malformed connect request", {log::Field::display("from", from_text)});
    return;
  }
  if (request->version != messages::PROTOCOL_VERSION) {
    capped_log().warn("client protocol version mismatch",
                      {log::Field::display("from", from_text), {"version", request->version}});
    send_datagram(
        build_connect_reply(messages::NO_SID, 0, messages::CONNECT_STATUS_VERSION_MISMATCH), from);
    return;
  }
  ClientSession* const old = sessions_.at(from);
  if (old != nullptr && old->token == request->token) {
    const Bytes again = old->stored_connect_reply;
    send_datagram(again, from);
    return;
  }
  // One address beyond its share, or past its allowance of new sessions, is refused as a full
  // table is; a replacement refused so leaves the live session as it is.
  const Instant t = now();
  auto room = sessions_.room_for(from, t, old != nullptr);
  if (room == SessionTable::Room::table_full) {
    // A full table gives way to a request the allowances let through: the session that came
    // first among those whose rider has not logged in ends for it, so sessions that never log
    // in cannot keep players out. Riders are never ended so.
    if (const auto bare =
            sessions_.first_not([&](SessionId id) { return world_->log_party(id).has_value(); })) {
      const auto bare_text = address_text(sessions_.find(*bare)->peer);
      capped_log().warn("server full; the first session not logged in ended for a new one",
                        {{"sid", *bare},
                         log::Field::display("addr", bare_text),
                         log::Field::display("from", from_text)});
      end_session(*bare);
      room = SessionTable::Room::free;
    }
  }
  if (room != SessionTable::Room::free) {
    capped_log().warn(refusal_text(room), {log::Field::display("from", from_text)});
    send_datagram(build_connect_reply(messages::NO_SID, 0, messages::CONNECT_STATUS_OK), from);
    return;
  }
  if (old != nullptr) {
    const SessionId old_id = old->id;
    engine_log().info("client reconnected from the same address; replacing session",
                      {{"sid", old_id}, log::Field::display("from", from_text)});
    end_session(old_id);
  }

  ClientSession session;
  session.sid = sessions_.free_sid();
  session.id = next_session_id_++;
  session.peer = from;
  session.token = request->token;
  session.last_heard = t;
  const std::uint32_t conn_id = random_->next_u32();
  session.stored_connect_reply =
      build_connect_reply(session.sid, conn_id, messages::CONNECT_STATUS_OK);
  Bytes reply = session.stored_connect_reply;
  const SessionId id = session.id;
  const std::uint16_t sid = session.sid;
  sessions_.insert(std::move(session), t);

  engine_log().info("client connected",
                    {{"sid", id}, log::Field::display("from", from_text), {"conn_id", sid}});
  events_.send(event::ClientConnected{from_text});
  send_datagram(reply, from);
}

// --- events
// ------------------------------------------------------------------------------------------

bool Engine::refused_unread(std::span<const std::uint8_t> sealed, const PeerAddress& from) {
  // Nothing of an unsequenced datagram is acknowledged or ordered, and one the world drops unread
  // changes nothing, so it can go unchecked: that spends no one's budget and moves no state,
  // while a flood of them costs one block of deciphering each. A sequenced one is checked,
  // acknowledged and ordered first, so a forged one can never move its session's sequence.
  const ClientSession* session = sessions_.at(from);
  if (session == nullptr) return false;
  const auto head = crypto::open_first_block(sealed, session_key_);
  if (!head) return false;
  const std::uint8_t flags = (*head)[0];
  const std::uint8_t kind = (*head)[1];
  if ((flags & (messages::FLAG_SEQUENCED | messages::FLAG_COMPRESSED)) != 0 ||
      kind < messages::FIRST_GAME_MESSAGE || bytes::u16_at(*head, 2) != session->sid) {
    return false;
  }
  // The payload is at least what the datagram holds past the envelope, its 8-byte header and
  // the most padding there can be: the budget is asked for no more than the message costs.
  constexpr std::size_t overhead = crypto::ENVELOPE_HEADER + crypto::BLOCK + (crypto::BLOCK - 1);
  const std::size_t payload = sealed.size() > overhead ? sealed.size() - overhead : 0;
  if (!world_->refuses_unread(session->id, kind, payload)) return false;
  ++drops_.refused_unread;
  return true;
}

void Engine::handle_datagram(std::span<const std::uint8_t> sealed, const PeerAddress& from) {
  // Before anything else is spent on it; the world's answer writes nothing in anyone's name.
  if (refused_unread(sealed, from)) return;
  // Whatever a datagram makes the stable log is its sender's to pay for; the world names the
  // rider where there is one.
  const log::ActingFor sender(text::address_party(from));
  const SendBatch batch(*this);
  const bool by_session_key = crypto::decrypt_into(sealed, session_key_, opened_).has_value();
  if (by_session_key && !sessions_.contains(from)) {
    // The envelope's check is weak: now and then a connect request sealed with the handshake
    // key also opens under the session key, as noise, whose kind byte may even read as a
    // handshake's. From an address without a session only a handshake makes sense, so the
    // handshake key's reading wins there whenever it gives one.
    if (crypto::decrypt_into(sealed, handshake_key_, handshake_opened_) &&
        is_handshake_kind(handshake_opened_)) {
      opened_.swap(handshake_opened_);
    }
  }
  if (!by_session_key) {
    if (!crypto::decrypt_into(sealed, handshake_key_, opened_) || !is_handshake_kind(opened_)) {
      ++drops_.undecodable;
      if (enabled(log::Level::trace)) {
        const auto text = address_text(from);
        capped_log().trace("undecodable datagram dropped", {log::Field::display("from", text),
                                                            {"len", std::uint64_t{sealed.size()}}});
      }
      return;
    }
  }
  const auto datagram = messages::decode_datagram(opened_);
  if (!datagram) {  // shorter than its header
    ++drops_.undecodable;
    return;
  }
  const auto& h = datagram->header;
  if (h.kind == messages::KIND_CONNECT_REQUEST) {
    connect_path(*datagram, from);
    return;
  }

  ClientSession* const found = sessions_.at(from);
  if (found == nullptr) {
    if (drop_if_from_ended_relay(from, h.kind)) return;
    ++drops_.unknown_peer;
    if (enabled(log::Level::trace)) {
      const auto text = address_text(from);
      capped_log().trace("datagram from unknown peer dropped",
                         {log::Field::display("from", text), {"kind", unsigned{h.kind}}});
    }
    return;
  }
  const Instant received = now();
  const std::uint32_t stamp = stamp_at(received);
  ClientSession& session = *found;
  if (h.sid != session.sid) {
    ++drops_.wrong_sid;
    if (enabled(log::Level::trace)) {
      const auto text = address_text(from);
      capped_log().trace("connection id mismatch", {log::Field::display("from", text)});
    }
    return;
  }
  const SessionId id = session.id;
  // Once its rider has logged in, what the session makes the stable write is the rider's.
  std::optional<log::ActingFor> rider;
  if (const auto party = world_->log_party(id)) rider.emplace(*party);
  ReceiveResult& result = received_;
  receive_datagram(session, *datagram, received, stamp, result);
  if (result.refused_full_buffer) ++drops_.reorder_refused;
  if (result.dropped_fragment_bytes != 0) {
    drops_.fragment_bytes += result.dropped_fragment_bytes;
    capped_log().debug("incomplete fragmented messages over the limit dropped",
                       {{"sid", id}, {"bytes", std::uint64_t{result.dropped_fragment_bytes}}});
  }
  for (const auto& reply : result.replies) send_datagram(reply, from);
  // Only its acknowledgements take a session back under the relay mark: the states it missed
  // meanwhile go out then, before anything its messages cause.
  if (!session.held_states.empty() && !past_relay_mark(session)) {
    send_held_states(session, stamp, received);
  }

  for (auto& m : result.messages) {
    if (m.kind == messages::KIND_DISCONNECT) {
      const auto text = address_text(from);
      engine_log().info("client disconnected", {{"sid", id}, log::Field::display("from", text)});
      end_session(id);
      return;  // the rest of this datagram's messages go with the session
    }
    if (m.kind < messages::FIRST_GAME_MESSAGE) {
      capped_log().trace("control message ignored", {{"sid", id}, {"kind", unsigned{m.kind}}});
    } else if (m.flags & messages::FLAG_COMPRESSED) {
      capped_log().warn("compressed client message ignored", {{"sid", id}});
    } else {
      world_->handle_message(id, m.kind, m.payload, received);
    }
  }
  flush_outbox();
}

void Engine::handle_tick() {
  const SendBatch batch(*this);
  const Instant t = now();
  // A session ends when its client fell silent, or when what it was sent has waited longer than
  // that unacknowledged: a client that only pings would otherwise have it resent for ever.
  struct TimedOut {
    SessionId id;
    PeerAddress peer;
    std::optional<std::size_t> unacknowledged;  // pending datagrams, when that was the reason
  };
  std::vector<TimedOut> timed_out;
  std::vector<std::pair<Bytes, PeerAddress>> resends;
  const auto since = [t](Instant then) { return t > then ? t - then : Instant::duration::zero(); };
  for (auto& [id, session] : sessions_) {
    if (since(session.last_heard) > options_.session_timeout) {
      timed_out.push_back({id, session.peer, std::nullopt});
      continue;
    }
    if (const auto oldest = oldest_unacknowledged(session);
        oldest && since(*oldest) > options_.session_timeout) {
      timed_out.push_back({id, session.peer, session.resend_queue.size()});
      continue;
    }
    for (auto& d : collect_resends(session, t)) resends.emplace_back(std::move(d), session.peer);
  }
  for (const auto& [d, to] : resends) send_datagram(d, to);
  for (const auto& [id, peer, unacknowledged] : timed_out) {
    // Ending one session flushes the outbox, which can end another on this list first.
    if (sessions_.find(id) == nullptr) continue;
    const log::ActingFor silent(session_party(id, peer));
    const auto addr = address_text(peer);
    if (unacknowledged) {
      // Limited, as the bound's record: a client that holds the handshake key can make one such
      // session after another.
      capped_log().warn("datagram unacknowledged past the time-out; session ended",
                        {{"sid", id},
                         log::Field::display("addr", addr),
                         {"pending", std::uint64_t{*unacknowledged}}});
    } else {
      engine_log().info("client timed out", {{"sid", id}, log::Field::display("addr", addr)});
    }
    events_.send(event::ClientTimedOut{addr});
    end_session(id);
  }
  world_->tick(t);
  flush_outbox();
}

void Engine::handle_end_session_request(const EndSessionRequest& request) {
  std::optional<SessionId> id;
  // A relay's end is its holder's doing, as what it forwarded was: its records count for the
  // relay's address, so relays opened and ended again and again cannot fill the log.
  std::optional<log::ActingFor> relay;
  std::string_view record = "game closed; ending its session";
  if (const auto* gone = std::get_if<PeerGone>(&request)) {
    relay.emplace(text::address_party(gone->address));
    // Not the game's doing: the stable made room for another friend.
    if (gone->why == PeerGone::Why::gave_way) record = "relay gave way; ending its session";
    id = session_at(gone->address);
    // What the relay forwarded before its end may still come, or wait in the socket: it must
    // not open a session that nothing would end.
    ended_relays_.add(gone->address, gone->lease, now(), drains_);
  } else {
    id = world_->find_session_by_user_name(std::get<GameClosed>(request).username);
  }
  if (!id) return;
  // A closed game names its user as the request gave it.
  const std::string c = text::cut_for_log(debug_text(request));
  engine_log().info(record, {{"sid", *id}, {"c", c}});
  end_session(*id);
}

void Engine::handle_host_action(HostAction action) {
  HostActionResult result = world_->run_host_action(action.command);
  flush_outbox();
  action.reply.send(std::move(result));  // an asker that has gone does not hear it
}

void Engine::handle_stop() {
  if (engine_log().enabled(log::Level::info)) {
    engine_log().info(fmt::format("world server stopping; saving {} player(s)",
                                  world_->count_players_in_world()));
  }
  world_->save_all_players();
  std::vector<SessionId> ids;
  ids.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) ids.push_back(id);
  const Instant t = now();
  const std::uint32_t stamp = stamp_at(t);
  const Bytes notice = messages::encode(messages::Notice{
      messages::NOTICE_SERVER_STOPPED, std::string(messages::SERVER_STOPPED_TEXT)});
  {
    const SendBatch batch(*this);
    for (SessionId id : ids) {
      ClientSession& s = *sessions_.find(id);
      for (const auto& d : build_reliable(s, messages::server_id::NOTICE, notice, 0, stamp, t)) {
        send_datagram(d, s.peer);
      }
    }
  }
  players_online_->store(0);
  // What is still held never goes out now: counted before the counts are written.
  for (auto& [id, s] : sessions_) drop_held_states(s, [](const OutboxEntry&) { return true; });
  // What the kernel threw away for a full receive buffer never reached the engine at all.
  drops_.receive_buffer_full = platform::udp_receive_drops(socket_).value_or(0);
  engine_log().info("peer input dropped", {{"undecodable", drops_.undecodable},
                                           {"unknown_peer", drops_.unknown_peer},
                                           {"ended_relay", drops_.ended_relay},
                                           {"wrong_sid", drops_.wrong_sid},
                                           {"reorder_refused", drops_.reorder_refused},
                                           {"fragment_bytes", drops_.fragment_bytes},
                                           {"relay_backlogged", drops_.relay_backlogged},
                                           {"refused_unread", drops_.refused_unread},
                                           {"receive_buffer_full", drops_.receive_buffer_full}});
}

}  // namespace hollimar::engine
