// Steps of a self-test session that tests take one at a time over a connection of their own:
// entering the world, sending a sequenced message and waiting until the server acknowledged
// it, and waiting for one kind of message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "client/probe.hpp"
#include "proto/client_messages.hpp"
#include "proto/datagram.hpp"
#include "proto/message_ids.hpp"
#include "proto/stream.hpp"

namespace hollimar::probe::testing {

using Deadline = std::chrono::steady_clock::time_point;

// Sends one sequenced message with the connection's next sequence number; returns the number.
inline boost::asio::awaitable<std::uint32_t> send_sequenced(ProbeConnection& connection,
                                                            std::uint8_t kind,
                                                            std::span<const std::uint8_t> body) {
  const std::uint32_t sequence = connection.next_sequence++;
  co_await send_message(
      connection,
      make_header(messages::FLAG_SEQUENCED, kind, connection.sid, elapsed_ms(connection), sequence),
      body);
  co_return sequence;
}

// Sends a sequenced message and waits for its acknowledgement: the server has handled the
// message then. Datagrams that arrive meanwhile are passed over; the server sends its
// sequenced ones again until they are acknowledged.
inline boost::asio::awaitable<void> send_and_await_ack(ProbeConnection& connection,
                                                       std::uint8_t kind,
                                                       std::span<const std::uint8_t> body,
                                                       Deadline deadline) {
  const std::uint32_t sequence = co_await send_sequenced(connection, kind, body);
  for (;;) {
    const auto datagram = co_await receive_datagram(connection, deadline);
    if (datagram.header.kind != messages::KIND_ACK) continue;
    stream::Reader ack(datagram.body);
    (void)stream::read_u32(ack);  // the stamp of the acknowledged datagram
    if (stream::read_u32(ack).value_or(~0u) == sequence) co_return;
  }
}

// The next message of `kind` in order; the ones before it are passed over.
inline boost::asio::awaitable<GameMessage> await_message(ProbeConnection& connection,
                                                         std::uint8_t kind, Deadline deadline) {
  for (;;) {
    GameMessage message = co_await next_message(connection, deadline);
    if (message.kind == kind) co_return message;
  }
}

// Connects, logs in with the ticket and waits for the rider's own spawn record: the rider is
// in the world then. The record's body.
inline boost::asio::awaitable<Bytes> enter_world_with_record(ProbeConnection& connection,
                                                             std::string_view user_name,
                                                             std::uint32_t user_id,
                                                             std::string_view ticket,
                                                             Deadline deadline) {
  co_await connect(connection, 0, deadline);
  const Bytes login = messages::encode_login(user_name, user_id, ticket);
  co_await send_sequenced(connection, messages::client_id::LOGIN, login);
  for (;;) {
    GameMessage message =
        co_await await_message(connection, messages::server_id::PLAYER_RECORD, deadline);
    if (read_spawn_record(message.body)) co_return std::move(message.body);
  }
}

inline boost::asio::awaitable<void> enter_world(ProbeConnection& connection,
                                                std::string_view user_name, std::uint32_t user_id,
                                                std::string_view ticket, Deadline deadline) {
  co_await enter_world_with_record(connection, user_name, user_id, ticket, deadline);
}

}  // namespace hollimar::probe::testing
