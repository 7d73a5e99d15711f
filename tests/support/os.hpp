// The operating-system calls of the test kit behind a few small functions: environment
// variables, a file's identity, a symbolic link, this process's thread count, and a child process
// whose standard streams are pipes to the test, waited for with a time limit. Their two sides are
// os_posix.cpp and os_windows.cpp; everything else in the kit stays portable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hollimar::testsupport::os {

// Sets an environment variable of this process (a value) or removes it (nullopt).
void set_env(const std::string& name, const std::optional<std::string>& value);

// Whether this test runs under wine, whose Windows libraries differ from Windows' own in places.
bool under_wine();

// This process's environment, by name.
std::map<std::string, std::string> environment();

// A number that names the file itself rather than its name (its inode): the same after the file
// is renamed, another for a file written in its place. Throws std::system_error when the file
// cannot be looked at.
std::uint64_t file_identity(const std::filesystem::path& path);

// Makes a symbolic link at `link` that leads to the file `target` (which may be missing): true
// when there is one, false when this system makes none (Windows without developer mode or the
// privilege; wine, whose call makes nothing). Throws std::system_error on other failures.
bool create_file_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

// True when the process `pid` has ended: gone, or a zombie that no one has reaped yet (the
// child of a process that ended before it).
bool process_ended(int pid);

// How many threads this process has now, its own threads and the system's alike. Throws
// std::system_error when they cannot be listed.
std::size_t thread_count();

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

// A started child whose standard input, output and error are pipes to this process. Its input
// is written while its output is read, so neither side blocks against a full pipe. Going
// away kills a child that still runs.
class Child {
 public:
  // Starts the child with default handling of every signal; throws std::system_error when the
  // program cannot start.
  explicit Child(const ChildSpec& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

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

}  // namespace hollimar::testsupport::os
