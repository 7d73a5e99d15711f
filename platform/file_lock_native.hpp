// What each system gives the file lock (platform.hpp's FileLock and lock_file), on an open file
// held as a descriptor or a handle. Inside the platform layer only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hollimar::platform::file_lock {

inline constexpr std::intptr_t NO_FILE = -1;

// Opens the file for reading and writing, created when missing, not inherited by children and
// shared with other openers. Throws std::system_error.
std::intptr_t open(const std::filesystem::path& path);
void close(std::intptr_t file);
// Takes the exclusive lock without waiting: false when another open of the file holds it.
bool try_lock(std::intptr_t file);
// The first bytes of the file (also while another holds the lock).
std::string read_head(std::intptr_t file);
// Replaces the file's whole content.
void write_whole(std::intptr_t file, std::string_view text);

}  // namespace hollimar::platform::file_lock
