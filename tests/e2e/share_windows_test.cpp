// `serve --share` run by the built Windows program with the test child
// (tests/fakes/test_child_windows.cpp) as cloudflared.exe on PATH: the tool is found by the
// Windows search rules, its address is read from its piped output, and it ends with the stable,
// whether the stable stops on Ctrl+C or is killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/file.hpp"
#include "platform/platform.hpp"
#include "tests/support/files.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

bool process_ended(DWORD pid, DWORD limit_ms) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return true;  // gone already
  const DWORD result = ::WaitForSingleObject(process, limit_ms);
  ::CloseHandle(process);
  return result == WAIT_OBJECT_0;
}

// Backslashes as a log record's quoted value writes them.
std::string as_logged(const fs::path& path) {
  std::string out;
  for (char c : file::utf8(path)) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

TEST(ShareOnWindowsTest, TheToolOnPathRunsWithTheStableAndEndsWithIt) {
  TempDir dir;
  const fs::path tools = dir.path() / "tools";
  fs::create_directories(tools);
  fs::copy_file(*platform::env_path("HOLLIMAR_TEST_CHILD"), tools / "cloudflared.exe");
  const fs::path pid_file = dir.path() / "tool-pid";
  // A quoted entry holding ";" and a relative one come first; neither names the tool.
  const std::string path_list =
      "\"" + file::utf8(dir.path() / "no;such") + "\";relative;" + file::utf8(tools);

  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the stable is killed" : "the stable stops on Ctrl+C");
    fs::remove(pid_file);
    RunOptions options;
    options.env = {{"PATH", path_list}, {"TEST_CHILD_REPORT", file::utf8(pid_file)}};
    RunningProgram stable(hollimar_bin(),
                          {"--data-dir", file::utf8(dir.path() / "data"), "serve", "--share",
                           "--udp-port", "0", "--http-port", "0"},
                          clean_environment(options));
    ASSERT_TRUE(stable.wait_for_output("Invite code for friends:  loop-test.trycloudflare.com/"))
        << stable.out() << stable.err();
    EXPECT_THAT(stable.out(),
                HasSubstr("using cloudflared path=\"" + as_logged(tools / "cloudflared.exe")));
    const DWORD tool = static_cast<DWORD>(std::stoul(read_file(pid_file)));
    EXPECT_FALSE(process_ended(tool, 0));

    if (killed) {
      stable.kill();
    } else {
      stable.interrupt();
      const ProgramResult result = stable.wait();
      EXPECT_EQ(result.exit_code, 0) << result.err;
    }
    EXPECT_TRUE(process_ended(tool, 10'000)) << "the tool outlived the stable";
  }
}

}  // namespace
}  // namespace hollimar::testsupport
