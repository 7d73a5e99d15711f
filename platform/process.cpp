#include "platform/process.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/async/primitives.hpp"

namespace hollimar::platform {

std::string ExitStatus::text() const {
  if (kind == Kind::signaled) return fmt::format("signal: {}", value);
  // A code with the highest bit set is a crash code on Windows; it reads better in hex.
  if ((value & 0x80000000U) != 0) return fmt::format("exit code: 0x{:x}", value);
  return fmt::format("exit code: {}", value);
}

boost::asio::awaitable<ExitStatus> wait_for_exit(Child child,
                                                 boost::asio::thread_pool::executor_type blocking) {
  using Outcome = std::variant<ExitStatus, std::exception_ptr>;
  auto [sender, receiver] = async::oneshot<Outcome>(co_await boost::asio::this_coro::executor);
  boost::asio::post(blocking, [child = std::move(child), sender = std::move(sender)]() mutable {
    Outcome outcome;
    try {
      outcome = child.wait();
    } catch (...) {
      outcome = std::current_exception();
    }
    sender.send(std::move(outcome));
  });
  std::optional<Outcome> outcome = co_await receiver.recv();
  // The pool dropped the wait without running it (it was shut down).
  if (!outcome) throw std::runtime_error("the wait for the process ended without a result");
  if (auto* failure = std::get_if<std::exception_ptr>(&*outcome)) std::rethrow_exception(*failure);
  co_return std::get<ExitStatus>(*outcome);
}

std::string raw_command_line(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
  std::string line = "\"" + program.string() + "\" ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += args[i];
  }
  return line;
}

}  // namespace hollimar::platform
