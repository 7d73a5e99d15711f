/*
 * Runs a child process with all three standard streams piped and turns its exit into an Ending.
 * The constructor of State queues the first reads and the write of the input on an io_context, but
 * no handler runs until exchange drives that context. The handlers collect output in State, and
 * exchange hands it over. wait_for and kill store the ending in State once, and later calls answer
 * from there. wait_for moves no pipe data, so a child blocked on a full pipe needs exchange to get
 * further.
 */
#include "tests/support/piped_child.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process.hpp"
#include "tests/support/os.hpp"

namespace hollimar::testsupport {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

platform::ProcessOptions options_of(const ChildSpec& spec) {
  platform::ProcessOptions options;
  options.program = spec.program;
  options.args = spec.args;
  options.environment = spec.env;
  if (spec.cwd) options.working_dir = *spec.cwd;
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  return options;
}

// `killed`: this kit's kill ended the child, which Windows reports as an exit with
// KILLED_EXIT_CODE.
Ending ending_of(const platform::ExitStatus& status, bool killed) {
  // A child ended by signal 9 gives exit code 137, as a shell reports it.
  if (status.kind == platform::ExitStatus::Kind::signaled) {
    return {.exit_code = 128 + static_cast<int>(status.value), .signaled = true};
  }
  return {.exit_code = static_cast<int>(status.value),
          .signaled = killed && status.value == os::KILLED_EXIT_CODE};
}

}  // namespace

// Pending handlers hold `this` and a reference to one Output, so a State must stay at one address;
// PipedChild keeps it behind a unique_ptr.
struct PipedChild::State {
  // One of the child's output streams, read while the test waits.
  struct Output {
    explicit Output(asio::readable_pipe read_end) : pipe(std::move(read_end)) {}
    asio::readable_pipe pipe;
    std::array<char, 8192> buffer{};
    std::string text;  // read, not handed to the test yet
    bool open = true;
  };

  // Members are initialized in this order: the pipes need `io` and take their handles out of
  // `child`, so both come first. Destruction runs backwards, so the pipes close before their
  // context goes.
  asio::io_context io;
  platform::Child child;
  asio::writable_pipe in;
  Output out;
  Output err;
  // async_write does not copy the bytes, so they must stay here until it completes.
  std::string input;
  std::optional<Ending> ending;

  State(platform::Child started, std::string to_write)
      : child(std::move(started)),
        in(io, child.take_stdin()->release()),
        out(asio::readable_pipe(io, child.take_stdout()->release())),
        err(asio::readable_pipe(io, child.take_stderr()->release())),
        input(std::move(to_write)) {
    read(out);
    read(err);
    // With no input the pipe closes at once, so the child reads end of file instead of waiting.
    if (input.empty()) {
      in.close();
      return;
    }
    // A program that stops reading gets no more: its end of the pipe is gone.
    asio::async_write(in, asio::buffer(input), [this](boost::system::error_code, std::size_t) {
      boost::system::error_code ignored;
      in.close(ignored);
    });
  }

  void read(Output& stream) {
    stream.pipe.async_read_some(asio::buffer(stream.buffer),
                                [this, &stream](boost::system::error_code ec, std::size_t n) {
                                  stream.text.append(stream.buffer.data(), n);
                                  // The end, or on Windows a broken pipe: the writer closed it.
                                  if (ec) {
                                    stream.open = false;
                                    return;
                                  }
                                  read(stream);
                                });
  }
};

PipedChild::PipedChild(const ChildSpec& spec)
    : state_(std::make_unique<State>(os::start_child(options_of(spec)), spec.input)) {}

PipedChild::~PipedChild() {
  if (!state_->ending) kill();
}

bool PipedChild::output_open() const { return state_->out.open || state_->err.open; }

void PipedChild::exchange(milliseconds limit, std::string& out, std::string& err) {
  State& s = *state_;
  // A context that ran out of work stays stopped; without the restart, run_one_for would return at
  // once.
  s.io.restart();
  // One completion, then whatever else is ready.
  s.io.run_one_for(std::max(limit, milliseconds(1)));
  s.io.poll();
  out += std::exchange(s.out.text, {});
  err += std::exchange(s.err.text, {});
}

std::optional<Ending> PipedChild::wait_for(milliseconds limit) {
  State& s = *state_;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!s.ending) {
    // try_wait comes before the clock, so a limit of zero still looks once.
    if (const auto status = s.child.try_wait()) {
      s.ending = ending_of(*status, false);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(milliseconds(10), until - now));
  }
  return s.ending;
}

std::uint64_t PipedChild::process_id() const { return state_->child.id(); }

Ending PipedChild::kill() {
  State& s = *state_;
  if (!s.ending) {
    const bool killed = os::kill(s.child.id());
    s.ending = ending_of(s.child.wait(), killed);
  }
  return *s.ending;
}

void PipedChild::interrupt() {
  // Looking first records an ending that already happened, so no signal goes to the id of a child
  // known to be gone.
  if (wait_for(milliseconds(0))) return;
  try {
    os::interrupt(state_->child.id());
  } catch (const std::system_error&) {
    // A child that ended meanwhile cannot be reached any more; that is no failure.
    if (!wait_for(milliseconds(0))) throw;
  }
}

bool PipedChild::terminate() {
  if (wait_for(milliseconds(0))) return true;
  try {
    return os::request_end(state_->child.id());
  } catch (const std::system_error&) {
    if (!wait_for(milliseconds(0))) throw;
    return true;
  }
}

}  // namespace hollimar::testsupport
