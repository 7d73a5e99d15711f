// A child process whose standard input, output and error are pipes to the test, for the runner
// of programs (run_program.hpp): started through platform/process, its pipes read and written
// with Asio on a context of its own that runs only while the test waits, so input is written
// while output is read and neither side blocks against a full pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hollimar::testsupport {

// How a child ended.
struct Ending {
  int exit_code = -1;     // the exit status, or 128 + the signal that ended it
  bool signaled = false;  // ended by a signal (on Windows: ended by kill, with SIGKILL's code)
};

// What to start: a program, its arguments after its own name, exactly this environment, a
// working folder when given, and the bytes its standard input reads before it is closed.
struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::filesystem::path> cwd;
  std::string input;
};

// A started child. Going away kills a child that still runs.
class PipedChild {
 public:
  // Starts the child with default handling of every signal; throws std::system_error when the
  // program cannot start.
  explicit PipedChild(const ChildSpec& spec);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  // Whether standard output or standard error is still open.
  bool output_open() const;
  // Waits at most `limit` for output (or room for more input) and appends what came to `out`
  // and `err`.
  void exchange(std::chrono::milliseconds limit, std::string& out, std::string& err);
  // How the child ended, waiting at most `limit` for it (zero: just look); nothing while it
  // still runs.
  std::optional<Ending> wait_for(std::chrono::milliseconds limit);
  // The child's process id as the system numbers it.
  std::uint64_t process_id() const;
  // Ends the child at once and waits for it.
  Ending kill();
  // Ctrl+C (SIGINT here); nothing when the child has ended. Throws std::system_error when it
  // cannot be sent.
  void interrupt();
  // Asks the child to end as the system's service manager would (SIGTERM here, Ctrl+Break on
  // Windows); nothing when the child has ended. False when this system cannot send that request
  // (wine sends no Ctrl+Break).
  bool terminate();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hollimar::testsupport
