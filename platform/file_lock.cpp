#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "platform/file_lock_native.hpp"
#include "platform/platform.hpp"

namespace hollimar::platform {

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, file_lock::NO_FILE)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != file_lock::NO_FILE) file_lock::close(handle_);
    handle_ = std::exchange(other.handle_, file_lock::NO_FILE);
  }
  return *this;
}

// Closing what was locked (the file, or its folder on POSIX) drops the lock.
FileLock::~FileLock() {
  if (handle_ != file_lock::NO_FILE) file_lock::close(handle_);
}

std::expected<FileLock, LockHolder> lock_file(const std::filesystem::path& path) {
  FileLock lock(file_lock::open(path));
  // A holder writes its id just after it takes the lock, and an ending one lets go: an empty
  // file is looked at again for a moment before it counts as a holder without an id.
  constexpr int ATTEMPTS = 50;
  for (int attempt = 1; !file_lock::try_lock(lock.handle_); ++attempt) {
    const std::string head = file_lock::read_head(lock.handle_, path);
    LockHolder holder{head.substr(0, head.find('\n'))};
    if (!holder.process_id.empty() || attempt == ATTEMPTS) return std::unexpected(holder);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  file_lock::write_whole(lock.handle_, path, std::to_string(process_id()) + "\n");
  return lock;
}

namespace file_lock {

void refuse(Unfit what) {
  switch (what) {
    case Unfit::link:
      error::fail("the lock file is a symbolic link, which is never followed: remove it");
    case Unfit::folder:
      error::fail("the lock file is a folder: remove it");
    case Unfit::special:
      error::fail("the lock file is a special file, not a plain one: remove it");
    case Unfit::hard_link:
      error::fail(
          "the lock file has other names (hard links), so writing it would change "
          "another file: remove it");
  }
  error::fail("the lock file is not a plain file: remove it");
}

}  // namespace file_lock

}  // namespace hollimar::platform
