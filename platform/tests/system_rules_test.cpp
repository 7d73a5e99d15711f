// Both systems' rules for search paths, program names, command lines and the tunnel tool, run
// on either system: the Windows rules are plain text functions tested here too.
#include "platform/system_rules.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/tunnel_tool.hpp"

namespace hollimar::platform {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Separators split and never merge, so n of them outside quotes give n + 1 entries: ":/a::/b:" has
// four and yields five, three of them empty. An empty list is one empty entry. Quotes mean
// something on Windows only; on POSIX they are part of the name.
TEST(SplitPathListTest, EachSystemsSeparatorsAndQuotes) {
  struct Case {
    System system;
    std::string value;
    Strings entries;
  };
  const std::vector<Case> cases = {
      {System::posix, "", {""}},
      {System::posix, "/bin:/usr/bin", {"/bin", "/usr/bin"}},
      {System::posix, ":/a::/b:", {"", "/a", "", "/b", ""}},
      {System::posix, "/a;b:\"/c", {"/a;b", "\"/c"}},
      {System::windows, "", {""}},
      {System::windows, "C:\\a;D:\\b", {"C:\\a", "D:\\b"}},
      {System::windows, ";C:\\a;;", {"", "C:\\a", "", ""}},
      // A quoted part keeps its ";"; the quotes go.
      {System::windows, "\"C:\\x;y\";D:\\z", {"C:\\x;y", "D:\\z"}},
      {System::windows, "C:\\Program\" \"Files;\"\"", {"C:\\Program Files", ""}},
      // An unclosed quote runs to the end.
      {System::windows, "C:\\a;\"D:\\b;c", {"C:\\a", "D:\\b;c"}},
      {System::windows, "C:\\a:D:\\b", {"C:\\a:D:\\b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_path_list(c.value, c.system), c.entries)
        << (c.system == System::windows ? "windows: " : "posix: ") << c.value;
  }
}

// On Windows a path needs both a drive letter and a slash after the colon, or two leading slashes.
// "C:tools" depends on the current folder of that drive and "\tools" on the current drive, so
// neither counts. Only "//server/share" is absolute on both systems.
TEST(AbsolutePathTextTest, WhatNamesTheSameFileFromAnyFolder) {
  struct Case {
    std::string path;
    bool posix;
    bool windows;
  };
  const std::vector<Case> cases = {
      {"/usr/bin", true, false},
      {"C:\\Tools", false, true},
      {"c:/tools", false, true},
      {"\\\\server\\share", false, true},
      {"//server/share", true, true},
      {"C:", false, false},
      {"C:tools", false, false},
      {"\\tools", false, false},
      {"tools", false, false},
      {".", false, false},
      {"", false, false},
      {"1:\\x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_absolute_path_text(c.path, System::posix), c.posix) << c.path;
    EXPECT_EQ(is_absolute_path_text(c.path, System::windows), c.windows) << c.path;
  }
}

// An unset and an empty PATHEXT both fall back to the same four extensions, and empty entries in
// the list are skipped. A name that has an extension is returned alone, even if PATHEXT does not
// list it: "tool.exe" stays with only ".COM" given.
TEST(WindowsProgramNamesTest, AnExtensionIsKeptElsePathextIsTried) {
  struct Case {
    std::string name;
    std::optional<std::string> pathext;
    Strings names;
  };
  const std::vector<Case> cases = {
      {"tool", std::nullopt, {"tool.COM", "tool.EXE", "tool.BAT", "tool.CMD"}},
      {"tool", "", {"tool.COM", "tool.EXE", "tool.BAT", "tool.CMD"}},
      {"tool", ".EXE;;.PS1", {"tool.EXE", "tool.PS1"}},
      {"tool.exe", ".COM", {"tool.exe"}},
      {"archive.tar.gz", std::nullopt, {"archive.tar.gz"}},
      // A dot in a folder name is no extension; nor is a dot at the end.
      {"C:\\my.tools\\tool", ".EXE", {"C:\\my.tools\\tool.EXE"}},
      {"tool.", ".EXE", {"tool..EXE"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windows_program_names(c.name, c.pathext), c.names) << c.name;
  }
}

TEST(WindowsCommandLineTest, ArgumentsAreQuotedOnlyWhereTheParserNeedsIt) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"-Key=value", "-Key=value"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      // Backslashes alone stay as they are; before a quote each is doubled.
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"x\\\\ y", "\"x\\\\ y\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;

  // The program is always put in quotes, while arguments follow the rule above.
  EXPECT_EQ(windows_command_line("C:\\Program Files\\tool.exe", {"tunnel", "--url", "a b"}),
            "\"C:\\Program Files\\tool.exe\" tunnel --url \"a b\"");
  // No arguments leave no space at the end, and the program is quoted although it has no space.
  EXPECT_EQ(windows_command_line("C:\\t.exe", {}), "\"C:\\t.exe\"");
}

TEST(TunnelToolRulesTest, NamesAndReleaseFilesOfEachSystem) {
  EXPECT_EQ(tunnel_tool_file_name(System::posix), "cloudflared");
  EXPECT_EQ(tunnel_tool_file_name(System::windows), "cloudflared.exe");
  EXPECT_EQ(tunnel_tool_release_asset(System::posix), "cloudflared-linux-amd64");
  EXPECT_EQ(tunnel_tool_release_asset(System::windows), "cloudflared-windows-amd64.exe");
  EXPECT_EQ(not_native_program_message(System::posix),
            "the downloaded cloudflared file is not a Linux program");
  EXPECT_EQ(not_native_program_message(System::windows),
            "the downloaded cloudflared file is not a Windows program");
}

// Both conditions must hold: at least 1,000,000 bytes, with that size itself included, and the
// first bytes of the system asked about.
TEST(TunnelToolRulesTest, AProgramIsAMillionBytesWithTheSystemsMagic) {
  // Written in two pieces because a hexadecimal escape takes every hex digit after it: in one
  // piece the E would become part of the number.
  const std::string elf =
      "\x7F"
      "ELF";
  struct Case {
    std::string head;
    std::uint64_t size;
    bool posix;
    bool windows;
  };
  // Two bytes are enough for Windows, as "MZ" alone passes; POSIX wants all four. Letter case
  // counts, and a head that is too short or empty is refused, not read past its end.
  const std::vector<Case> cases = {
      {"MZ\x90\x00", 1'000'000, false, true},
      {"MZ\x90\x00", 999'999, false, false},
      {"MZ", 5'000'000, false, true},
      {elf, 1'000'000, true, false},
      {elf, 999'999, false, false},
      {"mz\x90\x00", 1'000'000, false, false},
      {"M", 1'000'000, false, false},
      {"", 1'000'000, false, false},
      {"\x7F"
       "EL",
       1'000'000, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_native_program(c.head, c.size, System::posix), c.posix)
        << c.head << " " << c.size;
    EXPECT_EQ(looks_like_native_program(c.head, c.size, System::windows), c.windows)
        << c.head << " " << c.size;
  }
}

// The installed tool comes first, then the two program folders, each with a "cloudflared" folder
// inside, then the entries of the search path in their order. Nothing is looked up on disk: these
// folders need not exist for the list to name them.
TEST(TunnelToolRulesTest, CandidatesInOrderWithTheSystemsPathRules) {
  // A relative path on purpose: the installed path is passed on as given, and only search path
  // entries have to be absolute.
  const fs::path installed = fs::path("data") / "bin" / "cloudflared.exe";
  ToolSearchFolders folders;
  folders.program_files_x86 = fs::path("C:\\Program Files (x86)");
  folders.program_files = fs::path("C:\\Program Files");
  // Of these eight entries three remain. The empty ones, "relative", "D:tools" and "\rooted"
  // depend on the current folder or drive and are dropped; the quoted entry keeps its semicolon.
  folders.path = ";relative;\"C:\\with;semicolon\";C:\\Tools;;D:tools;\\rooted;\\\\srv\\share";
  EXPECT_EQ(tunnel_tool_candidates(installed, folders, System::windows),
            (std::vector<fs::path>{
                installed,
                fs::path("C:\\Program Files (x86)") / "cloudflared" / "cloudflared.exe",
                fs::path("C:\\Program Files") / "cloudflared" / "cloudflared.exe",
                fs::path("C:\\with;semicolon") / "cloudflared.exe",
                fs::path("C:\\Tools") / "cloudflared.exe",
                fs::path("\\\\srv\\share") / "cloudflared.exe",
            }));

  // Unset variables add nothing.
  const ToolSearchFolders none;
  // Even without any folders the list is not empty: the installed path is always in it.
  EXPECT_EQ(tunnel_tool_candidates(installed, none, System::windows),
            std::vector<fs::path>{installed});

  ToolSearchFolders posix;
  posix.program_files = fs::path("/pf");
  // The quotes belong to the last entry here, so it starts with a quote and not with "/", and is
  // dropped as relative.
  posix.path = ":relative:/first::/second:\"/quoted\"";
  // A program folder is used on this system too when it is set, and the file name has no ".exe".
  EXPECT_EQ(
      tunnel_tool_candidates("/d/bin/cloudflared", posix, System::posix),
      (std::vector<fs::path>{"/d/bin/cloudflared", fs::path("/pf/cloudflared/cloudflared"),
                             fs::path("/first/cloudflared"), fs::path("/second/cloudflared")}));
}

}  // namespace
}  // namespace hollimar::platform
