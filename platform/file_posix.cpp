// Paths and files on Linux: a path is its bytes.
#include "platform/file.hpp"

namespace hollimar::file {

std::string utf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::FILE* open(const std::filesystem::path& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

}  // namespace hollimar::file
