// Whole-file reads for data and settings files: one call, the bytes or an error carrying the
// operating system's message.
#pragma once

#include <filesystem>
#include <string>

namespace hollimar::file {

// Reads the whole file. Throws error::Error with the system's message ("No such file or
// directory", "Is a directory", ...) when it cannot be opened or read.
std::string read_all(const std::filesystem::path& path);

}  // namespace hollimar::file
