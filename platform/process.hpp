// Child processes: start a program from an argument vector in a working folder, wait for it
// (blocking, meant for the runtime's blocking pool), check or end it. The game client and the
// quick-tunnel tool are started through here and nowhere else.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hollimar::platform {

#ifdef _WIN32
using ProcessId = unsigned long;
using NativePipe = void*;  // a HANDLE
inline const NativePipe NO_PIPE = nullptr;
#else
using ProcessId = pid_t;
using NativePipe = int;  // a file descriptor
inline constexpr NativePipe NO_PIPE = -1;
#endif

// What a child's standard stream is connected to.
enum class Stdio {
  inherit,  // the same stream as this process
  pipe,     // a pipe whose other end the caller takes from the `Child`
  null,     // the null device
};

struct ProcessOptions {
  // A path (made absolute against the current folder before the child's folder changes), or
  // a bare name looked up on PATH.
  std::filesystem::path program;
  std::vector<std::string> args;  // the arguments after the program's own name
  // Windows: the child's whole command line exactly as given, in place of the one built from
  // `program` and `args` by the system's quoting rules (the game client reads its command line
  // verbatim). Elsewhere, where a child gets an argument vector, starting fails when it is set.
  std::optional<std::string> command_line;
  std::filesystem::path working_dir;  // empty: the current folder
  // The child's whole environment (names and values in UTF-8) in place of this process's, which
  // it inherits when this is not set: the test kit's children get exactly the environment the
  // test chose.
  std::optional<std::map<std::string, std::string>> environment;
  Stdio stdin_mode = Stdio::inherit;
  Stdio stdout_mode = Stdio::inherit;
  Stdio stderr_mode = Stdio::inherit;
  // A process group of its own, so a terminal's Ctrl+C reaches this process only
  // (CREATE_NEW_PROCESS_GROUP on Windows).
  bool own_process_group = false;
  // End the child when its `Child` goes while it still runs (the tunnel tool; never the game).
  // On Windows such a child is also ended when this process ends, however it ends (a job
  // object that kills on close).
  bool kill_on_drop = false;
};

// How a child ended.
struct ExitStatus {
  enum class Kind { exited, signaled };
  Kind kind = Kind::exited;
  unsigned value = 0;  // the exit code, or the number of the signal that ended it

  bool success() const { return kind == Kind::exited && value == 0; }
  // "exit code: N" (in hexadecimal after "0x" when the code's highest bit is set, as for a
  // crash on Windows), or "signal: N".
  std::string text() const;
  bool operator==(const ExitStatus&) const = default;
};

// One end of a pipe to a child, closed when it goes unless released. Read or write it with
// boost::asio::readable_pipe / writable_pipe built from `release()`.
class PipeEnd {
 public:
  using Native = NativePipe;
  explicit PipeEnd(Native native) : native_(native) {}
  PipeEnd(PipeEnd&& other) noexcept : native_(other.release()) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  Native native() const { return native_; }
  Native release();

 private:
  Native native_ = NO_PIPE;
};

// A started child process. It receives only the standard streams: no other descriptor or
// handle of this process (sockets, listeners, the log file) is passed on, so a child that
// outlives a stable never holds its ports. On Windows a child none of whose standard streams is
// this process's own gets no console window (CREATE_NO_WINDOW).
class Child {
 public:
  // Starts the program. Throws std::system_error with the system's error when it cannot.
  static Child spawn(const ProcessOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ProcessId id() const { return pid_; }

  // The caller's ends of the piped streams; each can be taken once.
  std::optional<PipeEnd> take_stdin();
  std::optional<PipeEnd> take_stdout();
  std::optional<PipeEnd> take_stderr();

  // Blocks until the child has ended, without a time limit (call it on the blocking pool).
  // Throws std::system_error when the system reports an error while waiting.
  ExitStatus wait();
  // The status when the child has ended, nothing while it runs; does not block.
  std::optional<ExitStatus> try_wait();
  // Asks the child to end (SIGTERM here); nothing when it has already ended. Windows has no
  // such request for a program on another console: there the child ends at once with the code
  // of a console program ended by Ctrl+C (0xC000013A).
  void terminate();
  // Ends the child at once (SIGKILL here; on Windows with exit code 1); nothing when it has
  // already ended.
  void kill();

 private:
  Child() = default;
  void drop();

  ProcessId pid_ = 0;
#ifdef _WIN32
  void* process_ = nullptr;  // the process's handle, held until the `Child` goes
  void* job_ = nullptr;      // the kill-on-close job of a `kill_on_drop` child
#endif
  bool reaped_ = false;
  bool kill_on_drop_ = false;
  std::optional<PipeEnd> stdin_;
  std::optional<PipeEnd> stdout_;
  std::optional<PipeEnd> stderr_;
};

// Waits for the child's end on a thread of `blocking`, which takes the child over. A task that
// stops awaiting (cancelled, say on Ctrl+C) only stops listening: the wait goes on until the
// child ends and its result is dropped, so a runtime that waits for its blocking work at the
// end outlives the child, and the child is never ended from here. The awaiting task's runtime
// must stay until `blocking` has been joined. Throws the system's error.
boost::asio::awaitable<ExitStatus> wait_for_exit(Child child,
                                                 boost::asio::thread_pool::executor_type blocking);

// From its making until it goes, the console interrupt (Ctrl+C; SIGINT or SIGTERM here) ends
// this process at once, the system's way, whatever a handler of an earlier or later step or an
// inherited setting (an ignored SIGINT) would do; the child handed to `end_with` is ended
// first, so it never outlives the interrupt. For steps with nothing to put in order that the
// user must be able to break off at any moment: the tunnel tool's download and start. One at a
// time; a handler that a later step installs meanwhile stays when this goes.
class InterruptEndsProcess {
 public:
  InterruptEndsProcess();
  ~InterruptEndsProcess();
  InterruptEndsProcess(const InterruptEndsProcess&) = delete;
  InterruptEndsProcess& operator=(const InterruptEndsProcess&) = delete;

  void end_with(const Child& child);

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// The program a bare name stands for on PATH (the first executable file of that name), or
// nothing. A name with a folder part is returned as it is when it names an executable file.
// Windows: a regular file; a name without an extension is tried with each PATHEXT extension
// (see windows_program_names), and empty and relative PATH entries are skipped.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& name);

// True where Windows programs start by themselves; elsewhere they need a compatibility layer.
bool starts_windows_programs();

// The raw command line a Windows program receives: the program in double quotes, a space and
// the arguments joined with single spaces, none of them quoted or escaped.
std::string raw_command_line(const std::filesystem::path& program,
                             const std::vector<std::string>& args);

}  // namespace hollimar::platform
