// What the quick-tunnel tool looks like on each system: its file and release names, how a
// downloaded copy is recognised as a program, and where a copy on this PC is looked for. Both
// systems' rules are built everywhere; the defaults are this system's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_rules.hpp"

namespace hollimar::platform {

// "cloudflared" here, "cloudflared.exe" on Windows.
std::string tunnel_tool_file_name(System system = THIS_SYSTEM);
// The tool's release file built for the system ("cloudflared-linux-amd64",
// "cloudflared-windows-amd64.exe").
std::string tunnel_tool_release_asset(System system = THIS_SYSTEM);
// Whether a file of `size` bytes beginning with `head` is a program of the system: at least
// 1,000,000 bytes beginning 0x7F "ELF" here, "MZ" on Windows. Four bytes of head suffice.
bool looks_like_native_program(std::string_view head, std::uint64_t size,
                               System system = THIS_SYSTEM);
// The failure when a downloaded tool is not such a program.
std::string not_native_program_message(System system = THIS_SYSTEM);

// The environment the tool is looked for in; unset variables are nullopt.
struct ToolSearchFolders {
  std::optional<std::filesystem::path> program_files_x86;  // ProgramFiles(x86)
  std::optional<std::filesystem::path> program_files;      // ProgramFiles
  std::optional<std::string> path;                         // PATH, as UTF-8
};

// This process's values of those variables.
ToolSearchFolders tool_search_folders();

// Where a copy of the tool may be, in the order it is looked for: `installed` (the data
// directory's copy), ProgramFiles(x86) and ProgramFiles each joined with cloudflared/<file
// name>, then each PATH entry (split by the system's rules) joined with the file name. Empty and
// relative PATH entries are skipped, so a copy under the working folder is never picked up.
std::vector<std::filesystem::path> tunnel_tool_candidates(const std::filesystem::path& installed,
                                                          const ToolSearchFolders& folders,
                                                          System system = THIS_SYSTEM);

}  // namespace hollimar::platform
