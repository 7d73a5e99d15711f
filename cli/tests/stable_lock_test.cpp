// The data folder's stable lock as `serve` and `play` take it: the refusal names the holder's
// process, and only by digits.
#include "cli/stable_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.hpp"
#include "tests/support/failure.hpp"
#include "tests/support/temp_dir.hpp"

namespace hollimar::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testsupport::failure_chain;

TEST(StableLockTest, AHeldFolderIsRefusedNamingItsHolder) {
  testsupport::TempDir dir;
  const fs::path path = stable_lock_path(dir.path());
  EXPECT_EQ(path, dir.path() / "stable.lock");
  {
    auto held = platform::lock_file(path);
    ASSERT_TRUE(held);
    const std::string own = std::to_string(platform::process_id());
    struct Case {
      std::string text;  // what the holder's file says
      std::string shown;
    };
    for (const auto& [text, shown] :
         {Case{own + "\n", own}, Case{"12\x1b[2J\n", "unknown"}, Case{"", "unknown"}}) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      EXPECT_THAT(
          failure_chain([&] { lock_data_folder(dir.path()); }),
          ElementsAre("another stable is running on this data folder (process " + shown + ")"))
          << text;
    }
  }
  // The holder is gone.
  lock_data_folder(dir.path());
}

TEST(StableLockTest, AnUnusableLockFileNamesItsPath) {
  testsupport::TempDir dir;
  fs::create_directories(stable_lock_path(dir.path()));  // a folder where the file goes
  const auto chain = failure_chain([&] { lock_data_folder(dir.path()); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "locking " + stable_lock_path(dir.path()).string());
  EXPECT_EQ(chain[1], "the lock file is a folder: remove it");
}

}  // namespace
}  // namespace hollimar::cli
