#include "cli/stable_lock.hpp"

#include <algorithm>
#include <string>

#include "base/error.hpp"

namespace hollimar::cli {

std::filesystem::path stable_lock_path(const std::filesystem::path& data_dir) {
  return data_dir / "stable.lock";
}

platform::FileLock lock_data_folder(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = stable_lock_path(data_dir);
  auto lock = error::with_context(fmt::format("locking {}", path.string()),
                                  [&] { return platform::lock_file(path); });
  if (!lock) {
    // The file is anyone's to write who can write the folder: only digits reach the console.
    const std::string& id = lock.error().process_id;
    const bool number =
        !id.empty() && std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; });
    error::fail("another stable is running on this data folder (process {})",
                number ? id : std::string("unknown"));
  }
  return std::move(*lock);
}

}  // namespace hollimar::cli
