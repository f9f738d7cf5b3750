// Replacing a file whole: what lands at the target, and what a name planted beside it cannot do.
#include "tolvane/common/settings/config_file_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/scratch_dir.hpp"
#include "support/test_helpers.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using testing::CapturingLogger;
using testing::ScratchDir;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FileReplacing, LinksPlantedAtTemporaryNamesAreNeverWrittenThrough) {
  ScratchDir dir;
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep me";
  const fs::path target = dir.path() / "settings.yml";
  std::ofstream(target) << "old";
  // Links at every name a process-and-counter scheme would choose here.
  for (int n = 0; n < 200; ++n) {
    fs::create_symlink(victim, fs::path(target.string() + ".tmp." + std::to_string(::getpid()) +
                                        "." + std::to_string(n)));
  }
  CapturingLogger log;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(write_file_replacing(target, "new " + std::to_string(i), *log.get())) << log.text();
  }
  EXPECT_EQ(contents(victim), "keep me");
  EXPECT_EQ(contents(target), "new 2");
  EXPECT_FALSE(fs::is_symlink(target));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the planted links remain beside the target: no temporary file is left.
  int others = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (!fs::is_symlink(entry.symlink_status())) ++others;
  }
  EXPECT_EQ(others, 2);  // victim and target
}

TEST(FileReplacing, ATargetThatIsAFolderFailsAndLeavesNothing) {
  ScratchDir dir;
  const fs::path target = dir.path() / "folder";
  fs::create_directories(target);
  CapturingLogger log;
  EXPECT_FALSE(write_file_replacing(target, "bytes", *log.get()));
  EXPECT_TRUE(log.contains("warning Unable to replace " + target.string()));
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A file the user exports to share is readable as a plainly created one would be: 0666 less the
// umask, not the temporary file's private 0600.
TEST(FileReplacing, ASharedFileTakesTheUmasksModeAndTheDefaultStaysPrivate) {
  ScratchDir dir;
  const mode_t old_mask = ::umask(027);
  CapturingLogger log;
  const fs::path shared = dir.path() / "recording.sigmf-data";
  const fs::path settings = dir.path() / "settings.yml";
  const bool shared_written =
      write_file_replacing(shared, "samples", *log.get(), FileAccess::as_created);
  const bool settings_written = write_file_replacing(settings, "key: secret", *log.get());
  ::umask(old_mask);
  ASSERT_TRUE(shared_written) << log.text();
  ASSERT_TRUE(settings_written) << log.text();
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(contents(shared), "samples");
}

}  // namespace
}  // namespace tolvane
