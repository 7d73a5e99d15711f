// One stable per data folder: `serve` and `play` hold the folder's stable lock while they run,
// so two stables never load and save the same riders from one database.
#pragma once

#include <filesystem>

#include "platform/platform.hpp"

namespace hollimar::cli {

// `data_dir`/stable.lock.
std::filesystem::path stable_lock_path(const std::filesystem::path& data_dir);

// Takes the data folder's stable lock for as long as the result is kept. Another stable holding
// it ends the run with "another stable is running on this data folder (process N)"; a lock file
// that cannot be used with "locking {path}" and the system's error, or what stands there in its
// place (a link, never followed, a folder, a special file).
platform::FileLock lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace hollimar::cli
