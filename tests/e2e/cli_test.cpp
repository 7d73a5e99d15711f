// The built program from the outside: version, help, usage errors, and the data directory
// with its log file that every parsed command creates.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::testsupport {
namespace {

namespace fs = std::filesystem;

// The output is compared whole, line end included, so a new version number has to be changed in
// this string as well.
TEST(CliEndToEndTest, VersionOnStandardOutput) {
  const ProgramResult r = run_hollimar({"-V"}, clean_environment());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "hollimar 0.1.4\n");
  EXPECT_EQ(r.err, "");
}

TEST(CliEndToEndTest, HelpOnStandardOutputBareRunOnStandardError) {
  const ProgramResult help = run_hollimar({"--help"}, clean_environment());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage: hollimar"), std::string::npos);
  EXPECT_EQ(help.err, "");

  const ProgramResult bare = run_hollimar({}, clean_environment());
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  // The expected text comes from the --help run above, so a change of wording in the help needs no
  // change here; only the stream and the exit code differ between the two runs.
  EXPECT_EQ(bare.err, help.out);
}

// A bare run shows the help whatever the environment holds, and touches nothing.
TEST(CliEndToEndTest, BareRunWithADataDirectoryInTheEnvironmentShowsTheHelp) {
  TempDir dir;
  // The path is only put together here and never created by the test, so the fs::exists checks
  // below can tell whether the program made it.
  const fs::path data = dir.path() / "data";
  RunOptions with_data;
  with_data.env = {{"HOLLIMAR_DATA", data.string()}};
  // The help shows the variable's value, so it is compared with the help under the same one.
  const ProgramResult help = run_hollimar({"--help"}, clean_environment(with_data));
  const ProgramResult bare = run_hollimar({}, clean_environment(with_data));
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, help.out);
  EXPECT_FALSE(fs::exists(data));

  // With an argument but no subcommand it is a usage error that names what is missing.
  const ProgramResult no_subcommand =
      run_hollimar({"--data-dir", data.string()}, clean_environment());
  EXPECT_EQ(no_subcommand.exit_code, 2);
  EXPECT_EQ(no_subcommand.out, "");
  EXPECT_NE(no_subcommand.err.find("A subcommand is required"), std::string::npos)
      << no_subcommand.err;
  EXPECT_FALSE(fs::exists(data));
}

TEST(CliEndToEndTest, UsageErrorCreatesNothing) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  // The data directory is given correctly and `play` lacks its --client, so the parse fails after
  // a usable path was already on the command line. That path must still not be created.
  const ProgramResult r = run_hollimar({"--data-dir", data.string(), "play"}, clean_environment());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--client"), std::string::npos);
  EXPECT_FALSE(fs::exists(data));
}

// One command line, split around the data directory because its path is known only when the test
// runs. The case {"accounts", "--data-dir"} with an empty `after` becomes `accounts --data-dir
// <path>`.
struct DataDirCase {
  std::vector<std::string> before;  // arguments before the data directory's path
  std::vector<std::string> after;
  // When true, the path goes into HOLLIMAR_DATA and `after` follows `before` directly, so `before`
  // must then not end in --data-dir.
  bool through_environment = false;
  std::string error;  // the error report; empty: a subcommand that runs and succeeds
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DataDirCase. It makes the parameter readable in reports: the second case prints as `accounts
// --data-dir DIR`, the last as `accounts (environment)`.
void PrintTo(const DataDirCase& c, std::ostream* os) {
  for (const auto& a : c.before) *os << a << ' ';
  *os << (c.through_environment ? "(environment)" : "DIR");
  for (const auto& a : c.after) *os << ' ' << a;
}

class DataDirTest : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDirTest, ParsedCommandCreatesTheLogFile) {
  const DataDirCase& c = GetParam();
  TempDir dir;
  // Neither "new" nor "data" exists yet, so the program has to create the missing parent as well
  // as the directory itself.
  const fs::path data = dir.path() / "new" / "data";
  std::vector<std::string> args = c.before;
  RunOptions options = clean_environment();
  if (c.through_environment) {
    // Appended rather than assigned, so that entries clean_environment() may have put into the
    // list stay there.
    options.env.emplace_back("HOLLIMAR_DATA", data.string());
  } else {
    args.push_back(data.string());
  }
  args.insert(args.end(), c.after.begin(), c.after.end());

  const ProgramResult r = run_hollimar(args, options);
  if (c.error.empty()) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.error);
  }
  // Checked after both branches: a command that parses but then fails with exit code 1 must leave
  // the log file too.
  EXPECT_TRUE(fs::is_regular_file(data / "logs" / "server.log"));
}

// The cases place --data-dir before the subcommand, after it, and replace it with the variable.
// Failing commands are included on purpose, since their errors come after the log file is made.
INSTANTIATE_TEST_SUITE_P(
    Commands, DataDirTest,
    ::testing::Values(
        DataDirCase{{"--data-dir"},
                    {"serve", "--directory-url", "http://dir.example", "--directory-token", "t",
                     "--directory-server", "7"},
                    false,
                    "Error: Use https for the stable directory (plain http only works for a test "
                    "site on this PC).\n"},
        DataDirCase{{"accounts", "--data-dir"}, {}, false, ""},
        DataDirCase{{"inspect", "--client", "no-such-folder", "--data-dir"},
                    {},
                    false,
                    "Error: no-such-folder does not exist\n"},
        DataDirCase{{"directory", "list", "--directory-url", "http://dir.example",
                     "--directory-token", "t", "--data-dir"},
                    {},
                    false,
                    "Error: Use https for the stable directory (plain http only works for a test "
                    "site on this PC).\n"},
        DataDirCase{{"accounts"}, {}, true, ""}));

TEST(CliEndToEndTest, RelativeDataDirAndAnEarlierLogKept) {
  TempDir dir;
  // An ofstream does not create directories, so without this line the earlier log would silently
  // not be written.
  fs::create_directories(dir.path() / "rel" / "logs");
  { std::ofstream(dir.path() / "rel" / "logs" / "server.log") << "earlier\n"; }
  RunOptions options = clean_environment();
  // "rel" is resolved against the program's working directory, so the run has to start in the
  // temporary directory to find the log prepared above.
  options.cwd = dir.path();
  const ProgramResult r = run_hollimar({"--data-dir", "rel", "accounts"}, options);
  EXPECT_EQ(r.exit_code, 0);
  std::ifstream in(dir.path() / "rel" / "logs" / "server.log");
  std::stringstream content;
  content << in.rdbuf();
  // Only the beginning is compared, because the run may add records of its own after the earlier
  // line.
  EXPECT_TRUE(content.str().starts_with("earlier\n"));
}

TEST(CliEndToEndTest, UnusableDataDirIsTheSystemsError) {
  TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file is there before the
  // program starts. A regular file in the directory's place makes it impossible to create "logs"
  // below it.
  std::ofstream(dir.path() / "file") << "x";
  const ProgramResult r =
      run_hollimar({"--data-dir", (dir.path() / "file").string(), "accounts"}, clean_environment());
  EXPECT_EQ(r.exit_code, 1);
  // The system's wording differs between platforms, so only the prefix is fixed. The next check
  // makes sure that the message stands alone, without a chain of causes.
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_EQ(r.err.find("Caused by"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("not available yet"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace hollimar::testsupport
