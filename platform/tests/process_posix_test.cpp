// The POSIX side of child processes, started from /bin/sh scripts: exit codes and signals, the
// working folder, pipes, what the child inherits (only descriptors 0 to 2, default signal
// handling), its own process group, ending it, and the PATH look-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/tests/child_output.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using child_output::read_all;
using child_output::run;
using testsupport::EnvGuard;
using testsupport::TempDir;
using testsupport::write_script;

// The script is the argument of -c; what a test appends after it becomes $0, $1 and so on in the
// script.
ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  return options;
}

TEST(ProcessTest, ExitCodesAndSignalsAreReported) {
  struct Case {
    std::string script;
    ExitStatus status;
  };
  // $$ is the shell's own process id, so the child itself dies of the signal and does not merely
  // report one through an exit code.
  const std::vector<Case> cases = {
      {"exit 0", {ExitStatus::Kind::exited, 0}},
      {"exit 7", {ExitStatus::Kind::exited, 7}},
      {"kill -TERM $$", {ExitStatus::Kind::signaled, SIGTERM}},
      {"kill -KILL $$", {ExitStatus::Kind::signaled, SIGKILL}},
  };
  for (const Case& c : cases) {
    Child child = Child::spawn(shell(c.script));
    EXPECT_EQ(child.wait(), c.status) << c.script;
  }
}

TEST(ProcessTest, StatusTexts) {
  struct Case {
    ExitStatus status;
    std::string text;
  };
  // These are built by hand, with no child started. 0x7FFFFFFF is the largest 32-bit value whose
  // highest bit is clear, so it marks the end of the decimal form.
  const std::vector<Case> cases = {
      {{ExitStatus::Kind::exited, 0}, "exit code: 0"},
      {{ExitStatus::Kind::exited, 255}, "exit code: 255"},
      {{ExitStatus::Kind::exited, 0x7FFFFFFF}, "exit code: 2147483647"},
      // A crash code on Windows: its highest bit is set.
      {{ExitStatus::Kind::exited, 0xC0000005}, "exit code: 0xc0000005"},
      {{ExitStatus::Kind::signaled, 9}, "signal: 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.text(), c.text);
}

TEST(ProcessTest, WorkingFolderAndArgumentsAsGiven) {
  TempDir dir;
  // The quoted "$@" keeps each argument one word, so a space inside one and an empty one both show
  // between the brackets.
  ProcessOptions options = shell("pwd; for a in \"$@\"; do echo \"[$a]\"; done");
  // The first of these, "sh", becomes $0 and is not part of "$@"; the loop prints the three after
  // it.
  options.args.insert(options.args.end(), {"sh", "a b", "\"q\"", ""});
  options.working_dir = dir.path();
  const auto [out, status] = run(options);
  EXPECT_TRUE(status.success());
  // The temporary folder may be reached through a symbolic link, so the expected path is the
  // resolved one.
  EXPECT_EQ(out, fs::canonical(dir.path()).string() + "\n[a b]\n[\"q\"]\n[]\n");
}

TEST(ProcessTest, AnEmptyWorkingFolderKeepsTheCurrentOne) {
  const auto [out, status] = run(shell("pwd"));
  EXPECT_EQ(out, fs::current_path().string() + "\n");
}

TEST(ProcessTest, ARelativeProgramIsFoundBeforeTheFolderChanges) {
  TempDir dir;
  fs::create_directories(dir.path() / "tools");
  fs::create_directories(dir.path() / "elsewhere");
  write_script(dir.path() / "tools" / "hello", "echo hello from $(pwd)");
  ProcessOptions options;
  // The path is relative to the test's own folder. Looked up from "elsewhere" it would lead to
  // another place, so the program has to be resolved before the change, while the script's pwd
  // shows that the change still happened.
  options.program = fs::relative(dir.path() / "tools" / "hello", fs::current_path());
  ASSERT_TRUE(options.program.is_relative());
  options.working_dir = dir.path() / "elsewhere";
  const auto [out, status] = run(options);
  EXPECT_TRUE(status.success());
  EXPECT_EQ(out, "hello from " + fs::canonical(dir.path() / "elsewhere").string() + "\n");
}

TEST(ProcessTest, AGivenEnvironmentIsTheChildsWholeEnvironment) {
  // Set before any child starts, so that the last case can inherit it and the first two can show
  // that it was left out.
  const EnvGuard parent{{"HOLLIMAR_PARENT_ONLY", "from the parent"}};
  // ${NAME-unset} gives "unset" only for a variable that does not exist; one that is set but empty
  // would print nothing.
  const std::string script =
      "echo \"${HOLLIMAR_GIVEN-unset}|${HOLLIMAR_PARENT_ONLY-unset}|${HOME-unset}\"";
  struct Case {
    std::optional<std::map<std::string, std::string>> environment;
    std::string out;
  };
  // An empty map and no map differ: the first gives the child no variables from here, the second
  // hands down this process's own.
  const std::vector<Case> cases = {
      {std::map<std::string, std::string>{{"HOLLIMAR_GIVEN", "a b=c"}}, "a b=c|unset|unset\n"},
      {std::map<std::string, std::string>{}, "unset|unset|unset\n"},
      // Not given: this process's own.
      {std::nullopt, "unset|from the parent|" + env("HOME").value_or("unset") + "\n"},
  };
  for (const Case& c : cases) {
    ProcessOptions options = shell(script);
    options.environment = c.environment;
    const auto [out, status] = run(options);
    EXPECT_TRUE(status.success());
    EXPECT_EQ(out, c.out);
  }
}

TEST(ProcessTest, PipesCarryInputAndOutput) {
  // cat runs until its input ends, so "oops" is written only after the test has closed the pipe.
  ProcessOptions options = shell("cat; echo oops >&2");
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  Child child = Child::spawn(options);
  {
    // Five bytes fit in the pipe's buffer, so the write does not wait for cat. The end must be
    // closed before the reads below: with it open, cat would never finish and read_all would wait
    // for ever.
    PipeEnd in = *child.take_stdin();
    ASSERT_EQ(::write(in.native(), "hello", 5), 5);
  }  // closed: cat sees the end of its input
  // An end is handed over once; asking again gives nothing.
  EXPECT_FALSE(child.take_stdin().has_value());
  // Reading one pipe to its end before the other works because the child writes so little to its
  // standard error. A child that filled that pipe would block while the test still waited here.
  EXPECT_EQ(read_all(*child.take_stdout()), "hello");
  EXPECT_EQ(read_all(*child.take_stderr()), "oops\n");
  EXPECT_TRUE(child.wait().success());
}

TEST(ProcessTest, OnlyTheStandardDescriptorsReachTheChild) {
  // Opened the way a socket or log file could be: without close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Had one of 0 to 2 been free, open would have returned it, and the script could not tell the
  // extra descriptor from a standard one.
  ASSERT_GE(leaked, 3);
  // The shell tests its own descriptors through /proc/self, and prints the number of each one that
  // is open.
  const std::string script = "for fd in 0 1 2 " + std::to_string(leaked) +
                             "; do if [ -e /proc/self/fd/$fd ]; then echo $fd; fi; done";
  const auto [out, status] = run(shell(script));
  ::close(leaked);
  EXPECT_EQ(out, "0\n1\n2\n");
}

TEST(ProcessTest, TheChildStartsWithDefaultSignalHandling) {
  // Ignored signals stay ignored across exec unless the start resets them.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction int_before {};
  struct sigaction pipe_before {};
  // The earlier handling of both signals is saved and put back right after the run, before an
  // assertion can leave the test, so later tests do not inherit the ignoring.
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &int_before), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &pipe_before), 0);
  ProcessOptions options;
  // cat reads its own status here, with no shell between that could change the signal handling
  // first.
  options.program = "/bin/cat";
  options.args = {"/proc/self/status"};
  const auto [out, status] = run(options);
  ::sigaction(SIGINT, &int_before, nullptr);
  ::sigaction(SIGPIPE, &pipe_before, nullptr);
  const auto at = out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << out;
  // The 8 skips the label and its tab; the mask is 16 hexadecimal digits. Signal n is bit n - 1,
  // so SIGINT (2) is 0x2 and SIGPIPE (13) is 0x1000.
  const unsigned long long ignored = std::stoull(out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGINT - 1)), 0U);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U);
}

TEST(ProcessTest, AProcessGroupOfItsOwnOnlyWhenAsked) {
  for (bool own : {true, false}) {
    ProcessOptions options;
    options.program = "/bin/cat";
    options.stdin_mode = Stdio::pipe;  // cat runs until its input ends
    options.own_process_group = own;
    Child child = Child::spawn(options);
    // A group's id is the process id of its leader, so a child with its own group has its own id
    // here, and any other has the group of this test.
    EXPECT_EQ(::getpgid(child.id()), own ? child.id() : ::getpgrp()) << own;
    // Dropping the taken end closes the pipe, which lets cat end with code 0.
    child.take_stdin().reset();
    EXPECT_TRUE(child.wait().success());
  }
}

TEST(ProcessTest, TryWaitSeesTheEndWithoutBlocking) {
  ProcessOptions options;
  options.program = "/bin/cat";
  options.stdin_mode = Stdio::pipe;
  Child child = Child::spawn(options);
  // No race: cat cannot have ended while its input is still open.
  EXPECT_EQ(child.try_wait(), std::nullopt);
  child.take_stdin().reset();
  std::optional<ExitStatus> status;
  // At most 1000 tries with 10 ms between them, so a child that never ends fails the test after
  // about 10 s instead of hanging it.
  for (int i = 0; i < 1000 && !status; ++i) {
    status = child.try_wait();
    if (!status) ::usleep(10'000);
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(ProcessTest, TerminateAndKill) {
  // exec puts sleep in the shell's place, so the signal reaches the process that sleeps and no
  // grandchild is left running.
  Child terminated = Child::spawn(shell("exec sleep 30"));
  terminated.terminate();
  EXPECT_EQ(terminated.wait(), (ExitStatus{ExitStatus::Kind::signaled, SIGTERM}));

  // An ignored signal stays ignored across exec, so TERM would not end this sleep. KILL cannot be
  // ignored, and the result is the same if it arrives before the trap is set.
  Child killed = Child::spawn(shell("trap '' TERM; exec sleep 30"));
  killed.kill();
  EXPECT_EQ(killed.wait(), (ExitStatus{ExitStatus::Kind::signaled, SIGKILL}));
  killed.terminate();  // after the end: nothing to do, no error
}

TEST(ProcessTest, DroppingKillsOnlyWhenAsked) {
  pid_t kept = 0;
  pid_t ended = 0;
  {
    ProcessOptions options = shell("exec sleep 30");
    // The Child is a temporary that is dropped at the end of this statement; only the id outlives
    // it, which the checks below use.
    kept = Child::spawn(options).id();
    options.kill_on_drop = true;
    ended = Child::spawn(options).id();
  }
  // The killed child was reaped as well: it is gone, not a zombie.
  EXPECT_EQ(::kill(ended, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The other one still runs on its own.
  EXPECT_EQ(::waitpid(kept, nullptr, WNOHANG), 0);
  ::kill(kept, SIGKILL);
  ::waitpid(kept, nullptr, 0);
}

TEST(ProcessTest, AProgramThatCannotStartIsTheSystemsError) {
  // One path and one bare name, so both a direct start and a PATH look-up have to end in the same
  // error.
  for (const char* program : {"/no/such/program", "no-such-program-on-path"}) {
    ProcessOptions options;
    options.program = program;
    try {
      // The failure has to come out of spawn itself, not later as an exit code of a child.
      Child::spawn(options);
      ADD_FAILURE() << program << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << program;
    }
  }
}

TEST(ProcessTest, ARawCommandLineIsRefusedWhereChildrenGetAnArgumentVector) {
  ProcessOptions options = shell("exit 0");
  // The program and arguments would start without this line, so the refusal comes from the raw
  // command line alone.
  options.command_line = "\"/bin/sh\" -c true";
  try {
    Child::spawn(options);
    ADD_FAILURE() << "started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
  }
}

TEST(ProcessTest, WaitForExitOnTheBlockingPool) {
  asio::io_context io;
  asio::thread_pool pool(1);
  Child child = Child::spawn(shell("exit 4"));
  // The child moves into the coroutine. Its blocking wait is given the pool's executor, and
  // io.run() returns once the coroutine has the result, so get() below has it ready.
  auto status =
      asio::co_spawn(io, wait_for_exit(std::move(child), pool.get_executor()), asio::use_future);
  io.run();
  EXPECT_EQ(status.get(), (ExitStatus{ExitStatus::Kind::exited, 4}));
}

TEST(ProcessTest, AWaitNobodyListensToAnyMoreRunsToTheChildsEnd) {
  TempDir dir;
  const fs::path release = dir.path() / "release";
  const fs::path ended = dir.path() / "ended";
  // The child polls for one file and makes the other just before it ends, so the test decides when
  // it ends and can see that it got there.
  Child child = Child::spawn(shell("while [ ! -e '" + release.string() +
                                   "' ]; do sleep 0.05; done; touch '" + ended.string() + "'"));
  // Noted now, because the child is moved into the wait below.
  const ProcessId pid = child.id();
  asio::io_context io;
  asio::thread_pool pool(1);
  // The timer wins; the wait is cancelled as the loser of the race.
  auto raced = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::size_t> {
        using namespace asio::experimental::awaitable_operators;
        // The child cannot end first: the file it waits for is made only after io.run() has
        // returned.
        asio::steady_timer timer(io, std::chrono::milliseconds(100));
        auto first = co_await (wait_for_exit(std::move(child), pool.get_executor()) ||
                               timer.async_wait(asio::use_awaitable));
        // The index tells which side finished first: 0 for the wait, 1 for the timer.
        co_return first.index();
      },
      asio::use_future);
  io.run();
  EXPECT_EQ(raced.get(), 1U);
  // Signal 0 is not delivered; it only asks whether the process still exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the child was ended";
  EXPECT_FALSE(fs::exists(ended));

  // An empty file is enough, as the script only tests that the name exists.
  std::ofstream(release).close();
  pool.join();  // returns only once the child has ended and was reaped
  EXPECT_TRUE(fs::exists(ended));
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ProcessTest, FindProgramLooksUpBareNamesOnPath) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  write_script(dir.path() / "b" / "tool", "true");
  // A file made by a stream has no execute permission, so these two names exist in "a" but cannot
  // be run.
  std::ofstream(dir.path() / "a" / "tool") << "not executable";
  std::ofstream(dir.path() / "a" / "plain") << "not executable";
  // The double colon puts an empty entry between the folders, which the look-up has to get past to
  // reach "b".
  const EnvGuard env{{"PATH", (dir.path() / "a").string() + "::" + (dir.path() / "b").string()}};

  // Folder "a" comes first, but its "tool" cannot be run, so the search goes on to "b".
  EXPECT_EQ(find_program("tool"), dir.path() / "b" / "tool");
  EXPECT_EQ(find_program("plain"), std::nullopt);
  EXPECT_EQ(find_program("missing"), std::nullopt);
  EXPECT_EQ(find_program(""), std::nullopt);
  // A name with a folder part is not looked up.
  EXPECT_EQ(find_program(dir.path() / "b" / "tool"), dir.path() / "b" / "tool");
  // Given with its folder, a file still has to be executable to count as found.
  EXPECT_EQ(find_program(dir.path() / "a" / "tool"), std::nullopt);
  EXPECT_FALSE(starts_windows_programs());
}

TEST(ProcessTest, RawCommandLineQuotesOnlyTheProgram) {
  // The doubled backslashes are C++ spelling only: the line holds single ones, as the path's
  // backslashes are not escaped.
  EXPECT_EQ(raw_command_line("C:\\Games\\PX Studio\\PXStudioRuntimeMMO.exe",
                             {"-NetworkServer=127.0.0.1", "-Language=EN"}),
            "\"C:\\Games\\PX Studio\\PXStudioRuntimeMMO.exe\" -NetworkServer=127.0.0.1 "
            "-Language=EN");
}

}  // namespace
}  // namespace hollimar::platform
