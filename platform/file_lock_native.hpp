// What each system gives the file lock (platform.hpp's FileLock and lock_file), on an open file
// or folder held as a descriptor or a handle. Inside the platform layer only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace hollimar::platform::file_lock {

inline constexpr std::intptr_t NO_FILE = -1;

// Opens what the lock is taken on for the lock file `path`, not inherited by children and shared
// with other openers. POSIX: the folder that holds the file, so the lock stays put when the file
// is removed or replaced. Windows: the file itself, created when missing and not shareable for
// deletion, so it cannot be removed or replaced while anyone has it open. Throws
// std::system_error, or error::Error (through refuse) for what is not a plain file.
std::intptr_t open(const std::filesystem::path& path);
void close(std::intptr_t lock);
// Takes the exclusive lock without waiting: false when another open of it holds it.
bool try_lock(std::intptr_t lock);
// The first bytes of the lock file (also while another holds the lock); empty when they cannot
// be read, also when something other than a plain file stands at `path`.
std::string read_head(std::intptr_t lock, const std::filesystem::path& path);
// Replaces the lock file's whole content, once the lock is held; POSIX makes the file when it
// is missing. Nothing is written through a link. Throws as open does.
void write_whole(std::intptr_t lock, const std::filesystem::path& path, std::string_view text);

// What can stand at the lock file's path that is not a plain file of its own.
enum class Unfit { link, folder, special, hard_link };

// Throws error::Error naming what stands at the path: the lock file is never written through it.
[[noreturn]] void refuse(Unfit what);

}  // namespace hollimar::platform::file_lock
