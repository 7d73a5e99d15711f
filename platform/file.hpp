// Whole-file reads for data and settings files: one call, the bytes or an error carrying the
// operating system's message. Also how a path meets text and the C library's files, the same on
// every system: paths are UTF-8 text to the program (Windows names them in UTF-16).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace hollimar::file {

// The path as UTF-8 text, for SQLite, log lines and messages: its bytes as they are on Linux;
// on Windows a lone UTF-16 surrogate, which names may hold, becomes U+FFFD.
std::string utf8(const std::filesystem::path& path);
// The path that UTF-8 text names (a command-line value, a setting): the bytes as they are on
// Linux; on Windows an invalid sequence becomes U+FFFD.
std::filesystem::path path_from_utf8(std::string_view text);

// Opens a file as std::fopen does, for the modes "r", "w" and "a" with "b", "+" and "x" (a file
// that must not exist yet); on failure nullptr with errno set. The name reaches the system whole,
// and on Windows too the open file may be read, written, renamed or deleted by others.
std::FILE* open(const std::filesystem::path& path, const char* mode);

#ifdef _WIN32
// The C library's number (as std::generic_category reads it) for a Windows error code that
// opening or starting a file meets, so the user reads the same words as on Linux; 0 for others.
int errno_of_system_error(unsigned long error);
#endif

// Reads the whole file. Throws error::Error with the system's message ("No such file or
// directory", "Is a directory", ...) when it cannot be opened or read.
std::string read_all(const std::filesystem::path& path);

// Reads the file from start to end in pieces of at most `piece_bytes` through one buffer,
// handing each piece to `take`. Throws as `read_all` does.
void read_pieces(const std::filesystem::path& path, std::size_t piece_bytes,
                 const std::function<void(std::span<const std::uint8_t>)>& take);

}  // namespace hollimar::file
