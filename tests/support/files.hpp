// Small file helpers for tests: read a whole file, write an executable shell script.
#pragma once

#include <filesystem>
#include <string>

namespace hollimar::testsupport {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes "#!/bin/sh", then `body`, as a program only its owner may run, creating the folders
// on the way.
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace hollimar::testsupport
