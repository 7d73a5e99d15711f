/*
 * Holds the rules for the cloudflared tool as functions of a System value, so one system's rules
 * can be exercised on the other. A search first takes a snapshot of the environment with
 * tool_search_folders, then tunnel_tool_candidates turns it into an ordered list of paths without
 * checking that they exist. Separately, looks_like_native_program judges a file from its first
 * bytes and full size.
 */
#include "platform/tunnel_tool.hpp"

#include "platform/file.hpp"
#include "platform/platform.hpp"

namespace hollimar::platform {

namespace fs = std::filesystem;

namespace {

// Smaller files are no build of the tool, whatever they begin with.
constexpr std::uint64_t MIN_PROGRAM_BYTES = 1'000'000;

}  // namespace

std::string tunnel_tool_file_name(System system) {
  return system == System::windows ? "cloudflared.exe" : "cloudflared";
}

std::string tunnel_tool_release_asset(System system) {
  return system == System::windows ? "cloudflared-windows-amd64.exe" : "cloudflared-linux-amd64";
}

bool looks_like_native_program(std::string_view head, std::uint64_t size, System system) {
  // The ELF magic is split into two literals because a hex escape takes in every hex digit after
  // it: in one literal the E would join \x7F.
  const std::string_view magic = system == System::windows ? std::string_view("MZ")
                                                           : std::string_view(
                                                                 "\x7F"
                                                                 "ELF");
  // A head shorter than the magic, even an empty one, fails here whatever the size.
  return size >= MIN_PROGRAM_BYTES && head.starts_with(magic);
}

std::string not_native_program_message(System system) {
  return std::string("the downloaded cloudflared file is not a ") +
         (system == System::windows ? "Windows" : "Linux") + " program";
}

ToolSearchFolders tool_search_folders() {
  ToolSearchFolders folders;
  folders.program_files_x86 = env_path("ProgramFiles(x86)");
  folders.program_files = env_path("ProgramFiles");
  if (auto path = env_path("PATH")) folders.path = file::utf8(*path);
  return folders;
}

std::vector<fs::path> tunnel_tool_candidates(const fs::path& installed,
                                             const ToolSearchFolders& folders, System system) {
  const std::string name = tunnel_tool_file_name(system);
  std::vector<fs::path> candidates{installed};
  for (const auto& folder : {folders.program_files_x86, folders.program_files}) {
    if (folder) candidates.push_back(*folder / "cloudflared" / name);
  }
  if (folders.path) {
    for (const std::string& entry : split_path_list(*folders.path, system)) {
      // A relative entry names a folder under wherever the program was started.
      if (!is_absolute_path_text(entry, system)) continue;
      candidates.push_back(file::path_from_utf8(entry) / name);
    }
  }
  // `installed` went in unconditionally, so the list is never empty; duplicates are kept.
  return candidates;
}

}  // namespace hollimar::platform
