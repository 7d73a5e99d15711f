#include "platform/file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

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
  std::string out;
  read_pieces(path, 64 * 1024, [&](std::span<const std::uint8_t> piece) {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  });
  return out;
}

void read_pieces(const std::filesystem::path& path, std::size_t piece_bytes,
                 const std::function<void(std::span<const std::uint8_t>)>& take) {
  // The C library sets errno on both systems we build for, which gives the user the
  // system's own words for a missing file or a folder named by mistake.
  errno = 0;
  std::unique_ptr<std::FILE, CloseFile> f(open(path, "rb"));
  if (!f) fail_errno(errno != 0 ? errno : EIO);
  std::vector<std::uint8_t> buffer(piece_bytes);
  for (;;) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get());
    if (n > 0) take(std::span(buffer.data(), n));
    if (n < buffer.size()) {
      if (std::ferror(f.get())) fail_errno(errno != 0 ? errno : EIO);
      break;
    }
  }
}

}  // namespace hollimar::file
