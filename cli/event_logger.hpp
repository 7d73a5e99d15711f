// The server-event logger: a detached task that writes every event of a running stable as
// one "server event" log record holding the event's compact JSON.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/async/primitives.hpp"
#include "server/net/events.hpp"

namespace hollimar::cli {

// The logger's body: one info record (target `hollimar`) per event until the channel closes.
// Events lost because the logger fell behind are reported with a warning naming how many,
// and logging goes on with the oldest event still held.
boost::asio::awaitable<void> log_server_events(engine::EventReceiver events);

// Subscribes now, so every event sent after this call is seen, and runs the logger on `ex`
// without waiting for it.
void spawn_event_logger(const async::Executor& ex, const engine::EventSender& events);

}  // namespace hollimar::cli
