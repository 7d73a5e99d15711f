/*
 * Checks what the command line keeps on disk and how it logs. The device key is read from the data
 * directory or made there, and the device name and default directory come from environment
 * variables set for each case. The logger is installed once for the whole process, so its set-up
 * is walked through in a single test. The log writer is tested on its own with a file that refuses
 * writes and a clock moved by hand.
 */
#include "cli/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/log_limit.hpp"
#include "base/text.hpp"
#include "platform/file.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/files.hpp"
#include "tests/support/printable.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::cli {
namespace {

namespace fs = std::filesystem;
using testsupport::EnvGuard;
using testsupport::read_file;
using testsupport::TempDir;

// Binary mode keeps line breaks and invalid bytes exactly as the cases spell them, on Windows too.
void write_all(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// The whole string has to match, so a key with a line break at its end is not accepted as new.
bool is_new_key(const std::string& key) {
  return std::regex_match(key, std::regex("[0-9a-f]{48}"));
}

// ---- Device key.

struct KeyCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file
  std::optional<std::string> kept;  // the key returned unchanged; nullopt: a new key
};

// GoogleTest finds this by its argument type and shows the case's name instead of the raw bytes of
// the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class DeviceKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DeviceKeyTest, KeepsAUsableKeyElseStoresANewOne) {
  const KeyCase& c = GetParam();
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path file = data / "device.key";
  // Without a file the folder is missing too, so load_device_key() has to create both.
  if (c.file) {
    fs::create_directories(data);
    write_all(file, *c.file);
  }
  const std::string key = load_device_key(data);
  if (c.kept) {
    EXPECT_EQ(key, *c.kept);
    EXPECT_EQ(read_file(file), *c.file) << "an acceptable key file is never rewritten";
    return;
  }
  EXPECT_TRUE(is_new_key(key)) << key;
  // A new key is stored bare, with no line break after it.
  EXPECT_EQ(read_file(file), key);
#ifndef _WIN32
  // Owner-only; Windows has no mode bits (the file sits in the user's own profile there).
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // No temporary file is left beside it, and the next run reads the same key.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator{}), 1);
  EXPECT_EQ(load_device_key(data), key);
}

// These stay above the suite that uses them: objects in one source file are initialised from top
// to bottom.
const std::string KEY40(40, 'k');
const std::string KEY32 = "0123456789abcdef0123456789ABCDEF";

// White space is trimmed first, and then at least 32 bytes must remain. Two spaces and 31 letters
// are 33 bytes before trimming but 31 after it, so a new key is made. The last case leaves 4 + 28
// = 32 bytes, which are only 30 characters, and is kept. The invalid UTF-8 case is long enough
// with 41 bytes but is refused for its last one.
INSTANTIATE_TEST_SUITE_P(
    Files, DeviceKeyTest,
    ::testing::Values(
        KeyCase{"missing_file_and_folder", std::nullopt, std::nullopt},
        KeyCase{"forty_and_a_line_break", KEY40 + "\n", KEY40},
        KeyCase{"exactly_32_bytes", KEY32, KEY32},
        KeyCase{"unicode_white_space_trimmed", "\xE2\x80\x83" + KEY32 + " \r\n\t", KEY32},
        KeyCase{"thirty_one_after_trimming", "  " + std::string(31, 'x') + "\n", std::nullopt},
        KeyCase{"empty_file", "", std::nullopt},
        KeyCase{"not_utf8", std::string(40, 'a') + "\xFF", std::nullopt},
        KeyCase{"bytes_not_characters",
                std::string(11, ' ') + "\xC3\xA9\xC3\xA9" + std::string(28, 'z'),
                "\xC3\xA9\xC3\xA9" + std::string(28, 'z')}));

TEST(DeviceKeyErrorsTest, AnUnreadableKeyIsAnErrorNotANewKey) {
  TempDir dir;
  // A folder in place of the file: it exists but cannot be read as a key.
  fs::create_directories(dir.path() / "device.key");
  try {
    load_device_key(dir.path());
    FAIL() << "expected an error";
  } catch (const std::exception&) {
    const auto chain = error::chain(std::current_exception());
    // The step that failed comes first in the chain and its cause follows, hence at least two
    // entries.
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "reading " + (dir.path() / "device.key").string());
  }
  // The folder is still in place: nothing was stored over what could not be read.
  EXPECT_TRUE(fs::is_directory(dir.path() / "device.key"));
}

TEST(DeviceKeyErrorsTest, AKeyThatCannotBeStoredIsTheSystemsError) {
  TempDir dir;
  // The data directory's place is taken by a file, so the folder cannot be made.
  write_all(dir.path() / "data", "x");
  EXPECT_THROW(load_device_key(dir.path() / "data" / "sub"), std::system_error);
}

// ---- Device name.

struct NameCase {
  std::optional<std::string> computer;
  std::string expected;
};

using testsupport::visible;

void PrintTo(const NameCase& c, std::ostream* os) {
  *os << (c.computer ? visible(*c.computer) : "(unset)");
}

class DeviceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceNameTest, FromComputerName) {
#ifdef _WIN32
  if (GetParam().computer && !text::is_valid_utf8(*GetParam().computer)) {
    GTEST_SKIP() << "the environment is UTF-16 on Windows: no value there is invalid UTF-8";
  }
#endif
  EnvGuard env{{"COMPUTERNAME", GetParam().computer}};
  EXPECT_EQ(device_name(), GetParam().expected);
}

// Only an unset or invalid value falls back to "this PC". An empty one counts as set and leaves
// the name ending in a space.
INSTANTIATE_TEST_SUITE_P(
    Names, DeviceNameTest,
    ::testing::Values(NameCase{std::nullopt, "Hollimar command line on this PC"},
                      NameCase{"STALL-PC", "Hollimar command line on STALL-PC"},
                      NameCase{"", "Hollimar command line on "},
                      NameCase{"Gr\xC3\xBCn", "Hollimar command line on Gr\xC3\xBCn"},
                      NameCase{"bad\xFF", "Hollimar command line on this PC"}));

// ---- Data directory.

TEST(DataDirTest, GivenPathUnchanged) {
  // Paths compare by their parts, so a result shortened to "x" would not be equal.
  EXPECT_EQ(choose_data_dir(fs::path("rel/../x")), fs::path("rel/../x"));
}

#ifdef _WIN32
TEST(DataDirTest, TheUsersLocalAppDataFolderOnWindows) {
  const fs::path dir = choose_data_dir(std::nullopt);
  EXPECT_TRUE(dir.is_absolute()) << dir;
  EXPECT_EQ(dir.filename(), "Hollimar");
  EXPECT_EQ(dir.parent_path().filename(), "Local") << dir;
  EXPECT_EQ(dir.parent_path().parent_path().filename(), "AppData") << dir;
}
#endif

TEST(DataDirTest, TheUsersXdgDataFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "the XDG data folder is the Linux build's stand-in for LocalAppData";
#endif
  {
    EnvGuard env{{"XDG_DATA_HOME", "/xdg"}};
    EXPECT_EQ(choose_data_dir(std::nullopt), fs::path("/xdg/Hollimar"));
  }
  {
    // Without the XDG variable the folder is built from HOME, and without HOME, as in the next
    // block, it is relative to the current directory.
    EnvGuard env{{"XDG_DATA_HOME", std::nullopt}, {"HOME", "/home/anna"}};
    EXPECT_EQ(default_data_dir(), fs::path("/home/anna/.local/share/Hollimar"));
  }
  {
    EnvGuard env{{"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}};
    EXPECT_EQ(default_data_dir(), fs::path("./Hollimar"));
  }
}

// ---- Logging set-up: one process-wide logger, so one test walks through it.

TEST(InitLoggingTest, AppendsToTheLogFileAndInstallsOnce) {
  TempDir dir;
  // A folder that cannot be made is the system's error alone, and installs nothing.
  write_all(dir.path() / "file", "x");
  try {
    // A plain file stands where the data directory should be. This failed call must not install a
    // logger, or the good call below would be refused as a second one.
    init_logging(dir.path() / "file", true);
    FAIL() << "expected an error";
  } catch (const std::system_error&) {
    EXPECT_EQ(error::chain(std::current_exception()).size(), 1u);
  }

  const fs::path data = dir.path() / "new" / "data";
  fs::create_directories(data / "logs");
  // The earlier line shows that the file is appended to and not truncated.
  write_all(data / "logs" / "server.log", "earlier line\n");
  EnvGuard env{{"SPDLOG_LEVEL", "no such level"}};  // invalid: the default filter applies

  init_logging(data, true);
  // The braces are no placeholder here: the message is written as it stands and the field follows
  // it as port=31416.
  log::Target("hollimar").info("stable {} opened", {{"port", 31416}});
  // The default filter drops debug records of this target but lets those of the engine target
  // below through.
  log::Target("hollimar").debug("not written");
  log::Target("hollimar_server::engine").debug("engine detail");
  // Records may still be buffered, so they are flushed before the file is read.
  flush_log();

  const std::string content = read_file(data / "logs" / "server.log");
  // The pattern has to match the whole file, which also proves that the filtered record is absent.
  // Levels are padded to five characters, hence the two spaces before INFO.
  EXPECT_TRUE(std::regex_match(
      content, std::regex("earlier line\n"
                          "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  INFO hollimar: "
                          "stable \\{\\} opened port=31416\n"
                          "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z DEBUG "
                          "hollimar_server::engine: engine detail\n")))
      << content;

  // A second set-up in the same process is refused, even with a valid directory.
  EXPECT_THROW(init_logging(data, false), error::InternalFault);
}

// ---- The writer: a destination that takes nothing, as on a full disk.

void close_file(std::FILE* f) {
  // A shared_ptr made from a null pointer and a deleter still calls the deleter, and fclose() must
  // not be given null.
  if (f != nullptr) std::fclose(f);
}

// A file that refuses every write: /dev/full where there is one, else one opened for reading.
std::shared_ptr<std::FILE> full_disk(const fs::path& dir) {
  if (fs::exists("/dev/full")) return {file::open("/dev/full", "wb"), close_file};
  // The file has to exist before it can be opened for reading; writes to such a stream then fail.
  write_all(dir / "read-only", "");
  return {file::open(dir / "read-only", "rb"), close_file};
}

TEST(LogWriterTest, AFullDiskIsToldTenTimesASecondThenCounted) {
  TempDir dir;
  const auto console_path = dir.path() / "console";
  const std::shared_ptr<std::FILE> console(file::open(console_path, "wb"), close_file);
  const std::shared_ptr<std::FILE> file = full_disk(dir.path());
  ASSERT_TRUE(console && file);
  // Time stands still until advance() is called, so all 1000 writes below fall into the same
  // second however slow the machine is.
  auto clock = std::make_shared<clock::ManualClock>();
  log::Limiter limiter({}, clock);
  std::vector<std::string> notices;
  const LogWriter writer(
      console.get(), file, [&](std::string_view line) { notices.emplace_back(line); }, limiter);
  const std::string notice = "a log record could not be written to the log file: ";

  for (int i = 0; i < 1000; ++i) writer("a record\n");
  // Ten failures are told one by one. The other 1000 - 10 = 990 are only counted, and close_due()
  // reports them in one line once the second has passed.
  ASSERT_EQ(notices.size(), 10u);
  EXPECT_THAT(notices, ::testing::Each(::testing::StartsWith(notice)));
  clock->advance(std::chrono::seconds(1));
  limiter.close_due();
  ASSERT_EQ(notices.size(), 11u);
  EXPECT_EQ(notices.back(), notice + "990 more in the last second\n");

  // A quiet second, and the next failure is told at once.
  clock->advance(std::chrono::seconds(1));
  // Nothing failed in this second, so closing it adds no notice: the twelfth one comes from the
  // write that follows.
  limiter.close_due();
  writer("a later record\n");
  ASSERT_EQ(notices.size(), 12u);
  EXPECT_TRUE(notices.back().starts_with(notice)) << notices.back();

  // The console took every record meanwhile.
  std::fflush(console.get());
  std::string want;
  for (int i = 0; i < 1000; ++i) want += "a record\n";
  // A failing log file neither holds back nor repeats a record on the console.
  EXPECT_EQ(read_file(console_path), want + "a later record\n");
}

}  // namespace
}  // namespace hollimar::cli
