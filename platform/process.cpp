/*
 * Words an exit status, passes a child from one owner to the next, waits for it on a pool and
 * joins a raw command line. A `Child` moved into `wait_for_exit` travels on into the pool's task,
 * which then owns it.
 */
#include "platform/process.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/async/on_pool.hpp"
#include "platform/file.hpp"

namespace hollimar::platform {

// For example, 0xC000013A gives "exit code: 0xc000013a" and 1 gives "exit code: 1".
std::string ExitStatus::text() const {
  if (kind == Kind::signaled) return fmt::format("signal: {}", value);
  // A code with the highest bit set is a crash code on Windows; it reads better in hex.
  if ((value & 0x80000000U) != 0) return fmt::format("exit code: 0x{:x}", value);
  return fmt::format("exit code: {}", value);
}

// The members' default values are set first, so the assignment's `drop()` finds pid 0 and no
// pipes.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    drop();
    pid_ = std::exchange(other.pid_, 0);
#ifdef _WIN32
    process_ = std::exchange(other.process_, nullptr);
    job_ = std::exchange(other.job_, nullptr);
#endif
    reaped_ = other.reaped_;
    kill_on_drop_ = other.kill_on_drop_;
    // A moved-from optional still holds a value; the exchange leaves nullopt, so the source's
    // `take_stdin` gives nothing.
    stdin_ = std::exchange(other.stdin_, std::nullopt);
    stdout_ = std::exchange(other.stdout_, std::nullopt);
    stderr_ = std::exchange(other.stderr_, std::nullopt);
  }
  return *this;
}

Child::~Child() { drop(); }

std::optional<PipeEnd> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<PipeEnd> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<PipeEnd> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

boost::asio::awaitable<ExitStatus> wait_for_exit(Child child,
                                                 boost::asio::thread_pool::executor_type blocking) {
  // Mutable, since `wait()` changes the captured child.
  auto wait = [child = std::move(child)]() mutable { return child.wait(); };
  co_return co_await async::on_pool(blocking, std::move(wait));
}

std::string raw_command_line(const std::filesystem::path& program,
                             const std::vector<std::string>& args) {
  // Appended piece by piece: g++ 12 at -O2 misreads `"\"" + std::string` as an overflow.
  std::string line(1, '"');
  line += file::utf8(program);
  line += "\" ";
  // Arguments "-x" and "a b" become `-x a b`, their boundary lost; with none, the line ends in the
  // space.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += args[i];
  }
  return line;
}

}  // namespace hollimar::platform
