// The shared helper that runs programs for end-to-end tests, on small system programs (on
// Windows the test child).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::testsupport {
namespace {

// Why the cases with /bin/sh scripts skip on Windows: there is no shell to run them; the other
// end-to-end tests start hollimar.exe through the same runner there.
[[maybe_unused]] constexpr const char* NO_SHELL = "the programs run here are /bin/sh scripts";

// A program with its arguments: a shell script here, the test child (tests/fakes) on Windows.
struct Program {
  std::filesystem::path path;
  std::vector<std::string> args;
};

// Copies its input to its output, writes "oops" and a newline to its error stream, and exits
// with `exit_code` (the test child always with 0).
Program echo_program() {
#ifdef _WIN32
  return {platform::env_path("HOLLIMAR_TEST_CHILD").value(), {"echo"}};
#else
  return {"/bin/sh", {"-c", "cat; echo oops >&2; exit 3"}};
#endif
}

TEST(RunProgramTest, CapturesBothStreamsExitCodeAndFeedsStandardInput) {
  const std::string big(1 << 20, 'x');  // more than a pipe holds, both ways at once
  RunOptions options;
  options.stdin_text = big;
  const Program echo = echo_program();
  const ProgramResult r = run_program(echo.path, echo.args, options);
#ifdef _WIN32
  EXPECT_EQ(r.exit_code, 0);
#else
  EXPECT_EQ(r.exit_code, 3);
#endif
  EXPECT_FALSE(r.signaled);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, big);
  EXPECT_EQ(r.err, "oops\n");
}

TEST(RunProgramTest, EnvironmentChangesAndWorkingDirectory) {
#ifdef _WIN32
  GTEST_SKIP() << NO_SHELL;
#endif
  TempDir dir;
  const EnvGuard gone{{"HOLLIMAR_RUN_PROGRAM_GONE", "x"}};
  RunOptions options;
  options.env = {{"A", "set"}, {"HOLLIMAR_RUN_PROGRAM_GONE", std::nullopt}};
  options.cwd = dir.path();
  const ProgramResult r = run_program(
      "/bin/sh", {"-c", "printf '%s|%s|%s' \"$A\" \"${HOLLIMAR_RUN_PROGRAM_GONE-unset}\" \"$PWD\""},
      options);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "set|unset|" + dir.path().string());
}

TEST(RunProgramTest, WaitsForOutputThenInterrupts) {
#ifdef _WIN32
  GTEST_SKIP() << NO_SHELL;
#endif
  RunningProgram program("/bin/sh", {"-c", "echo ready; exec sleep 600"});
  ASSERT_TRUE(program.wait_for_output("ready"));
  program.interrupt();
  const ProgramResult r = program.wait();
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.exit_code, 128 + SIGINT);
  EXPECT_EQ(r.out, "ready\n");
}

TEST(RunProgramTest, OutputThatNeverComesEndsWithTheProgram) {
#ifdef _WIN32
  RunningProgram program(platform::env_path("HOLLIMAR_TEST_CHILD").value(), {"exit", "7"});
#else
  RunningProgram program("/bin/sh", {"-c", "echo other; exit 7"});
#endif
  EXPECT_FALSE(program.wait_for_output("ready"));
  EXPECT_EQ(program.wait().exit_code, 7);
}

TEST(RunProgramTest, MissingProgramIsAnError) {
  EXPECT_THROW(run_program("/nonexistent/program", {}), std::system_error);
}

}  // namespace
}  // namespace hollimar::testsupport
