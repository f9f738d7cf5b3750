// The directory picker's listing and navigation (window-free) and its window drawn headless.
#include "tolvane/common/ui/directory_picker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/ui/headless_imgui.hpp"
#include "support/scratch_dir.hpp"

using namespace tolvane;
namespace fs = std::filesystem;
using Entry = DirectoryPicker::Entry;

// A symlink to a directory is listed as a directory, the regular file is hidden by the default
// flags, and ".." comes first.
TEST(DirectoryPicker, ListsOnlyDirectoriesSortedWithParentAndStartsInTheWorkingDirectory) {
  tolvane::testing::ScratchDir dir;
  for (const char* name : {"beta", "Alpha", "gamma"}) fs::create_directory(dir.path() / name);
  std::ofstream(dir.path() / "aaa_file.txt") << "x";
  fs::create_directory_symlink(dir.path() / "beta", dir.path() / "link_to_beta");

  DirectoryPicker picker;
  EXPECT_EQ(picker.GetPwd(), fs::current_path());
  EXPECT_TRUE(picker.entries().empty());  // nothing is read before it is opened

  // SetPwd normalises the path, so gamma/.. becomes the scratch directory itself, and reads its
  // listing there.
  picker.SetPwd(dir.path() / "gamma" / "..");
  EXPECT_EQ(picker.GetPwd(), dir.path());
  const std::vector<Entry> expected = {
      {"..", true}, {"Alpha", true}, {"beta", true}, {"gamma", true}, {"link_to_beta", true}};
  EXPECT_EQ(picker.entries(), expected);
  EXPECT_EQ(picker.error_text(), "");

  // Without the flag that hides them, files follow the directories.
  DirectoryPicker with_files(kPickerSelectDirectory);
  with_files.SetPwd(dir.path());
  ASSERT_EQ(with_files.entries().size(), 6u);
  EXPECT_EQ(with_files.entries().back(), (Entry{"aaa_file.txt", false}));
}

TEST(DirectoryPicker, NavigationAndChoice) {
  tolvane::testing::ScratchDir dir;
  fs::create_directories(dir.path() / "data" / "public");

  DirectoryPicker picker;
  picker.SetPwd(dir.path());
  // enter only follows names in the listing; an unknown name leaves the current directory
  // unchanged.
  picker.enter("missing");  // not listed: stays
  EXPECT_EQ(picker.GetPwd(), dir.path());
  picker.enter("data");
  EXPECT_EQ(picker.GetPwd(), dir.path() / "data");

  // OK with a marked entry chooses current directory / entry, and closes the window.
  picker.Open();
  picker.mark("public");
  // confirm with a marked entry selects the current directory joined with it and closes the
  // window.
  picker.confirm();
  EXPECT_FALSE(picker.IsOpened());
  ASSERT_TRUE(picker.HasSelected());
  EXPECT_EQ(picker.GetSelected(), dir.path() / "data" / "public");
  picker.ClearSelected();
  EXPECT_FALSE(picker.HasSelected());

  // OK with nothing marked chooses the current directory.
  picker.enter("..");
  EXPECT_EQ(picker.GetPwd(), dir.path());
  // No entry is marked after entering "..", so confirm selects the current directory itself.
  picker.confirm();
  EXPECT_EQ(picker.GetSelected(), dir.path());

  // At the root there is no "..".
  picker.SetPwd("/");
  // The root has no parent, so its listing starts with a real entry.
  ASSERT_FALSE(picker.entries().empty());
  EXPECT_NE(picker.entries().front().name, "..");
}

TEST(DirectoryPicker, CreatesOnlyPlainFolderNamesInTheCurrentDirectory) {
  tolvane::testing::ScratchDir dir;
  fs::create_directory(dir.path() / "a");
  // Creating folders needs kPickerCreateDirectory on top of the directory flags.
  DirectoryPicker picker(kPickerDirectoryFlags | kPickerCreateDirectory);
  picker.SetPwd(dir.path());
  // An empty name, a dot name, a name with a separator or an embedded NUL each returns a non-empty
  // error text and creates nothing.
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", "../up", std::string("x\0y", 3)}) {
    EXPECT_NE(picker.create_directory(name), "") << name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "up"));
  EXPECT_NE(picker.create_directory("a"), "");  // already there

  // An empty return means the folder was made; it sorts after "a" and so comes last.
  EXPECT_EQ(picker.create_directory("new folder"), "");
  EXPECT_TRUE(fs::is_directory(dir.path() / "new folder"));
  EXPECT_EQ(picker.entries().back(), (Entry{"new folder", true}));  // listed at once
}

TEST(DirectoryPicker, UnreadableFolderShowsItsErrorInsteadOfThrowing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  tolvane::testing::ScratchDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked / "inner");
  // With no permissions at all, listing the folder fails with permission denied.
  fs::permissions(locked, fs::perms::none);

  DirectoryPicker picker;
  picker.SetPwd(locked);
  // The error is kept as the system message for permission denied rather than thrown.
  EXPECT_EQ(picker.error_text(), std::make_error_code(std::errc::permission_denied).message());
  const std::vector<Entry> only_parent = {{"..", true}};
  EXPECT_EQ(picker.entries(), only_parent);  // the way out stays
  picker.enter("..");
  EXPECT_EQ(picker.error_text(), "");
  // Restores the permissions so the folder and its contents can be deleted afterwards.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST(DirectoryPicker, OpenWindowDrawsTheFolderAndItsEntries) {
  tolvane::testing::ScratchDir dir;
  fs::create_directory(dir.path() / "sub");
  HeadlessImGui gui;
  DirectoryPicker picker;
  picker.SetPwd(dir.path());
  picker.Open();
  std::string text;
  // Only the text of the last of three frames is checked, after the window has had frames to open.
  for (int frame = 0; frame < 3; ++frame) {
    gui.begin_through_popup();
    picker.Display();
    text = gui.end_through_popup();
  }
  for (const std::string& wanted : {dir.str(), std::string("[D] .."), std::string("[D] sub"),
                                    std::string("OK"), std::string("Cancel")}) {
    EXPECT_NE(text.find(wanted), std::string::npos) << wanted << " in " << text;
  }
  EXPECT_TRUE(picker.IsOpened());
  // After Close, the next frame no longer draws the listing.
  picker.Close();
  gui.begin_through_popup();
  picker.Display();
  EXPECT_EQ(gui.end_through_popup().find("[D] sub"), std::string::npos);
}
