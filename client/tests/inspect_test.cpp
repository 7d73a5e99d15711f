// Game folder inspection on synthetic folders: every way a folder can fall short, the PE
// header test, the build, the DLLs, the languages, the DirectX check and the JSON text.
#include "client/inspect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "platform/file.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/game_folder.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::client {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using fixture::Bytes;
using fixture::GameFolder;
using fixture::pe_executable;

// Creates the parent folders too, so a case can name a file such as "SysWOW64/other.dll" in an
// empty folder.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// An executable of `size` bytes whose header offset points at `offset`, with the PE signature
// and the machine written there as far as they fit.
Bytes header_at(std::uint32_t offset, std::size_t size, std::uint16_t machine = 0x014C) {
  Bytes b;
  // "MZ" and 58 zeros fill the first 0x3C bytes, which puts the header offset at 0x3C, where the
  // PE format keeps it. The fixed part is thus 64 bytes long.
  b.raw("MZ").zeros(0x3C - 2).u32(offset);
  b.mutable_data().resize(size, 0);
  Bytes header;
  // The length is given explicitly because the signature contains zero bytes, at which a plain C
  // string would end.
  header.raw(std::string_view("PE\0\0", 4)).u16(machine);
  // Bytes that would fall past the end are dropped. With offset 0xFFFFFFFE and size 0x100 the loop
  // stops at i = 0, so nothing is written and the sum never gets to wrap.
  for (std::size_t i = 0; i < header.size() && offset + i < size; ++i) {
    b.mutable_data()[offset + i] = header.data()[i];
  }
  return b;
}

// One way for a folder to fail: how to spoil it, and the error kind and message that inspect must
// then give.
struct FailureCase {
  // Serves as the test's name suffix, so it may hold only letters, digits and underscores and must
  // be unique in the suite.
  std::string name;
  // Prepares the folder and returns the path to inspect.
  std::function<fs::path(const GameFolder&)> setup;
  ClientError::Kind kind;
  // The message, with {root} standing for the folder.
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class InspectFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The error is checked by kind and by exact text. Where a folder has several faults, the expected
// message also fixes which check comes first.
TEST_P(InspectFailureTest, FirstFailingStepIsReported) {
  const FailureCase& c = GetParam();
  GameFolder folder;
  const fs::path path = c.setup(folder);
  const auto result = inspect(path);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, c.kind);
  std::string expected = c.message;
  if (const auto at = expected.find("{root}"); at != std::string::npos) {
    // "{root}/" starts a path under the folder, joined with the system's own separator.
    const bool joined = expected.compare(at + 6, 1, "/") == 0;
    // For "{root}/nowhere" the 7 characters "{root}/" give way to the folder with a trailing
    // separator. For a message that ends in "{root}" there is no slash to compare, so only 6
    // characters are replaced.
    expected.replace(at, joined ? 7 : 6, (joined ? folder.root() / "" : folder.root()).string());
  }
  EXPECT_EQ(result.error().message(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, InspectFailureTest,
    ::testing::Values(
        FailureCase{"MissingPath", [](const GameFolder& f) { return f.root() / "nowhere"; },
                    ClientError::Kind::missing, "{root}/nowhere does not exist"},
        FailureCase{"NoExecutable", [](const GameFolder& f) { return f.root(); },
                    ClientError::Kind::no_executable, "no PXStudioRuntimeMMO.exe found in {root}"},
        FailureCase{"ExecutableIsAFolder",
                    [](const GameFolder& f) {
                      f.write_client();
                      fs::remove(f.root() / "PXStudioRuntimeMMO.exe");
                      // The name exists but is a folder, which must read the same as no executable
                      // at all.
                      fs::create_directory(f.root() / "PXStudioRuntimeMMO.exe");
                      return f.root();
                    },
                    ClientError::Kind::no_executable, "no PXStudioRuntimeMMO.exe found in {root}"},
        FailureCase{"DataCacheAndGlobalMissingNamesTheCacheOnly",
                    [](const GameFolder& f) {
                      f.write_client();
                      // Two files are missing and the message names only Data.cch, so that one is
                      // checked before Data/Global.pxo.
                      fs::remove(f.root() / "Data.cch");
                      fs::remove(f.data() / "Global.pxo");
                      return f.root();
                    },
                    ClientError::Kind::incomplete_data,
                    "the game data is incomplete: Data.cch is missing"},
        FailureCase{"DataIsAnEmptyFile",
                    [](const GameFolder& f) {
                      f.write_client();
                      fs::remove_all(f.data());
                      // Data exists as a plain file, so nothing can be found beneath it. That
                      // counts as missing data, not as a system error, and World.pxo is the first
                      // file named under it.
                      std::ofstream(f.data()).close();
                      return f.root();
                    },
                    ClientError::Kind::incomplete_data,
                    "the game data is incomplete: Data/World.pxo is missing"},
        FailureCase{"GlobalMissing",
                    [](const GameFolder& f) {
                      f.write_client();
                      fs::remove(f.data() / "Global.pxo");
                      return f.root();
                    },
                    ClientError::Kind::incomplete_data,
                    "the game data is incomplete: Data/Global.pxo is missing"},
        FailureCase{"SixtyThreeBytes",
                    [](const GameFolder& f) {
                      // 2 + 61 = 63 bytes, one short of the 64 needed to hold the four-byte header
                      // offset at 0x3C.
                      f.write_client(Bytes().raw("MZ").zeros(61));
                      return f.root();
                    },
                    ClientError::Kind::not_pe,
                    "{root}/PXStudioRuntimeMMO.exe is not a valid 32-bit Windows executable"},
        FailureCase{"NoMzSignature",
                    [](const GameFolder& f) {
                      Bytes exe = pe_executable();
                      // Only the first byte changes, so the rest of the file is still a good
                      // executable and the "MZ" test alone must reject it.
                      exe.mutable_data()[0] = 'Z';
                      f.write_client(exe);
                      return f.root();
                    },
                    ClientError::Kind::not_pe,
                    "{root}/PXStudioRuntimeMMO.exe is not a valid 32-bit Windows executable"},
        FailureCase{"MzWithoutPe",
                    [](const GameFolder& f) {
                      Bytes exe = pe_executable();
                      // Turns the "PE" signature into "NE" and leaves "MZ" and the header offset
                      // as they were.
                      exe.mutable_data()[0x80] = 'N';
                      f.write_client(exe);
                      return f.root();
                    },
                    ClientError::Kind::not_pe,
                    "{root}/PXStudioRuntimeMMO.exe is not a valid 32-bit Windows executable"},
        FailureCase{"SixtyFourBit",
                    [](const GameFolder& f) {
                      // The known build's time stamp with the x64 machine number: the machine
                      // field is the only reason to refuse it.
                      f.write_client(pe_executable(fixture::BUILD_3903_TIMESTAMP, 0x8664));
                      return f.root();
                    },
                    ClientError::Kind::not_pe,
                    "{root}/PXStudioRuntimeMMO.exe is not a valid 32-bit Windows executable"},
        FailureCase{"TimeStampBeyondTheEnd",
                    [](const GameFolder& f) {
                      // Signature and machine fit; the time stamp at offset + 8 would not.
                      f.write_client(header_at(0xF8, 0x100));
                      // 0x100 - 0xF8 leaves 8 bytes: 4 for the signature and 2 for the machine
                      // fit, but the time stamp would begin exactly at the end of the file.
                      return f.root();
                    },
                    ClientError::Kind::not_pe,
                    "{root}/PXStudioRuntimeMMO.exe is not a valid 32-bit Windows executable"},
        FailureCase{"HeaderOffsetNearFourGigabytes",
                    [](const GameFolder& f) {
                      // In 32-bit arithmetic 0xFFFFFFFE + 8 wraps round to 6, which lies inside
                      // the file. The range check must not be fooled by that.
                      f.write_client(header_at(0xFFFFFFFE, 0x100));
                      return f.root();
                    },
                    ClientError::Kind::not_pe,
                    "{root}/PXStudioRuntimeMMO.exe is not a valid 32-bit Windows executable"}),
    [](const ::testing::TestParamInfo<FailureCase>& case_info) { return case_info.param.name; });

// The counterpart of the failure cases: an untouched fixture folder passes, and every field of the
// result has its expected value.
TEST(InspectTest, AGoodFolderIsDescribed) {
  GameFolder folder;
  const Bytes exe = pe_executable();
  folder.write_client(exe);
  const auto install = inspect(folder.root());
  ASSERT_TRUE(install.has_value()) << install.error().message();
  EXPECT_EQ(install->root, folder.root());
  EXPECT_EQ(install->exe, folder.root() / "PXStudioRuntimeMMO.exe");
  // The expected hash is computed from the bytes in memory, so it also shows that the whole file
  // was read.
  EXPECT_EQ(install->exe_sha256, digest::hex(digest::sha256(exe.span())));
  EXPECT_EQ(install->exe_size, exe.size());
  EXPECT_TRUE(install->build.is_3903());
  EXPECT_EQ(install->build.debug_text(), "Build3903");
  EXPECT_THAT(install->third_party_files, IsEmpty());
  EXPECT_FALSE(install->repackaged);
}

TEST(InspectTest, TheSmallestPassingHeaderReadsItsTimeStamp) {
  GameFolder folder;
  // The time stamp's last byte is the file's last byte.
  Bytes exe = header_at(0x40, 0x40 + 12);
  // The time stamp lies 8 bytes after the signature's start: 0x40 + 8 = 0x48. Its four bytes end
  // at 0x4B, the last byte of a file of 0x4C bytes.
  exe.put_u32(0x48, 1234);
  folder.write_client(exe);
  const auto install = inspect(folder.root());
  ASSERT_TRUE(install.has_value()) << install.error().message();
  EXPECT_EQ(install->build.timestamp, 1234U);
}

// An unfamiliar time stamp is no error: the folder still passes, and the number is kept in the
// build so that it can be shown.
TEST(InspectTest, AnotherTimeStampIsAnUnknownBuild) {
  GameFolder folder;
  folder.write_client(pe_executable(1234567));
  const auto install = inspect(folder.root());
  ASSERT_TRUE(install.has_value());
  EXPECT_FALSE(install->build.is_3903());
  EXPECT_EQ(install->build, ClientBuild{1234567});
  EXPECT_EQ(install->build.debug_text(), "Unknown { timestamp: 1234567 }");
}

TEST(InspectTest, NamingAFileOfTheFolderIsNamingTheFolder) {
  GameFolder folder;
  folder.write_client();
  const auto by_folder = inspect(folder.root());
  ASSERT_TRUE(by_folder.has_value());
  for (const char* name : {"PXStudioRuntimeMMO.exe", "Data.cch"}) {
    // Compares whole results, so the root must come out as the folder and the executable must be
    // found even when Data.cch is the file named.
    EXPECT_EQ(inspect(folder.root() / name), by_folder) << name;
  }
}

TEST(InspectTest, ABareFileNameMeansTheCurrentFolder) {
  GameFolder folder;
  folder.write_client();
  const fs::path before = fs::current_path();
  fs::current_path(folder.root());
  const auto install = inspect("PXStudioRuntimeMMO.exe");
  // The working folder is put back before the first assertion, because a failing ASSERT returns at
  // once and would leave later tests in this folder.
  fs::current_path(before);
  ASSERT_TRUE(install.has_value()) << install.error().message();
  // A bare name has no parent path, so the root is the empty path and the executable's path stays
  // relative.
  EXPECT_EQ(install->root, fs::path());
  EXPECT_EQ(install->exe, fs::path("PXStudioRuntimeMMO.exe"));
}

TEST(InspectTest, ThirdPartyDllsInTheirOrder) {
  struct Case {
    std::vector<std::string> present;
    // Follows the inspector's own order, not that of creation or the alphabet: patch.dll is
    // created first, yet winmm.dll is reported first.
    std::vector<std::string> reported;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"patch.dll"}, {"patch.dll"}},
      {{"patch.dll", "winmm.dll"}, {"winmm.dll", "patch.dll"}},
#ifdef _WIN32
      {{"WINMM.DLL"}, {"winmm.dll"}},  // the system finds a name in any case, as the game would
#else
      {{"WINMM.DLL"}, {}},  // names are matched as spelled
#endif
  };
  for (const Case& c : cases) {
    GameFolder folder;
    folder.write_client();
    for (const std::string& name : c.present) touch(folder.root() / name);
    const auto install = inspect(folder.root());
    ASSERT_TRUE(install.has_value());
    EXPECT_EQ(install->third_party_files, c.reported) << ::testing::PrintToString(c.present);
  }
}

TEST(InspectTest, ADllFolderCountsAsPresent) {
  GameFolder folder;
  folder.write_client();
  // For these names existing is enough, unlike the executable, which has to be a regular file.
  fs::create_directory(folder.root() / "winmm.dll");
  EXPECT_THAT(inspect(folder.root())->third_party_files, ElementsAre("winmm.dll"));
}

TEST(LanguageTest, CodeOfAFileName) {
  struct Case {
    std::string name;
    // No value means the name is not that of a language file.
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"Word_en.pxw", "EN"},   {"Word_Fra.pxw", "FRA"},
      {"Word_E.pxw", "E"},     {"Word_1_.pxw", "1_"},
      {"Word_.pxw", {}},       {"Word_ENGL.pxw", {}},
      {"word_EN.pxw", {}},     {"Word_EN.PXW", {}},
      {"Word_EN.pxw.bak", {}}, {"Word_\xC3\xA9.pxw", "\xC3\xA9"},  // two bytes, kept as they are
      {"Word_\xFF.pxw", {}},                                       // not valid UTF-8
  };
  // A code is the part between "Word_" and ".pxw", with ASCII letters in upper case:
  // "Word_Fra.pxw" gives "FRA". An empty part and the four letters of "ENGL" are refused, and the
  // prefix and extension must match in case.
  for (const Case& c : cases) EXPECT_EQ(language_of_file(c.name), c.code) << c.name;
}

TEST(LanguageTest, InstalledLanguagesAndTheDefault) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> languages;
    // EN wins wherever it is installed; otherwise the first code in sorted order is taken, so FR
    // and DE give DE.
    std::optional<std::string> default_code;
  };
  const std::vector<Case> cases = {
      {{"Word_PT.pxw", "Word_de.pxw", "Word_EN.pxw"}, {"DE", "EN", "PT"}, "EN"},
      {{"Word_FR.pxw", "Word_DE.pxw"}, {"DE", "FR"}, "DE"},
      {{"Word_en.pxw", "Word_EN.pxw", "Manager.pxo"}, {"EN"}, "EN"},
      {{"World.pxo"}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    GameFolder folder;
    folder.write_client();
    // Word_en.pxw and Word_EN.pxw are two files or one depending on the file system; both must
    // lead to a single EN.
    for (const std::string& name : c.files) touch(folder.data() / name);
    const auto install = inspect(folder.root());
    ASSERT_TRUE(install.has_value());
    EXPECT_EQ(installed_languages(*install), c.languages) << ::testing::PrintToString(c.files);
    EXPECT_EQ(default_language(*install), c.default_code) << ::testing::PrintToString(c.files);
  }
}

TEST(LanguageTest, AFolderThatCannotBeListedHasNoLanguages) {
  ClientInstall install;
  // Only the root matters here. The failure to list its Data folder is swallowed and gives an
  // empty list, which in turn leaves no default.
  install.root = "/no/such/game";
  EXPECT_THAT(installed_languages(install), IsEmpty());
  EXPECT_EQ(default_language(install), std::nullopt);
}

TEST(SystemCheckTest, DirectXIsLookedForInTheWindowsFolder) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // under the Windows folder
    // Whether the DLL must be reported. A SysWOW64 folder marks a 64-bit Windows, where System32
    // holds the 64-bit DLLs, so a copy found there does not count.
    bool missing;
  };
  const std::vector<Case> cases = {
      {"in SysWOW64", {"SysWOW64/d3dx9_36.dll"}, false},
      {"in System32 without SysWOW64", {"System32/d3dx9_36.dll"}, false},
      // With a SysWOW64 folder the 32-bit DLL must be there.
      {"in System32 only", {"SysWOW64/other.dll", "System32/d3dx9_36.dll"}, true},
      {"nowhere", {"System32/other.dll"}, true},
  };
  for (const Case& c : cases) {
    testsupport::TempDir windows;
    for (const std::string& file : c.files) touch(windows.path() / file);
    // Points the check at the temporary folder, so the result does not depend on what the machine
    // itself has installed.
    const testsupport::EnvGuard env{{"WINDIR", windows.path().string()}};
    const std::vector<std::string> expected =
        c.missing ? std::vector<std::string>{"DirectX 9.0c End-User Runtime (d3dx9_36.dll)"}
                  : std::vector<std::string>{};
    EXPECT_EQ(missing_system_components(), expected) << c.name;
  }
}

TEST(SystemCheckTest, WithoutWindirTheDefaultFolderIsUsed) {
#ifdef _WIN32
  // "C:\Windows" is the system's own folder here: the answer is the one for that folder named.
  std::vector<std::string> named;
  {
    // The inner block ends this guard before the next one is made, so the two settings of WINDIR
    // do not overlap.
    const testsupport::EnvGuard env{{"WINDIR", "C:\\Windows"}};
    named = missing_system_components();
  }
  const testsupport::EnvGuard env{{"WINDIR", std::nullopt}};
  EXPECT_EQ(missing_system_components(), named);
#else
  // "C:\Windows" is no folder here, so the DLL is reported missing.
  const testsupport::EnvGuard env{{"WINDIR", std::nullopt}};
  EXPECT_THAT(missing_system_components(),
              ElementsAre("DirectX 9.0c End-User Runtime (d3dx9_36.dll)"));
#endif
}

TEST(InspectJsonTest, ExactText) {
  ClientInstall install;
  // The path holds backslashes and quotes, the two characters JSON must escape here: each
  // backslash is written as two and each quote gets one in front.
  install.root = "C:\\Games\\\"PX\"";
  install.exe = "C:\\Games\\\"PX\"\\PXStudioRuntimeMMO.exe";
  install.exe_sha256 = std::string(64, 'a');
  install.exe_size = 512;
  install.build = ClientBuild{BUILD_3903_TIMESTAMP};
  // Fixes the whole text: key order, two-space indents, an empty list kept on one line and no
  // newline at the end. A known build is written as its kind alone, without the time stamp.
  EXPECT_EQ(to_json(install),
            "{\n"
            "  \"root\": \"C:\\\\Games\\\\\\\"PX\\\"\",\n"
            "  \"exe\": \"C:\\\\Games\\\\\\\"PX\\\"\\\\PXStudioRuntimeMMO.exe\",\n"
            "  \"exe_sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"exe_size\": 512,\n"
                "  \"build\": {\n"
                "    \"kind\": \"build3903\"\n"
                "  },\n"
                "  \"third_party_files\": [],\n"
                "  \"repackaged\": false\n"
                "}");

  install.build = ClientBuild{77};
  install.third_party_files = {"winmm.dll", "patch.dll"};
  install.repackaged = true;
  const std::string json = to_json(install);
  // Only the part from the build on has changed, so a search for that piece is enough. An unknown
  // build adds its time stamp, and a filled list takes one line per name.
  EXPECT_NE(json.find("  \"build\": {\n"
                      "    \"kind\": \"unknown\",\n"
                      "    \"timestamp\": 77\n"
                      "  },\n"
                      "  \"third_party_files\": [\n"
                      "    \"winmm.dll\",\n"
                      "    \"patch.dll\"\n"
                      "  ],\n"
                      "  \"repackaged\": true\n"),
            std::string::npos)
      << json;
}

// Joins both halves, inspect and to_json, on a folder on disk, where the exact-text test fills in
// the fields by hand.
TEST(InspectJsonTest, ARealFolderAsInspectPrintsIt) {
  GameFolder folder;
  const Bytes exe = pe_executable();
  folder.write_client(exe);
  touch(folder.root() / "patch.dll");
  const auto install = inspect(folder.root());
  ASSERT_TRUE(install.has_value());
  // Paths as JSON strings: the system's separators, escaped where JSON needs it (Windows').
  const auto quoted = [](const fs::path& p) { return nlohmann::json(file::utf8(p)).dump(); };
  EXPECT_EQ(to_json(*install),
            "{\n  \"root\": " + quoted(folder.root()) +
                ",\n  \"exe\": " + quoted(folder.root() / "PXStudioRuntimeMMO.exe") +
                ",\n  \"exe_sha256\": \"" + digest::hex(digest::sha256(exe.span())) +
                "\",\n  \"exe_size\": 512,\n  \"build\": {\n    \"kind\": "
                "\"build3903\"\n  },\n  \"third_party_files\": [\n    "
                "\"patch.dll\"\n  ],\n  \"repackaged\": false\n}");
}

TEST(InspectJsonTest, APathThatIsNotUtf8CannotBeWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "paths are UTF-16 on Windows: no file name there is invalid UTF-8";
#endif
  ClientInstall install;
  // The byte 0xFF occurs nowhere in valid UTF-8, so this path has no JSON form and must be refused
  // rather than altered.
  install.root = "/games/\xFF";
  install.exe = "/games/\xFF/PXStudioRuntimeMMO.exe";
  try {
    (void)to_json(install);
    // Reached only when to_json did not throw. FAIL records the failure and returns, so the
    // handler below does not see it.
    FAIL() << "written";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

TEST(ClientErrorTest, DebugForms) {
  // The debug form puts its text in quotes and escapes the quotes inside it, while message() gives
  // an io error's text bare.
  EXPECT_EQ((ClientError{ClientError::Kind::missing, "/a \"b\"", {}}).debug_text(),
            "Missing(\"/a \\\"b\\\"\")");
  EXPECT_EQ((ClientError{ClientError::Kind::incomplete_data, {}, "Data.cch"}).debug_text(),
            "IncompleteData(\"Data.cch\")");
  const ClientError io{ClientError::Kind::io, {}, "Permission denied"};
  EXPECT_EQ(io.message(), "Permission denied");
  EXPECT_EQ(io.debug_text(), "Io(\"Permission denied\")");
}

// Only a regular file is the executable: a socket, or a named pipe behind a link, is none, and
// nothing is opened (a pipe's read would wait for a writer for ever).
TEST(InspectTest, ASpecialFileIsNoExecutable) {
#ifdef _WIN32
  GTEST_SKIP() << "named pipes and Unix sockets of this kind are POSIX's";
#else
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "named pipe" : "socket");
    GameFolder folder;
    folder.write_client();
    const fs::path exe = folder.root() / "PXStudioRuntimeMMO.exe";
    fs::remove(exe);
    int sock = -1;
    if (pipe) {
      const fs::path fifo = folder.root() / "fifo";
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      // The executable's name is a link to the pipe, so the check has to judge what the link leads
      // to and not the link itself.
      fs::create_symlink(fifo, exe);
    } else {
      sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_GE(sock, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // sun_path is a short fixed array. The strict comparison leaves room for the terminating
      // zero that strcpy writes as well.
      ASSERT_LT(exe.string().size(), sizeof address.sun_path);
      std::strcpy(address.sun_path, exe.c_str());
      // Binding is what creates the socket file under the executable's name.
      ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    const auto result = inspect(folder.root());
    // Closed before the assertions, since a failing ASSERT would return and leave the descriptor
    // open.
    if (sock >= 0) ::close(sock);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ClientError::Kind::no_executable);
    EXPECT_EQ(result.error().message(),
              "no PXStudioRuntimeMMO.exe found in " + folder.root().string());
  }
#endif
}

TEST(InspectTest, AnUnreadableExecutableIsTheSystemsError) {
#ifdef _WIN32
  GTEST_SKIP() << "this process's memory file stands in for a file that cannot be read";
#else
  GameFolder folder;
  folder.write_client();
  // A regular file that cannot be read from its start, even by root: this process's memory.
  const fs::path exe = folder.root() / "PXStudioRuntimeMMO.exe";
  fs::remove(exe);
  // The link leads to what the system reports as a regular file, so the file-type check passes and
  // the error comes from the read: offset 0 is an address that is not mapped.
  fs::create_symlink("/proc/self/mem", exe);
  const auto result = inspect(folder.root());
  ASSERT_FALSE(result.has_value());
  // A failed read must stay apart from not_pe: nothing is known about the contents, so the
  // system's own message is passed on.
  EXPECT_EQ(result.error().kind, ClientError::Kind::io);
  EXPECT_EQ(result.error().message(), "Input/output error");
#endif
}

}  // namespace
}  // namespace hollimar::client
