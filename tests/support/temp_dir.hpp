// A fresh folder for one test under the system's temporary folder, removed with everything in
// it when the test ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace hollimar::testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file at a path relative to the folder, creating parent folders.
  std::filesystem::path write(const std::filesystem::path& relative,
                              std::span<const std::uint8_t> bytes) const;
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace hollimar::testsupport
