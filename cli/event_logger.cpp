#include "cli/event_logger.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/log_budget.hpp"

namespace hollimar::cli {

namespace {

const log::Target& target() {
  static const log::Target t("hollimar");
  return t;
}

// The event's record, written for the party that caused it: what the engine and the world
// logged of the same connect, sign-in or join was, so the event takes from the same budget.
void write_event(const engine::ServerEvent& event) {
  const log::ActingFor party(engine::log_party(event));
  // A refused login is the one event that anyone who reaches the game port can cause once a
  // datagram, with no account: its records are limited, as the world's own record of the
  // refusal is. The event itself still reaches every receiver.
  const bool refusal = std::holds_alternative<engine::event::LoginRejected>(event);
  const log::Target& to = refusal ? target().limited() : target();
  // Formatting is skipped entirely when the record is not written.
  if (!to.admit(log::Level::info, refusal ? "server event login_rejected" : "server event")) {
    return;
  }
  std::string json;
  try {
    json = engine::to_json(event);
  } catch (const std::exception&) {
    json.clear();
  }
  to.write(log::Level::info, "server event", {log::Field::display("event", json)});
}

}  // namespace

boost::asio::awaitable<void> log_server_events(engine::EventReceiver events) {
  for (;;) {
    auto got = co_await events.recv();
    if (!got) {
      if (got.error().kind == async::RecvError::Kind::lagged) {
        // A slow console must not silence the rest of the run: say how much is missing. A flood
        // of refused logins can make it fall behind again and again, so the notice is limited.
        target().limited().warn("server events were lost; the event log fell behind",
                                {{"missed", got.error().missed}});
        continue;
      }
      co_return;  // every sender is gone: the stable has shut down
    }
    write_event(*got);
  }
}

async::TaskGroup spawn_event_logger(const async::Executor& ex, const engine::EventSender& events) {
  auto receiver = events.subscribe();
  async::TaskGroup logger([](std::exception_ptr failure) {
    target().failure(log::Level::error, "the server-event logger failed", failure);
  });
  logger.spawn(ex, log_server_events(std::move(receiver)));
  return logger;
}

boost::asio::awaitable<void> end_event_logger(async::TaskGroup logger) {
  // Whatever is left runs no more once `logger` goes: the group aborts it.
  co_await logger.join_for(EVENT_LOGGER_END_LIMIT);
}

}  // namespace hollimar::cli
