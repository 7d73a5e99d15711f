// The exclusive file lock (one stable per data folder is built on it) and the owner-only file
// a new database starts as.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/files.hpp"
#include "tests/support/os.hpp"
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

const std::string IMPORTANT = "IMPORTANT DATA";

// What a case puts at the lock file's name `at`; `target` is another file of the folder.
using Make = std::function<void(const fs::path& at, const fs::path& target)>;

// Taking the lock with `make`'s thing at the file's name ends with an error that says what it
// is; nothing is made or written through it, and no lock stays held.
void expect_refused(const Make& make, const std::string& refusal) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "stable.lock";
  const fs::path target = dir.path() / "important";
  make(path, target);
  const bool had_target = fs::exists(target);

  EXPECT_THAT(testsupport::failure_chain([&] { (void)lock_file(path); }),
              ::testing::ElementsAre(refusal));
  EXPECT_EQ(fs::exists(target), had_target);
  if (had_target) {
    EXPECT_EQ(read_file(target), IMPORTANT);
  }

  // Gone, it leaves the name to a plain file and the lock to the next taker.
  fs::remove(path);
  EXPECT_TRUE(lock_file(path));
}

TEST(FileLock, NothingButAPlainFileOfItsOwnIsTaken) {
  struct Case {
    std::string what;
    Make make;
    std::string refusal;
  };
  const std::vector<Case> cases{
      {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       "the lock file is a folder: remove it"},
      {"a hard link",
       [](const fs::path& at, const fs::path& target) {
         write_text(target, IMPORTANT);
         fs::create_hard_link(target, at);
       },
       "the lock file has other names (hard links), so writing it would change another file: "
       "remove it"},
#ifndef _WIN32
      {"a pipe",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "the lock file is a special file, not a plain one: remove it"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_refused(c.make, c.refusal);
  }
}

// A symbolic link there, to a file or to nothing, is refused, never followed.
TEST(FileLock, ASymbolicLinkIsNeverFollowed) {
  {
    testsupport::TempDir probe;
    if (!testsupport::os::create_file_symlink(probe.path() / "to", probe.path() / "link")) {
      GTEST_SKIP() << "this system makes no symbolic link for this user"
                   << (testsupport::os::under_wine() ? " (wine makes none)" : "");
    }
  }
  const std::string refusal =
      "the lock file is a symbolic link, which is never followed: remove it";
  for (const bool to_a_file : {true, false}) {
    SCOPED_TRACE(to_a_file ? "to a file" : "to nothing");
    expect_refused(
        [&](const fs::path& at, const fs::path& target) {
          if (to_a_file) write_text(target, IMPORTANT);
          ASSERT_TRUE(testsupport::os::create_file_symlink(target, at));
        },
        refusal);
  }
}

// The lock file's removal or replacement while it is held lets no second taker in: on POSIX
// the lock is its folder's, and Windows refuses both while the holder has the file open.
TEST(FileLock, ARemovedOrReplacedFileLetsNoSecondTakerIn) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "stable.lock";
  const fs::path other = dir.path() / "other";
  const std::string own_id = std::to_string(process_id());
  {
    const auto held = lock_file(path);
    ASSERT_TRUE(held);

    std::error_code removed;
    fs::remove(path, removed);
#ifdef _WIN32
    EXPECT_TRUE(removed) << "an open lock file was removed";
#else
    EXPECT_FALSE(removed) << removed.message();
#endif
    auto refused = lock_file(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().process_id, fs::exists(path) ? own_id : "");

    write_text(other, "12\n");
    std::error_code replaced;
    fs::rename(other, path, replaced);
#ifdef _WIN32
    EXPECT_TRUE(replaced) << "an open lock file was replaced";
#else
    EXPECT_FALSE(replaced) << replaced.message();
#endif
    refused = lock_file(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().process_id, replaced ? own_id : "12");
  }
  EXPECT_TRUE(lock_file(path));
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
