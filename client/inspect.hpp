// Game folder inspection: where the client and its executable are, which build it is (by the
// time stamp of its PE header), its digest, foreign DLLs next to it, the languages of its name
// tables, and whether Windows has the DirectX runtime the 32-bit client loads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/launch_line.hpp"

namespace hollimar::client {

// Tested in this order; joined onto the game folder as written.
inline constexpr std::array<std::string_view, 4> REQUIRED_DATA_ENTRIES = {
    "Data.cch", "Data", "Data/World.pxo", "Data/Global.pxo"};
inline constexpr std::array<std::string_view, 2> THIRD_PARTY_DLLS = {"winmm.dll", "patch.dll"};
// 2016-02-18 12:39:04 UTC.
inline constexpr std::uint32_t BUILD_3903_TIMESTAMP = 0x56C5BB68;
// The SHA-256 of the one known repackaged client executable; a match is only reported. Its
// value is not known to this project: this stand-in matches no real file until it is set.
inline constexpr std::string_view REPACKAGED_EXE_SHA256 =
    "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view DEFAULT_LANGUAGE = "EN";
inline constexpr std::string_view DIRECTX_COMPONENT =
    "DirectX 9.0c End-User Runtime (d3dx9_36.dll)";

// The build, from the PE header's time stamp: 3903 or another one.
struct ClientBuild {
  std::uint32_t timestamp = 0;

  bool is_3903() const { return timestamp == BUILD_3903_TIMESTAMP; }
  // "Build3903" or "Unknown { timestamp: N }", as log fields show it.
  std::string debug_text() const;
  bool operator==(const ClientBuild&) const = default;
};

struct ClientInstall {
  std::filesystem::path root;  // the folder given, or the folder of the file given
  std::filesystem::path exe;   // root / CLIENT_EXE
  std::string exe_sha256;      // 64 lower-case hexadecimal characters
  std::uint64_t exe_size = 0;
  ClientBuild build;
  std::vector<std::string> third_party_files;  // of THIRD_PARTY_DLLS, in their order
  bool repackaged = false;
  bool operator==(const ClientInstall&) const = default;
};

// Why a folder is not a usable game folder.
struct ClientError {
  enum class Kind { missing, no_executable, not_pe, incomplete_data, io };
  Kind kind = Kind::missing;
  std::filesystem::path path;  // missing, no_executable, not_pe
  std::string detail;          // incomplete_data: the entry; io: the system's message

  // "{} does not exist", "no PXStudioRuntimeMMO.exe found in {}", "{} is not a valid 32-bit
  // Windows executable", "the game data is incomplete: {} is missing", or the system's text.
  std::string message() const;
  // Missing("path"), IncompleteData("Data.cch"), ...: for developers.
  std::string debug_text() const;
  bool operator==(const ClientError&) const = default;
};

// Checks the folder (or the folder of the file) named by `path`. The executable is read once.
std::expected<ClientInstall, ClientError> inspect(const std::filesystem::path& path);

// The time stamp of a 32-bit (Intel 386) PE executable's COFF header; nothing when the bytes
// are no such executable.
std::optional<std::uint32_t> pe_timestamp(std::string_view bytes);

// The pretty JSON of `inspect` (two spaces per level, keys in declaration order). Throws
// "path contains invalid UTF-8 characters" for a path that cannot be written.
std::string to_json(const ClientInstall& install);

// Descriptions of the missing system components; empty when everything is present.
std::vector<std::string> missing_system_components();

// The language code of a name-table file name ("Word_en.pxw" gives "EN"), or nothing.
std::optional<std::string> language_of_file(std::string_view file_name);
// The codes of the client's name tables, sorted, without duplicates.
std::vector<std::string> installed_languages(const ClientInstall& install);
// EN when installed, else the first installed code, else nothing.
std::optional<std::string> default_language(const ClientInstall& install);

// True when the attributes of folder / name can be read (files and folders alike).
bool file_in_folder(const std::filesystem::path& folder, std::string_view name);

}  // namespace hollimar::client
