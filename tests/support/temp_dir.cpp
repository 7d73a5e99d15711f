#include "tests/support/temp_dir.hpp"

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "base/random.hpp"

namespace hollimar::testsupport {

namespace fs = std::filesystem;

// A random name and a folder creation that fails when the name is taken make the folder the
// test's own on every system, without the POSIX-only mkdtemp.
TempDir::TempDir() {
  const auto base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto candidate =
        base / ("hollimar-test-" + random::symbols("abcdefghijklmnopqrstuvwxyz0123456789", 12));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

namespace {

// Removes what can be removed, deepest first, from one listing taken before. Not
// fs::remove_all: the Windows C++ runtime's never returns (under wine) while a file in the
// folder is still open, such as the process-wide log file, which keeps its name until closed.
void remove_tree(const fs::path& root) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) fs::remove(*entry, ec);
  fs::remove(root, ec);
}

}  // namespace

TempDir::~TempDir() { remove_tree(path_); }

fs::path TempDir::write(const fs::path& relative, std::span<const std::uint8_t> bytes) const {
  const auto target = path_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

fs::path TempDir::write(const fs::path& relative, std::string_view bytes) const {
  return write(relative,
               std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace hollimar::testsupport
