#include <system_error>

#include "base/digest.hpp"
#include "base/error.hpp"
#include "client/launch.hpp"
#include "platform/file.hpp"

namespace hollimar::client {

namespace fs = std::filesystem;

namespace {

void check(const std::error_code& ec) {
  if (ec) throw error::Error(ec.message());
}

}  // namespace

std::string sha256_file(const fs::path& path) {
  digest::Sha256Hasher hasher;
  file::read_pieces(path, DIGEST_BUFFER_BYTES,
                    [&](std::span<const std::uint8_t> piece) { hasher.update(piece); });
  return digest::hex(hasher.finish());
}

fs::path prepare_runtime_exe(const ClientInstall& install, const fs::path& runtime_dir) {
  // One folder per build: a running copy is never overwritten by the copy of another build.
  const fs::path folder = runtime_dir / install.exe_sha256.substr(0, 16);
  std::error_code ec;
  fs::create_directories(folder, ec);
  check(ec);

  const fs::path target = folder / CLIENT_EXE;
  const std::uintmax_t size = fs::file_size(target, ec);
  // Same size: hash the copy instead of copying again. A copy that cannot be read is an error,
  // since copying over it would most likely fail the same way.
  if (!ec && size == install.exe_size && sha256_file(target) == install.exe_sha256) return target;

  const fs::path temporary = folder / (std::string(CLIENT_EXE) + ".tmp");
  // A temporary left by a failed copy goes first: the Windows C++ runtime cannot tell two files
  // apart by their identity and refuses to copy over any existing file ("File exists").
  fs::remove(temporary, ec);
  check(ec);
  fs::copy_file(install.exe, temporary, ec);
  check(ec);
  fs::rename(temporary, target, ec);
  check(ec);
  return target;
}

}  // namespace hollimar::client
