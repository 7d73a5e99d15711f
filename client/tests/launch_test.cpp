// The runtime copy of the client executable (copied once per build, reused by size and
// digest, replaced when altered, an unreadable copy an error), the file digest, the choice
// of the program that starts the Windows client here, and the start itself.
#include "client/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "platform/file.hpp"
#include "platform/platform.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/files.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/os.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::client {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using fixture::GameFolder;
using fixture::pe_executable;
using testsupport::EnvGuard;
using testsupport::failure_chain;
using testsupport::read_file;
using testsupport::write_script;
using Chain = std::vector<std::string>;

// Tells a replaced file from an untouched one. A new file moved over the old name has another
// identity, while a file rewritten in place keeps its own, so equal contents alone would not show
// whether a copy was made again.
std::uint64_t inode(const fs::path& path) { return testsupport::os::file_identity(path); }

class RuntimeCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { game_.write_client(pe_executable()); }

  // The folder is inspected anew on each call, so a call after write_client sees the new size and
  // digest, while a ClientInstall taken earlier keeps the old ones. EXPECT is used because ASSERT
  // cannot stand in a function that returns a value.
  ClientInstall install() const {
    auto result = inspect(game_.root());
    EXPECT_TRUE(result.has_value());
    return *result;
  }
  // The folder is only named here, not made; prepare_runtime_exe has to create it along with the
  // digest folder below it.
  fs::path runtime() const { return data_.path() / "runtime"; }

  GameFolder game_;
  testsupport::TempDir data_;
};

TEST_F(RuntimeCopyTest, CopiedOnceThenReused) {
  const ClientInstall client = install();
  const fs::path copy = prepare_runtime_exe(client, runtime());
  // The folder name is the first 16 hex digits of the executable's digest, so copies of different
  // builds lie side by side under the same file name.
  EXPECT_EQ(copy, runtime() / client.exe_sha256.substr(0, 16) / "PXStudioRuntimeMMO.exe");
  EXPECT_EQ(read_file(copy), read_file(client.exe));
  const std::uint64_t first = inode(copy);

  EXPECT_EQ(prepare_runtime_exe(client, runtime()), copy);
  EXPECT_EQ(inode(copy), first) << "copied again";
  EXPECT_FALSE(fs::exists(copy.parent_path() / "PXStudioRuntimeMMO.exe.tmp"));
}

TEST_F(RuntimeCopyTest, AChangedExecutableGetsAFolderOfItsOwn) {
  const fs::path first = prepare_runtime_exe(install(), runtime());
  // Another argument gives the executable other bytes and with them another digest, which moves
  // the second copy to a new folder.
  game_.write_client(pe_executable(1234));
  const ClientInstall changed = install();
  const fs::path second = prepare_runtime_exe(changed, runtime());
  EXPECT_NE(first.parent_path(), second.parent_path());
  EXPECT_TRUE(fs::exists(first)) << "the other build's copy stays";
  EXPECT_EQ(read_file(second), read_file(changed.exe));
}

TEST_F(RuntimeCopyTest, ACopyOfTheSameSizeWithOtherBytesIsReplaced) {
  const ClientInstall client = install();
  const fs::path copy = prepare_runtime_exe(client, runtime());
  std::string altered = read_file(copy);
  // XOR with a value other than zero is sure to change the byte, and the length stays the same. A
  // comparison of sizes alone would accept this copy, so only the digest can reveal it.
  altered[300] = static_cast<char>(altered[300] ^ 0x5A);
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << altered;
  ASSERT_EQ(fs::file_size(copy), client.exe_size);
  // Taken after the altering write, so the comparison below sees only what prepare_runtime_exe
  // did.
  const std::uint64_t before = inode(copy);

  EXPECT_EQ(prepare_runtime_exe(client, runtime()), copy);
  EXPECT_EQ(read_file(copy), read_file(client.exe));
  EXPECT_NE(inode(copy), before) << "replaced through the temporary file";
}

TEST_F(RuntimeCopyTest, ACopyOfAnotherSizeAndALeftoverTemporaryAreReplaced) {
  const ClientInstall client = install();
  const fs::path folder = runtime() / client.exe_sha256.substr(0, 16);
  // The folder is built by hand to look like an interrupted run: the final name holds a file of
  // the wrong length and the temporary name is already taken. Neither may stop the new copy.
  fs::create_directories(folder);
  std::ofstream(folder / "PXStudioRuntimeMMO.exe") << "short";
  std::ofstream(folder / "PXStudioRuntimeMMO.exe.tmp") << "left by a failed copy";
  const fs::path copy = prepare_runtime_exe(client, runtime());
  EXPECT_EQ(read_file(copy), read_file(client.exe));
  EXPECT_FALSE(fs::exists(folder / "PXStudioRuntimeMMO.exe.tmp"));
}

TEST_F(RuntimeCopyTest, AnUnreadableCopyOfTheRightSizeIsAnError) {
#ifdef _WIN32
  GTEST_SKIP() << "made unreadable through POSIX file modes and a process of another user";
#else
  const ClientInstall client = install();
  const fs::path copy = prepare_runtime_exe(client, runtime());
  // With the right size the copy is not ruled out early; its bytes have to be read for the digest,
  // and that read is what fails. The write comes before the mode change, since an ordinary user
  // could not open the file afterwards.
  std::ofstream(copy, std::ios::binary | std::ios::trunc) << std::string(client.exe_size, 'x');
  ::chmod(copy.c_str(), 0);
  const std::uint64_t before = inode(copy);
  // Root reads any file, so the check runs as an ordinary user; everything else stays open
  // to that user, so a copy would succeed if it were tried.
  for (const fs::path& p : {data_.path(), runtime(), copy.parent_path(), game_.root()}) {
    ::chmod(p.c_str(), 0777);
  }
  ::chmod(client.exe.c_str(), 0644);

  // Giving up root cannot be undone, so it happens in a child process and the rest of the test run
  // keeps its rights. The child answers through its exit code, because a failed expectation there
  // would not reach the parent's results. It leaves with _exit, which runs no destructors, so the
  // temporary folders the parent still needs are not deleted.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // When the tests already run as an ordinary user, setuid is not called and the check goes
    // ahead with that user's rights.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(10);
    const Chain error = failure_chain([&] { prepare_runtime_exe(client, runtime()); });
    ::_exit(error == Chain{"Permission denied"} ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only if the child ended by itself; a child killed by a signal
  // fails here instead of showing a misleading code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop root; 11: no 'Permission denied'";
  EXPECT_EQ(inode(copy), before) << "copied over the unreadable copy";
  EXPECT_FALSE(fs::exists(copy.parent_path() / "PXStudioRuntimeMMO.exe.tmp"));
#endif
}

TEST_F(RuntimeCopyTest, AFolderThatCannotBeMadeIsAnError) {
  // The plain file takes the name of the parent folder, so no digest folder can be made below it.
  // The chain has just the one system message.
  std::ofstream(data_.path() / "runtime") << "a file where the folder belongs";
  EXPECT_EQ(failure_chain([&] { prepare_runtime_exe(install(), runtime()); }),
            Chain{"Not a directory"});
}

TEST(Sha256FileTest, DigestOfTheWholeFileInPieces) {
  testsupport::TempDir dir;
  // The sizes cover the ends of a buffered read loop: no data, less than a buffer, exactly one
  // buffer, where nothing is left for a second read, and two full buffers followed by a piece of
  // 17 bytes.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, DIGEST_BUFFER_BYTES, 2 * DIGEST_BUFFER_BYTES + 17}) {
    std::string bytes(size, '\0');
    // The pattern repeats only after 251 bytes (0, 31, 62 and so on), so pieces whose length is no
    // multiple of 251 start at different points in it. A piece that is lost, repeated or swapped
    // then changes the digest.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    const fs::path file = dir.path() / ("f" + std::to_string(size));
    std::ofstream(file, std::ios::binary) << bytes;
    EXPECT_EQ(sha256_file(file), digest::sha256_hex(bytes)) << size;
  }
  EXPECT_EQ(failure_chain([&] { sha256_file(dir.path() / "missing"); }),
            Chain{"No such file or directory"});
}

// ---- The runner -----------------------------------------------------------------------

#ifdef _WIN32
TEST(RunnerOnWindowsTest, TheClientNeedsNone) { EXPECT_FALSE(client_runner().has_value()); }

TEST(RunnerOnWindowsTest, TheClientGetsItsCommandLineVerbatimInTheGameFolder) {
  testsupport::TempDir dir;
  GameFolder game;
  game.write_client();
  const ClientInstall install = *inspect(game.root());
  // The test child stands in for the runtime copy and reports what it was given.
  const fs::path copy = dir.path() / "runtime" / "0123" / "PXStudioRuntimeMMO.exe";
  fs::create_directories(copy.parent_path());
  fs::copy_file(*platform::env_path("HOLLIMAR_TEST_CHILD"), copy);
  const fs::path report = dir.path() / "report";
  const EnvGuard env{{"TEST_CHILD_REPORT", file::utf8(report)}};
  // The third argument holds a quote and ends in a backslash, which the usual Windows quoting
  // would rewrite. The expected line has it unchanged; only the program path is put in quotes.
  const std::vector<std::string> args = {"report", "-NetworkServer=127.0.0.1", "-User=a\"b\\",
                                         "-Language=EN"};
  // A relative copy path must still name the copy from inside the game folder.
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is put back right after the start,
  // before an assertion can end the test early.
  fs::current_path(dir.path());
  platform::Child child = spawn_client(
      install, fs::path("runtime") / "0123" / "PXStudioRuntimeMMO.exe", args, std::nullopt);
  fs::current_path(before);
  EXPECT_TRUE(child.wait().success());

  const std::string text = read_file(report);
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos) << text;
  EXPECT_EQ(
      text.substr(0, newline),
      "\"" + file::utf8(copy) + "\" report -NetworkServer=127.0.0.1 -User=a\"b\\ -Language=EN");
  // Compares the folders themselves and not their spelling, as one folder can be written in
  // several ways.
  EXPECT_TRUE(fs::equivalent(file::path_from_utf8(text.substr(newline + 1)), game.root())) << text;
}
#endif

// Off Windows only: there the client starts by itself.
class RunnerTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so the tests of this fixture need no
  // check of their own.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "a runner starts the Windows client off Windows only";
#endif
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  testsupport::TempDir dir_;
};

TEST_F(RunnerTest, TheVariableWinsOverWine) {
  // wine can be found in every case, so the first two rows show the variable winning over it and
  // not merely filling a gap.
  write_script(bin() / "wine", "true");
  write_script(bin() / "my-runner", "true");
  write_script(dir_.path() / "tools" / "runner", "true");
  struct Case {
    std::optional<std::string> variable;
    fs::path program;
    bool from_variable;
  };
  const std::vector<Case> cases = {
      {(dir_.path() / "tools" / "runner").string(), dir_.path() / "tools" / "runner", true},
      {"my-runner", bin() / "my-runner", true},  // a bare name is looked up on PATH
      {std::nullopt, bin() / "wine", false},
      {"", bin() / "wine", false},  // empty names nothing
  };
  for (const Case& c : cases) {
    // PATH holds only the test's own folder, so a wine installed on the machine cannot affect the
    // result. A nullopt leaves the variable unset, which is a different case from the empty string
    // in the last row.
    const EnvGuard env{{"PATH", bin().string()}, {"HOLLIMAR_CLIENT_RUNNER", c.variable}};
    const auto runner = client_runner();
    ASSERT_TRUE(runner.has_value());
    EXPECT_EQ(runner->program, c.program) << c.variable.value_or("(unset)");
    EXPECT_EQ(runner->from_variable, c.from_variable);
  }
}

TEST_F(RunnerTest, WithoutARunnerTheErrorSaysWhatToInstall) {
  // The folder on PATH exists but is empty, so the lookup finds no wine.
  fs::create_directories(bin());
  const EnvGuard env{{"PATH", bin().string()}, {"HOLLIMAR_CLIENT_RUNNER", std::nullopt}};
  const Chain chain = failure_chain([] { client_runner(); });
  ASSERT_EQ(chain.size(), 1U);
  const std::string& error = chain[0];
  EXPECT_THAT(error, HasSubstr("install"));
  EXPECT_THAT(error, HasSubstr("Windows compatibility layer"));
  EXPECT_THAT(error, HasSubstr("HOLLIMAR_CLIENT_RUNNER"));
}

TEST_F(RunnerTest, ABareNameNotOnPathIsAnError) {
  // A usable wine is on PATH, yet a wrong name in the variable is reported and not quietly
  // replaced by it.
  write_script(bin() / "wine", "true");
  const EnvGuard env{{"PATH", bin().string()}, {"HOLLIMAR_CLIENT_RUNNER", "no-such-runner"}};
  EXPECT_EQ(failure_chain([] { client_runner(); }),
            Chain{"HOLLIMAR_CLIENT_RUNNER names no-such-runner, which is not a program on PATH"});
}

TEST_F(RunnerTest, TheClientStartsInTheGameFolderThroughTheRunner) {
  GameFolder game;
  game.write_client();
  const ClientInstall install = *inspect(game.root());
  const fs::path report = dir_.path() / "report";
  // Arguments, working folder and process group as the runner sees them.
  write_script(bin() / "runner",
               "{ for a in \"$@\"; do echo \"$a\"; done; pwd; cut -d' ' -f5 /proc/$$/stat; "
               "echo $$; } > '" +
                   report.string() + "'");

  // A relative copy path must still name the copy from inside the game folder.
  const fs::path copy = fs::relative(prepare_runtime_exe(install, dir_.path() / "runtime"));
  ASSERT_TRUE(copy.is_relative());
  platform::Child child = spawn_client(install, copy, {"-NetworkServer=127.0.0.1", "-Language=EN"},
                                       ClientRunner{bin() / "runner", true});
  EXPECT_TRUE(child.wait().success());

  std::vector<std::string> lines;
  std::istringstream in(read_file(report));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Three arguments, counting the executable that comes first, then folder, group and process id
  // make six lines.
  ASSERT_EQ(lines.size(), 6U) << read_file(report);
  // absolute puts the current folder in front and resolves nothing, so any ".." in the relative
  // path has to show up in the argument as well.
  EXPECT_EQ(lines[0], fs::absolute(copy).string());
  EXPECT_EQ(lines[1], "-NetworkServer=127.0.0.1");
  EXPECT_EQ(lines[2], "-Language=EN");
  // canonical resolves links in the temporary path, so that both sides name the real folder.
  EXPECT_EQ(lines[3], fs::canonical(game.root()).string());
  // A process leads its group when the group id equals its own id. Signals sent to the launcher's
  // group then do not reach the client.
  EXPECT_EQ(lines[4], lines[5]) << "the client leads a process group of its own";
}

}  // namespace
}  // namespace hollimar::client
