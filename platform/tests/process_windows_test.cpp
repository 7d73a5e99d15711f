// The Windows side of child processes, started on the test child (tests/fakes): the command line
// as given or quoted by the system's rules, exit codes, the working folder, pipes read through
// Asio, what the child inherits (its standard handles only), ending it and its job, and the PATH
// look-up with PATHEXT.
#include <gtest/gtest.h>
#include <windows.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "platform/tests/child_output.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using child_output::read_all;
using child_output::run;
using testsupport::EnvGuard;
using testsupport::TempDir;

// Where the test child lies, from the environment. An unset variable throws here, so the test
// fails with the variable's name instead of with an error about starting an empty path.
fs::path test_child() {
  const auto path = env_path("HOLLIMAR_TEST_CHILD");
  if (!path) throw std::runtime_error("HOLLIMAR_TEST_CHILD is not set");
  return *path;
}

// Only the program and its arguments are set; the arguments do not include the program itself. The
// first argument picks what the test child does ("echo", "sleep", "exit" and so on), and each test
// changes the other options it needs.
ProcessOptions child_options(std::vector<std::string> args) {
  ProcessOptions options;
  options.program = test_child();
  options.args = std::move(args);
  return options;
}

// Whether the process has ended within the limit. The id is opened afresh, so this also works for
// processes that no Child object holds any more. A limit of 0 looks once and returns at once.
bool process_ended(ProcessId pid, std::chrono::milliseconds limit) {
  // SYNCHRONIZE is the one right that waiting needs.
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;  // gone already
  const DWORD result = ::WaitForSingleObject(process, static_cast<DWORD>(limit.count()));
  ::CloseHandle(process);
  // A process handle is signalled once the process ends; running out of time gives WAIT_TIMEOUT
  // and so false.
  return result == WAIT_OBJECT_0;
}

TEST(ProcessWindowsTest, ARawCommandLineReachesTheChildByteForByte) {
  // The path is quoted in each line below, since it may hold spaces and the system would otherwise
  // split it there.
  const std::string program = file::utf8(fs::absolute(test_child()));
  // Nothing here may be quoted, escaped or joined anew: two spaces, a lone quote, backslashes
  // before a quote, a tab and non-ASCII text.
  const std::vector<std::string> lines = {
      "\"" + program + "\" command-line",
      "\"" + program + "\" command-line  -NetworkServer=127.0.0.1 \"a b -User=x\\\"y\\\\\"",
      "\"" + program + "\" command-line -Name=Ærøskøbing\t-Empty= ",
  };
  for (const std::string& line : lines) {
    // Arguments are given along with the command line on purpose: if they were used or appended,
    // the echoed line would differ.
    ProcessOptions options = child_options({"ignored when a command line is given"});
    options.command_line = line;
    const auto [out, status] = run(options);
    // The child prints its command line with nothing added, so the whole output is compared, the
    // trailing space of the last line included.
    EXPECT_EQ(out, line);
    EXPECT_TRUE(status.success()) << status.text();
  }
}

TEST(ProcessWindowsTest, ArgumentsComeBackAsGivenThroughTheSystemsParser) {
  // The hard cases are the empty argument, backslashes at the end and backslashes before a quote.
  // For example a\"b must travel as "a\\\"b": the backslash doubled, then one more to escape the
  // quote.
  const std::vector<std::string> args = {
      "plain",  "two words", "",           "\"quoted\"", "back\\slash", "trailing\\",
      "a\\\"b", "tab\there", "Ærøskøbing", "\\\\",       "x\\\\\"y",
  };
  // The first argument picks the child's mode and is not echoed. Each later one comes back in
  // brackets on a line of its own, so an empty argument shows as [] and a split one as two lines.
  std::vector<std::string> given = {"arguments"};
  given.insert(given.end(), args.begin(), args.end());
  const auto [out, status] = run(child_options(given));
  std::string expected;
  for (const std::string& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(out, expected);
  EXPECT_TRUE(status.success());
}

// Codes up to 0x7FFFFFFF are written in decimal, those with the highest bit set in lower-case
// hexadecimal. 0x7FFFFFFF is the last decimal one, 2147483647.
TEST(ProcessWindowsTest, ExitCodesAndTheirTexts) {
  struct Case {
    std::string code;
    ExitStatus status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"0", {ExitStatus::Kind::exited, 0}, "exit code: 0"},
      {"7", {ExitStatus::Kind::exited, 7}, "exit code: 7"},
      {"0x7FFFFFFF", {ExitStatus::Kind::exited, 0x7FFFFFFF}, "exit code: 2147483647"},
      // An access violation: the highest bit is set.
      {"0xC0000005", {ExitStatus::Kind::exited, 0xC0000005}, "exit code: 0xc0000005"},
  };
  for (const Case& c : cases) {
    Child child = Child::spawn(child_options({"exit", c.code}));
    const ExitStatus status = child.wait();
    // Compares the kind as well as the code; the text is checked apart from it, since two equal
    // statuses say nothing about how they are written.
    EXPECT_EQ(status, c.status) << c.code;
    EXPECT_EQ(status.text(), c.text);
  }
}

TEST(ProcessWindowsTest, TheWorkingFolderIsTheOneGiven) {
  TempDir dir;
  ProcessOptions options = child_options({"cwd"});
  options.working_dir = dir.path();
  auto [out, status] = run(options);
  EXPECT_TRUE(status.success());
  std::error_code ec;
  // Compared as folders, not as text: the same folder can be spelled in several ways, by letter
  // case or a short name. With the error code given, a path that does not exist yields false
  // instead of an exception.
  EXPECT_TRUE(fs::equivalent(file::path_from_utf8(out), dir.path(), ec)) << out;

  // The current folder when none is given.
  std::tie(out, status) = run(child_options({"cwd"}));
  EXPECT_TRUE(fs::equivalent(file::path_from_utf8(out), fs::current_path(), ec)) << out;
}

TEST(ProcessWindowsTest, AGivenEnvironmentIsTheChildsWholeEnvironment) {
  // Only variables of this test's own are looked at: wine adds a few of the system's
  // (SystemRoot, windir) to any environment a child is given.
  const EnvGuard parent{{"HOLLIMAR_PARENT_ONLY", "from the parent"}};
  struct Case {
    // An empty map and no map are different requests: the first gives the child none of the
    // parent's variables, the second gives it all of them.
    std::optional<std::map<std::string, std::string>> environment;
    std::string out;
  };
  const std::vector<Case> cases = {
      {std::map<std::string, std::string>{{"HOLLIMAR_GIVEN", "a b=Ærø"}}, "a b=Ærø|unset\n"},
      {std::map<std::string, std::string>{}, "unset|unset\n"},
      // Not given: this process's own.
      {std::nullopt, "unset|from the parent\n"},
  };
  for (const Case& c : cases) {
    // The child prints the two variables in this order with "|" between them, and "unset" for one
    // it does not have. A value may itself hold "=": only the first one ends the name.
    ProcessOptions options = child_options({"env", "HOLLIMAR_GIVEN", "HOLLIMAR_PARENT_ONLY"});
    options.environment = c.environment;
    const auto [out, status] = run(options);
    EXPECT_TRUE(status.success()) << status.text();
    EXPECT_EQ(out, c.out);
  }
}

// Each pipe can be taken from the child once, and whoever takes it owns it. The order matters:
// input is written and closed first, then both outputs are read to their end, and only then is the
// child waited for, since a child stuck on a full pipe would not end.
TEST(ProcessWindowsTest, PipesCarryInputAndOutput) {
  ProcessOptions options = child_options({"echo"});
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  Child child = Child::spawn(options);
  {
    asio::io_context io;
    // release() gives up the handle without closing it, so the Asio pipe is its one owner and
    // closes it at the end of this block.
    asio::writable_pipe in(io, child.take_stdin()->release());
    asio::write(in, asio::buffer(std::string_view("hello")));
  }  // closed: the child sees the end of its input
  // The first take moved the pipe out; a second finds nothing.
  EXPECT_FALSE(child.take_stdin().has_value());
  EXPECT_EQ(read_all(*child.take_stdout()), "hello");
  EXPECT_EQ(read_all(*child.take_stderr()), "oops\n");
  EXPECT_TRUE(child.wait().success());
}

// As the tunnel tool is run: no input, both outputs piped, read line by line through Asio's
// completion port while the tool runs on.
TEST(ProcessWindowsTest, OutputIsReadAsItComesWhileTheChildRuns) {
  ProcessOptions options =
      child_options({"tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:1"});
  options.stdin_mode = Stdio::null;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  // A failed ASSERT below leaves the test early; dropping the child then still ends it.
  options.kill_on_drop = true;
  Child child = Child::spawn(options);
  asio::io_context io;
  asio::readable_pipe err(io, child.take_stderr()->release());
  // The coroutine refers to err, a local of this test. That holds because io.run() below returns
  // only after the coroutine has finished.
  auto lines = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        std::string buffer;
        // Stops at the line with the address, not at the end of the output: the child keeps its
        // pipe open, so waiting for the end would hang.
        while (seen.empty() || seen.back().find("trycloudflare.com  |") == std::string::npos) {
          // A read may bring more than one line. n counts up to and including the newline, and the
          // rest stays in the buffer for the next round: with "ab\ncd" n is 3, "ab" is kept as a
          // line and "cd" remains.
          const std::size_t n = co_await asio::async_read_until(err, asio::dynamic_buffer(buffer),
                                                                '\n', asio::use_awaitable);
          seen.push_back(buffer.substr(0, n - 1));
          buffer.erase(0, n);
        }
        co_return seen;
      },
      asio::use_future);
  io.run();
  // Ready by now, so this does not block; an error thrown in the coroutine, such as a pipe closed
  // too early, is thrown again here.
  const std::vector<std::string> seen = lines.get();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1], "2026-01-01T00:00:00Z INF |  https://loop-test.trycloudflare.com  |");
  // No status means the child is still running, so the lines must have arrived before its end.
  EXPECT_EQ(child.try_wait(), std::nullopt) << "the output was read only at the end";
  child.terminate();
  EXPECT_EQ(child.wait(), (ExitStatus{ExitStatus::Kind::exited, 0xC000013A}));
  // Read after the child has ended, so the pipe has reached its end and the read cannot wait for
  // more.
  EXPECT_EQ(read_all(*child.take_stdout()), "");
}

TEST(ProcessWindowsTest, TheNullDeviceGivesNoInput) {
  // The echo child reads its input to the end, so it can finish here only because the null device
  // reports the end at once.
  ProcessOptions options = child_options({"echo"});
  options.stdin_mode = Stdio::null;
  options.stderr_mode = Stdio::null;
  const auto [out, status] = run(options);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(status.success());
}

// A listening socket and a file opened exclusively, both inheritable (as Asio makes its sockets),
// stay with this process: once it closes them, the port can be bound and the file opened again
// while the child still runs.
TEST(ProcessWindowsTest, TheChildHoldsNoneOfTheParentsHandles) {
  TempDir dir;
  const fs::path held = dir.path() / "held";
  // Share mode 0 lets nobody else open the file while a handle to it is open, in whichever
  // process. OPEN_ALWAYS creates it the first time and opens the existing one later, so the same
  // call serves as the check below.
  const auto open_exclusively = [&] {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  // Both modes are tried, as a child is given different standard handles in each.
  for (const Stdio mode : {Stdio::inherit, Stdio::pipe}) {
    SCOPED_TRACE(mode == Stdio::inherit ? "standard handles inherited" : "piped");
    asio::io_context io;
    // Held by pointer so that it can be closed in the middle of the round. Port 0 lets the system
    // pick a free port; the last argument leaves address reuse off.
    auto listener = std::make_unique<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), false);
    const auto address = listener->local_endpoint();
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(
        reinterpret_cast<HANDLE>(static_cast<SOCKET>(listener->native_handle())), &flags));
    // Without this the test would pass even if the child were given every inheritable handle.
    ASSERT_NE(flags & HANDLE_FLAG_INHERIT, 0U) << "the socket is not inheritable: nothing to test";
    const HANDLE file = open_exclusively();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    ProcessOptions options = child_options({"sleep"});
    options.stdin_mode = mode;
    options.stdout_mode = mode;
    options.stderr_mode = mode;
    options.kill_on_drop = true;
    Child child = Child::spawn(options);

    // From here on, only a copy held by the child could keep the port or the file in use.
    listener.reset();
    ::CloseHandle(file);
    // The checks below prove something only while the child lives, since its end would release
    // whatever it held.
    EXPECT_EQ(child.try_wait(), std::nullopt) << "the child ended early";
    boost::system::error_code ec;
    asio::ip::tcp::acceptor again(io);
    again.open(address.protocol(), ec);
    again.bind(address, ec);
    // Listening is skipped after a failed bind, so that its error is the one reported.
    if (!ec) again.listen(asio::socket_base::max_listen_connections, ec);
    EXPECT_FALSE(ec) << "the port is still held: " << ec.message();
    const HANDLE reopened = open_exclusively();
    EXPECT_NE(reopened, INVALID_HANDLE_VALUE) << "the file is still held: " << ::GetLastError();
    if (reopened != INVALID_HANDLE_VALUE) ::CloseHandle(reopened);
  }
}

// The same handle is looked at before and after: the call changes the flag on the open socket and
// does not replace the socket.
TEST(ProcessWindowsTest, AKeptSocketIsNoLongerInheritable) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto handle = reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle()));
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(handle, &flags));
  ASSERT_NE(flags & HANDLE_FLAG_INHERIT, 0U) << "Asio's socket is not inheritable: nothing to test";
  keep_from_children(socket);
  ASSERT_TRUE(::GetHandleInformation(handle, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0U);
}

TEST(ProcessWindowsTest, TryWaitSeesTheEndWithoutBlocking) {
  ProcessOptions options = child_options({"echo"});
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::null;
  options.stderr_mode = Stdio::null;
  Child child = Child::spawn(options);
  // Cannot be a matter of timing: the child is waiting for input, and this process still holds the
  // writing end.
  EXPECT_EQ(child.try_wait(), std::nullopt);
  // The pipe is taken and closed in one step, which gives the child the end of its input and lets
  // it finish.
  child.take_stdin().reset();
  std::optional<ExitStatus> status;
  // Polls for at most about ten seconds, 1000 rounds of 10 ms, so a child that never ends fails
  // the test instead of hanging it.
  for (int i = 0; i < 1000 && !status; ++i) {
    status = child.try_wait();
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  EXPECT_EQ(child.try_wait(), std::nullopt) << "the end is reported once";
}

// The two ways of ending leave different codes: 0xC000013A after terminate(), 1 after kill(). A
// status alone thus tells which one was used.
TEST(ProcessWindowsTest, TerminateAndKillEndTheChildWithTheirCodes) {
  Child terminated = Child::spawn(child_options({"sleep"}));
  terminated.terminate();
  const ExitStatus status = terminated.wait();
  EXPECT_EQ(status, (ExitStatus{ExitStatus::Kind::exited, 0xC000013A}));
  EXPECT_EQ(status.text(), "exit code: 0xc000013a");

  Child killed = Child::spawn(child_options({"sleep"}));
  killed.kill();
  EXPECT_EQ(killed.wait(), (ExitStatus{ExitStatus::Kind::exited, 1}));
  killed.terminate();  // after the end: nothing to do, no error
  killed.kill();
}

TEST(ProcessWindowsTest, DroppingKillsOnlyWhenAsked) {
  ProcessId kept = 0;
  ProcessId ended = 0;
  {
    ProcessOptions options = child_options({"sleep"});
    // The Child is a temporary and is dropped at the end of this statement; only its id is kept.
    kept = Child::spawn(options).id();
    options.kill_on_drop = true;
    ended = Child::spawn(options).id();
  }
  // A limit of 0 demands that the process is gone by the time the drop returns, not some time
  // later.
  EXPECT_TRUE(process_ended(ended, std::chrono::milliseconds(0)));
  // Waits a little, so that a kill arriving late would still be noticed.
  EXPECT_FALSE(process_ended(kept, std::chrono::milliseconds(200)));
  // Nothing else ends this child, so the test must do it, or it would go on sleeping after the
  // test.
  const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, kept);
  ASSERT_NE(process, nullptr);
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
}

// The job ends a tool when the program that started it ends without dropping it.
TEST(ProcessWindowsTest, AChildToEndWithThisProgramEndsWhenItVanishes) {
  // The child starts the given program as its own child, prints the id of that process and ends.
  ProcessOptions options = child_options({"start-and-vanish", file::utf8(test_child())});
  const auto [out, status] = run(options);
  ASSERT_TRUE(status.success()) << status.text();
  const ProcessId grandchild = static_cast<ProcessId>(std::stoul(out));
  // Time is allowed here, as this process does not end the grandchild itself and can only watch
  // for it.
  EXPECT_TRUE(process_ended(grandchild, std::chrono::seconds(10)));
}

TEST(ProcessWindowsTest, AProgramThatCannotStartIsTheSystemsError) {
  TempDir dir;
  // One program is a full path and one a bare name to be searched for; both must give the same
  // error.
  for (const fs::path& program : {dir.path() / "missing.exe", fs::path("no-such-program")}) {
    ProcessOptions options;
    options.program = program;
    try {
      Child::spawn(options);
      ADD_FAILURE() << program << " started";
    } catch (const std::system_error& e) {
      // The system's own error number is matched through the portable condition, so the exact
      // Windows code does not matter.
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
    }
  }
}

TEST(ProcessWindowsTest, FindProgramUsesPathAndPathext) {
  TempDir dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(dir.path() / "relative");
  std::ofstream(a / "tool.cmd").close();
  std::ofstream(b / "tool.exe").close();
  std::ofstream(b / "plain").close();
  std::ofstream(b / "odd.txt").close();
  std::ofstream(dir.path() / "relative" / "near.exe").close();
  fs::create_directories(b / "folder.exe");
  // Four entries: an empty one, a relative one, folder a in quotes and folder b without.
  const std::string path_list = ";relative;\"" + file::utf8(a) + "\";" + file::utf8(b);
  const fs::path before = fs::current_path();
  // From here "relative" names a real folder holding near.exe, so not finding "near" shows that
  // the entry was skipped and not merely missing.
  fs::current_path(dir.path());
  {
    const EnvGuard env{{"PATH", path_list}, {"PATHEXT", ".EXE;.CMD"}};
    // .EXE before .CMD in each folder, but folder a before folder b; the extension as PATHEXT
    // spells it.
    EXPECT_EQ(find_program("tool"), a / "tool.CMD");
    // The name has its extension already, so tool.cmd in folder a is no match and the search goes
    // on to folder b.
    EXPECT_EQ(find_program("tool.exe"), b / "tool.exe");
    EXPECT_EQ(find_program("odd.txt"), b / "odd.txt") << "a given extension is taken as is";
    EXPECT_EQ(find_program("plain"), std::nullopt) << "a name without extension gets one";
    EXPECT_EQ(find_program("near"), std::nullopt) << "a relative entry is skipped";
    EXPECT_EQ(find_program("folder"), std::nullopt) << "a folder is no program";
    EXPECT_EQ(find_program(""), std::nullopt);
    // A name with a folder is looked up there and not along PATH, but still gets its extension
    // from PATHEXT.
    EXPECT_EQ(find_program(b / "tool"), b / "tool.EXE");
    EXPECT_EQ(find_program(b / "plain"), std::nullopt);
  }
  // Must come before the end of the test: Windows does not remove a folder that is some process's
  // current one.
  fs::current_path(before);
  EXPECT_TRUE(starts_windows_programs());
}

}  // namespace
}  // namespace hollimar::platform
