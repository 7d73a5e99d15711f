/*
 * Recognises an installed game client from a path and describes what it finds. `inspect` settles
 * on the root folder, checks the executable and the required data entries, then takes the build
 * timestamp, hash and size from a single read of the executable. Its refusals come back as a
 * `ClientError` value, which `message` and `debug_text` put into words. The resulting
 * `ClientInstall` feeds `to_json` and the language functions, which look at the name tables in its
 * `Data` folder. The functions keep no state between calls, so each answer reflects the disk at
 * that moment.
 */
#include "client/inspect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "platform/file.hpp"
#include "platform/platform.hpp"

namespace hollimar::client {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t MACHINE_I386 = 0x014C;
constexpr std::size_t HEADER_OFFSET_FIELD = 0x3C;  // e_lfanew

// Attributes that cannot be read count as absence, as for a missing entry.
bool readable(const fs::path& path) {
  // Both tests are needed: when attributes cannot be determined the status has the type `unknown`,
  // which `fs::exists` accepts, and only `ec` reveals the failure.
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

// Callers fill either `path` or `detail`, whichever the texts for that kind read; the other stays
// empty.
ClientError error_of(ClientError::Kind kind, fs::path path, std::string detail = {}) {
  return ClientError{kind, std::move(path), std::move(detail)};
}

// Checked here because the JSON library's `dump` throws on invalid UTF-8 by default; this way the
// error says that a path is at fault.
std::string json_path(const fs::path& path) {
  std::string text = file::utf8(path);
  if (!text::is_valid_utf8(text)) throw error::Error("path contains invalid UTF-8 characters");
  return text;
}

}  // namespace

// Doubled braces are literal ones in a fmt string, so a timestamp of 5 gives `Unknown { timestamp:
// 5 }`.
std::string ClientBuild::debug_text() const {
  if (is_3903()) return "Build3903";
  return fmt::format("Unknown {{ timestamp: {} }}", timestamp);
}

std::string ClientError::message() const {
  switch (kind) {
    case Kind::missing:
      return fmt::format("{} does not exist", file::utf8(path));
    case Kind::no_executable:
      return fmt::format("no {} found in {}", CLIENT_EXE, file::utf8(path));
    case Kind::not_pe:
      return fmt::format("{} is not a valid 32-bit Windows executable", file::utf8(path));
    case Kind::incomplete_data:
      return fmt::format("the game data is incomplete: {} is missing", detail);
    case Kind::io:
      return detail;
  }
  // Reached only by a kind that no case handles; the switch has no default.
  return detail;
}

// Uses the same field for each kind as `message` does, so a new kind needs a case in both.
std::string ClientError::debug_text() const {
  switch (kind) {
    case Kind::missing:
      return "Missing(" + text::quote(file::utf8(path)) + ")";
    case Kind::no_executable:
      return "NoExecutable(" + text::quote(file::utf8(path)) + ")";
    case Kind::not_pe:
      return "NotPe(" + text::quote(file::utf8(path)) + ")";
    case Kind::incomplete_data:
      return "IncompleteData(" + text::quote(detail) + ")";
    case Kind::io:
      return "Io(" + text::quote(detail) + ")";
  }
  return {};
}

// Follows the PE layout from the header offset h. With h = 0x80 the signature is at 0x80, the
// machine at 0x84 and the timestamp at 0x88, so the file needs at least 0x8C bytes. Each length
// check stands before the read it protects.
std::optional<std::uint32_t> pe_timestamp(std::string_view bytes) {
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // Sums in 64 bits: a header offset near 2^32 cannot wrap around.
  const std::uint64_t len = data.size();
  // 64 bytes is the size of the DOS header, and makes the four-byte offset field at 0x3C to 0x3F
  // readable.
  if (len < 64 || data[0] != 'M' || data[1] != 'Z') return std::nullopt;
  const std::uint64_t h = bytes::u32_at(data, HEADER_OFFSET_FIELD);
  // 0x4550 is `PE` followed by two zero bytes, read as a little-endian number.
  if (h + 4 > len || bytes::u32_at(data, h) != 0x4550) return std::nullopt;
  if (h + 6 > len || bytes::u16_at(data, h + 4) != MACHINE_I386) return std::nullopt;
  if (h + 12 > len) return std::nullopt;
  return bytes::u32_at(data, h + 8);
}

// The order of the checks decides which error a folder with several problems gets: missing path,
// then executable, then data, then the executable's content. For a path to a file only its parent
// folder counts, whatever the file is called.
std::expected<ClientInstall, ClientError> inspect(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::unexpected(error_of(ClientError::Kind::missing, path));

  ClientInstall install;
  if (fs::is_directory(status)) {
    install.root = path;
  } else {
    // A bare file name has the empty parent: the current folder.
    install.root = path.parent_path();
  }

  install.exe = install.root / CLIENT_EXE;
  // Only a regular file (links followed): reading a pipe or a device would never end.
  const fs::file_status exe_status = fs::status(install.exe, ec);
  if (ec || !fs::is_regular_file(exe_status)) {
    return std::unexpected(error_of(ClientError::Kind::no_executable, install.root));
  }

  // Stops at the first missing entry, so the error names one even if more are absent.
  for (std::string_view entry : REQUIRED_DATA_ENTRIES) {
    if (!readable(install.root / entry)) {
      return std::unexpected(error_of(ClientError::Kind::incomplete_data, {}, std::string(entry)));
    }
  }

  std::string bytes;
  try {
    // Timestamp, hash and size all come from this one buffer, so they describe the same content
    // even if the file is replaced meanwhile.
    bytes = file::read_all(install.exe);
  } catch (const std::exception& e) {
    return std::unexpected(error_of(ClientError::Kind::io, {}, e.what()));
  }

  const auto timestamp = pe_timestamp(bytes);
  if (!timestamp) return std::unexpected(error_of(ClientError::Kind::not_pe, install.exe));
  // An unfamiliar timestamp is not an error: the install is still returned, and its build reports
  // itself as unknown.
  install.build = ClientBuild{*timestamp};
  install.exe_sha256 = digest::sha256_hex(bytes);
  install.exe_size = bytes.size();
  for (std::string_view dll : THIRD_PARTY_DLLS) {
    if (file_in_folder(install.root, dll)) install.third_party_files.emplace_back(dll);
  }
  install.repackaged = install.exe_sha256 == REPACKAGED_EXE_SHA256;
  return install;
}

// `ordered_json` prints keys in the order they are assigned here. Throws if either path is not
// valid UTF-8.
std::string to_json(const ClientInstall& install) {
  nlohmann::ordered_json build = {{"kind", install.build.is_3903() ? "build3903" : "unknown"}};
  if (!install.build.is_3903()) build["timestamp"] = install.build.timestamp;
  nlohmann::ordered_json json;
  json["root"] = json_path(install.root);
  json["exe"] = json_path(install.exe);
  json["exe_sha256"] = install.exe_sha256;
  json["exe_size"] = install.exe_size;
  json["build"] = std::move(build);
  // Created up front so that an install without such files shows an empty array instead of lacking
  // the key.
  json["third_party_files"] = nlohmann::ordered_json::array();
  for (const std::string& file : install.third_party_files)
    json["third_party_files"].push_back(file);
  json["repackaged"] = install.repackaged;
  return json.dump(2);
}

std::vector<std::string> missing_system_components() {
  const fs::path windows = platform::env_path("WINDIR").value_or(fs::path("C:\\Windows"));
  // 32-bit system DLLs live in SysWOW64 on 64-bit Windows.
  std::error_code ec;
  // An error while checking SysWOW64 reads as false and falls back to System32, the right place on
  // 32-bit Windows.
  const fs::path system =
      fs::is_directory(windows / "SysWOW64", ec) ? windows / "SysWOW64" : windows / "System32";
  if (file_in_folder(system, "d3dx9_36.dll")) return {};
  return {std::string(DIRECTX_COMPONENT)};
}

// The fixed parts take 9 bytes, so the accepted sizes of 10 to 12 leave a code of one to three:
// `Word_en.pxw` gives `EN`, while `Word_.pxw` is refused. The prefix and suffix must match in
// case; only the code is converted.
std::optional<std::string> language_of_file(std::string_view name) {
  constexpr std::string_view prefix = "Word_";
  constexpr std::string_view suffix = ".pxw";
  if (!text::is_valid_utf8(name)) return std::nullopt;
  if (name.size() < prefix.size() + suffix.size() + 1 ||
      name.size() > prefix.size() + suffix.size() + 3 || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  return text::to_upper_ascii(
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

std::vector<std::string> installed_languages(const ClientInstall& install) {
  std::vector<std::string> codes;
  std::error_code ec;
  fs::directory_iterator it(install.root / "Data", ec);
  // A folder that cannot be listed has no name tables; an entry that cannot be read is skipped.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (auto code = language_of_file(file::utf8(it->path().filename()))) {
      codes.push_back(std::move(*code));
    }
  }
  // `unique` drops only adjacent duplicates, so the sort must come first. Duplicates arise where
  // file names are case-sensitive: `Word_en.pxw` and `Word_EN.pxw` both give `EN`.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

// Falls back to the first code in sorted order, so the choice does not depend on how the folder
// happens to be listed. Empty when no name table is found.
std::optional<std::string> default_language(const ClientInstall& install) {
  const std::vector<std::string> codes = installed_languages(install);
  if (std::find(codes.begin(), codes.end(), DEFAULT_LANGUAGE) != codes.end()) {
    return std::string(DEFAULT_LANGUAGE);
  }
  if (codes.empty()) return std::nullopt;
  return codes.front();
}

// Links are followed, so a link whose target is gone counts as absent.
bool file_in_folder(const fs::path& folder, std::string_view name) {
  return readable(folder / name);
}

}  // namespace hollimar::client
