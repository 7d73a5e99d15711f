#include "base/file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "base/error.hpp"

namespace hollimar::file {

namespace {

[[noreturn]] void fail_errno(int code) {
  throw error::Error(std::generic_category().message(code));
}

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string read_all(const std::filesystem::path& path) {
  // The C library sets errno on both systems we build for, which gives the user the
  // system's own words for a missing file or a folder named by mistake.
  errno = 0;
  std::unique_ptr<std::FILE, CloseFile> f(std::fopen(path.string().c_str(), "rb"));
  if (!f) fail_errno(errno != 0 ? errno : EIO);
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
    out.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(f.get())) fail_errno(errno != 0 ? errno : EIO);
      break;
    }
  }
  return out;
}

}  // namespace hollimar::file
