// Running a program from a test: the built `hollimar` (or any other) with arguments, an
// environment and standard input of the test's choosing, capturing standard output, standard
// error and the exit code. For programs that keep running (a stable until Ctrl+C) the test can
// start one, wait for a text in its output, interrupt it and collect the result.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/piped_child.hpp"

namespace hollimar::testsupport {

// Generous: a deadline only ends a run that hangs, it never decides whether a test passes.
inline constexpr std::chrono::seconds DEFAULT_DEADLINE{60};
// For a run that fails and must end by itself: it ends within a few seconds (the runtime's end
// waits at most three for what is left), so one still going after this hangs, and its test
// fails without waiting the default's minute. Half a minute, not less: on a machine loaded far
// past its CPUs the sanitized program took up to 22 s only to start and print its version.
inline constexpr std::chrono::seconds FAILURE_DEADLINE{30};

struct ProgramResult {
  int exit_code = -1;      // the exit status, or 128 + the signal that ended it
  bool signaled = false;   // ended by a signal
  bool timed_out = false;  // killed after the deadline
  std::string out;
  std::string err;
};

struct RunOptions {
  // Changes to the test's own environment: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string stdin_text;  // written to standard input, which is then closed
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds deadline = DEFAULT_DEADLINE;
};

// `options` with every variable the program reads removed first, so nothing leaks in from the
// test's own environment; the variables `options` already sets still win.
RunOptions clean_environment(RunOptions options = {});

// The program under test: the path in HOLLIMAR_BIN (set by the build for every test).
std::filesystem::path hollimar_bin();

// The stand-in for the game client: the path in HOLLIMAR_FAKE_CLIENT, set by the build like
// HOLLIMAR_BIN. Here tests/fakes/fake_client.cpp, started through the client's runner; on
// Windows the 32-bit tests/fakes/fake_client_windows.c, the game folder's program itself.
std::filesystem::path fake_client_bin();

// The Windows stand-in as a game folder's program: its bytes with build 3903's time stamp in
// the PE header, so the folder check takes it for that build.
std::vector<std::uint8_t> client_stand_in_executable();

// Why the Windows stand-in cannot start here, as a test's skip reason: wine starts 32-bit
// programs only with its 32-bit half, on a system that runs 32-bit programs. Nothing when it
// starts.
std::optional<std::string> client_stand_in_cannot_start();

// The stand-in for the quick-tunnel tool (tests/fakes/fake_cloudflared.cpp): the path in
// HOLLIMAR_FAKE_CLOUDFLARED, set by the build like HOLLIMAR_BIN.
std::filesystem::path fake_cloudflared_bin();

// What the fake tool wrote to its FAKE_CLOUDFLARED_LOG: its pid, arguments, forwarder port and
// the signals it got, in order.
struct FakeCloudflaredLog {
  int pid = 0;
  std::vector<std::string> args;
  unsigned forwarder = 0;
  std::vector<std::string> signals;
  int holder = 0;  // keep-output: the child holding the outputs open
};
FakeCloudflaredLog read_fake_cloudflared_log(const std::filesystem::path& path);

// Runs `program` with `args` to its end.
ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const RunOptions& options = {});

// Runs the built `hollimar` with `args` to its end.
ProgramResult run_hollimar(const std::vector<std::string>& args, const RunOptions& options = {});

// A program started in the background. Its output is collected while the test waits for it;
// the destructor kills a program that is still running.
class RunningProgram {
 public:
  RunningProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const RunOptions& options = {});
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads output until `text` appears in standard output (or standard error when `in_err`);
  // false when the program ended or the deadline passed first.
  bool wait_for_output(std::string_view text, bool in_err = false,
                       std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
  // Output collected so far.
  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }
  // The program's process id.
  std::uint64_t pid() const { return child_.process_id(); }
  // Whether the program has ended (without waiting for it).
  bool has_exited();
  // Ctrl+C (SIGINT here).
  void interrupt();
  // Asks the program to end as a service manager would (SIGTERM here, Ctrl+Break on Windows);
  // false when this system cannot send that request.
  bool terminate();
  // Ends the program at once, as a crash would, and returns everything.
  ProgramResult kill();
  // Waits for the end (killing the program after the deadline) and returns everything.
  ProgramResult wait(std::chrono::milliseconds deadline = DEFAULT_DEADLINE);

 private:
  // Reads whatever is available until `until` or the deadline; true when `until` said stop.
  template <typename Until>
  bool pump(std::chrono::steady_clock::time_point deadline, Until until);
  void take(const Ending& ending);

  PipedChild child_;
  ProgramResult result_;
};

}  // namespace hollimar::testsupport
