#include "cli/event_logger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <string>

#include "base/log.hpp"

namespace hollimar::cli {

namespace {

const log::Target& target() {
  static const log::Target t("hollimar");
  return t;
}

}  // namespace

boost::asio::awaitable<void> log_server_events(engine::EventReceiver events) {
  for (;;) {
    auto got = co_await events.recv();
    if (!got) {
      if (got.error().kind == async::RecvError::Kind::lagged) {
        // A slow console must not silence the rest of the run: say how much is missing.
        target().warn("server events were lost; the event log fell behind",
                      {{"missed", got.error().missed}});
        continue;
      }
      co_return;  // every sender is gone: the stable has shut down
    }
    // Formatting is skipped entirely when the filter would drop the record.
    if (!target().enabled(log::Level::info)) continue;
    std::string json;
    try {
      json = engine::to_json(*got);
    } catch (const std::exception&) {
      json.clear();
    }
    target().info("server event", {log::Field::display("event", json)});
  }
}

void spawn_event_logger(const async::Executor& ex, const engine::EventSender& events) {
  auto receiver = events.subscribe();
  boost::asio::co_spawn(ex, log_server_events(std::move(receiver)), boost::asio::detached);
}

}  // namespace hollimar::cli
