/*
 * Reads whole files and writes runnable scripts, both in binary mode so that no line ending is
 * translated.
 */
#include "tests/support/files.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hollimar::testsupport {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const fs::path& path, const std::string& body) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  {
    // The inner scope closes the file before it is made executable and handed to a caller who may
    // run it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  // Replaces the whole mode, giving 0700.
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace hollimar::testsupport
