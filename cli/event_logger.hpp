// The server-event logger: a task of its caller's that writes every event of a running stable
// as one "server event" log record holding the event's compact JSON, until the stable has shut
// down; its caller ends it then with `end_event_logger`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "base/async/primitives.hpp"
#include "base/async/task_group.hpp"
#include "server/net/events.hpp"

namespace hollimar::cli {

// How long the end waits for the logger to write the events it still holds.
inline constexpr std::chrono::milliseconds EVENT_LOGGER_END_LIMIT{2000};

// The logger's body: one info record (target `hollimar`) per event until the channel closes.
// Events lost because the logger fell behind are reported with a warning naming how many,
// and logging goes on with the oldest event still held.
boost::asio::awaitable<void> log_server_events(engine::EventReceiver events);

// Subscribes now, so every event sent after this call is seen, and starts the logger on `ex`
// as a task of the returned group; a failure of the logger goes to the log. Dropping the
// group aborts the logger.
async::TaskGroup spawn_event_logger(const async::Executor& ex, const engine::EventSender& events);

// Once the stable has shut down, every sender is gone: waits until the logger has written the
// events it still holds and ended, at most EVENT_LOGGER_END_LIMIT, then aborts it.
boost::asio::awaitable<void> end_event_logger(async::TaskGroup logger);

}  // namespace hollimar::cli
