// Whole-file reads for data and settings files: one call, the bytes or an error carrying the
// operating system's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace hollimar::file {

// Reads the whole file. Throws error::Error with the system's message ("No such file or
// directory", "Is a directory", ...) when it cannot be opened or read.
std::string read_all(const std::filesystem::path& path);

// Reads the file from start to end in pieces of at most `piece_bytes` through one buffer,
// handing each piece to `take`. Throws as `read_all` does.
void read_pieces(const std::filesystem::path& path, std::size_t piece_bytes,
                 const std::function<void(std::span<const std::uint8_t>)>& take);

}  // namespace hollimar::file
