// What the quick-tunnel tool looks like on each system: its release file, how a downloaded
// copy is recognised as a program, and how the search path is split.
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace hollimar::platform {

namespace {

// Smaller files are no build of the tool, whatever they begin with.
constexpr std::uint64_t MIN_PROGRAM_BYTES = 1'000'000;

}  // namespace

#ifdef _WIN32

std::string tunnel_tool_release_asset() { return "cloudflared-windows-amd64.exe"; }

bool looks_like_native_program(std::string_view head, std::uint64_t size) {
  return size >= MIN_PROGRAM_BYTES && head.starts_with("MZ");
}

std::string not_native_program_message() {
  return "the downloaded cloudflared file is not a Windows program";
}

std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> entries(1);
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      entries.emplace_back();
    } else {
      entries.back().push_back(c);
    }
  }
  return entries;
}

#else

std::string tunnel_tool_release_asset() { return "cloudflared-linux-amd64"; }

bool looks_like_native_program(std::string_view head, std::uint64_t size) {
  return size >= MIN_PROGRAM_BYTES && head.starts_with(
                                          "\x7F"
                                          "ELF");
}

std::string not_native_program_message() {
  return "the downloaded cloudflared file is not a Linux program";
}

std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (;;) {
    const auto colon = value.find(':', start);
    entries.emplace_back(
        value.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return entries;
}

#endif

}  // namespace hollimar::platform
