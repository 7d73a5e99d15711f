// The exclusive file lock (one stable per data folder is built on it) and the owner-only file
// a new database starts as.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::platform {
namespace {

namespace fs = std::filesystem;

using testsupport::read_file;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(FileLock, OneHolderAtATimeWhoseIdOthersRead) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "stable.lock";
  // A longer id left by an earlier holder is replaced whole.
  write_text(path, "4000000000\nleft over\n");
  const std::string own_id = std::to_string(process_id());

  std::optional<FileLock> held;
  {
    auto first = lock_file(path);
    ASSERT_TRUE(first);
    held.emplace(std::move(*first));  // a moved lock stays held
  }
  EXPECT_EQ(read_file(path), own_id + "\n");

  // A second open of the file is a second taker, even in this process.
  const auto refused = lock_file(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().process_id, own_id);

  held.reset();
  EXPECT_TRUE(lock_file(path));
}

TEST(FileLock, AHolderThatWroteNoIdIsStillAHolder) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "stable.lock";
  auto held = lock_file(path);
  ASSERT_TRUE(held);
  write_text(path, "");
  const auto refused = lock_file(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().process_id, "");
}

#ifndef _WIN32
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(OwnerOnlyFile, IsMadeForTheOwnerWhateverTheUmaskAndLeavesAFileThereAlone) {
  testsupport::TempDir dir;
  const fs::path fresh = dir.path() / "fresh";
  const fs::path existing = dir.path() / "existing";
  write_text(existing, "kept");
  fs::permissions(existing, fs::perms(0644));

  // A umask that takes the owner's write bit too: the file still ends up 0600.
  const mode_t saved = ::umask(0277);
  create_owner_only_file(fresh);
  create_owner_only_file(existing);
  ::umask(saved);

  EXPECT_EQ(mode_of(fresh), 0600u);
  EXPECT_EQ(fs::file_size(fresh), 0u);
  EXPECT_EQ(mode_of(existing), 0644u);
  EXPECT_EQ(read_file(existing), "kept");
}

#endif

}  // namespace
}  // namespace hollimar::platform
