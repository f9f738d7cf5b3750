/*
 * Tests Eula, which records whether the Engine and the Explorer agreements were accepted, each in
 * its own YAML file in one directory. A file counts as accepted only when it is a map whose
 * accepted key holds a non-null value; other content, or a file that cannot be read, reads as not
 * accepted. Accepting writes the current time in seconds and declining writes null. Each fixture
 * test gets a fresh directory under the build tree named after the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <yaml-cpp/yaml.h>

#include "common/settings/config_test_support.hpp"
#include "tolvane/common/ui/eula.hpp"

using namespace tolvane;
namespace fs = std::filesystem;

namespace {

class EulaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(TOLVANE_BINARY_DIR) / "test_eula" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Removing first clears what an earlier run of the same test left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void write(const char* name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  fs::path dir_;
};

}  // namespace

TEST_F(EulaTest, WhatCountsAsAccepted) {
  struct Case {
    const char* name;
    const char* text;  // null: no file
    bool accepted;
  };
  // Any non-null value counts, even 0 and false: only that a value is present is tested, not
  // whether it is true.
  const Case cases[] = {
      {"missing", nullptr, false},
      {"null", "accepted: ~\n", false},
      {"empty", "", false},
      {"other key", "declined: 1\n", false},
      {"zero", "accepted: 0\n", true},
      {"false", "accepted: false\n", true},
      {"epoch", "accepted: 1765000000\n", true},
      {"unparsable", "accepted: [1, 2\n", false},
      {"not a map", "- accepted\n- 1\n", false},
      {"scalar", "accepted\n", false},
  };
  for (const auto& c : cases) {
    // Both files are removed for each case, so a case without text sees no file at all.
    fs::remove(dir_ / Eula::kEngineFile);
    fs::remove(dir_ / Eula::kExplorerFile);
    if (c.text) {
      write(Eula::kEngineFile, c.text);
      write(Eula::kExplorerFile, c.text);
    }
    Eula eula(dir_);  // never throws
    EXPECT_EQ(eula.is_engine_accepted(), c.accepted) << c.name;
    EXPECT_EQ(eula.is_explorer_accepted(), c.accepted) << c.name;
  }
}

TEST_F(EulaTest, AFileThatCannotBeReadIsNotAccepted) {
  fs::create_directories(dir_ / Eula::kEngineFile);  // a directory where the file should be
  Eula eula(dir_);
  EXPECT_FALSE(eula.is_engine_accepted());
  EXPECT_FALSE(eula.is_explorer_accepted());
}

TEST_F(EulaTest, AcceptAndDeclineAreWrittenAndReadBack) {
  Eula eula(dir_);
  EXPECT_FALSE(eula.is_engine_accepted());

  const auto now_s = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The stamp must fall between the clock readings taken around the write, in whole seconds.
  const auto before = now_s();
  eula.set_engine_accepted(true);
  const auto after = now_s();
  EXPECT_TRUE(eula.is_engine_accepted());
  EXPECT_FALSE(eula.is_explorer_accepted());  // the Explorer's answer is its own
  const YAML::Node doc = YAML::LoadFile((dir_ / Eula::kEngineFile).string());
  const auto stamp = doc["accepted"].as<std::int64_t>();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);  // the time of the answer, however long the write took
  EXPECT_TRUE(Eula(dir_).is_engine_accepted());

  eula.set_engine_accepted(false);
  EXPECT_FALSE(eula.is_engine_accepted());
  // Declining keeps the file but sets accepted to null, which the cases above read as not
  // accepted.
  EXPECT_TRUE(YAML::LoadFile((dir_ / Eula::kEngineFile).string())["accepted"].IsNull());

  eula.set_explorer_accepted(true);
  EXPECT_TRUE(eula.is_explorer_accepted());
  EXPECT_TRUE(fs::exists(dir_ / Eula::kExplorerFile));
  // No .tmp file may remain beside the explorer file after the write.
  EXPECT_FALSE(fs::exists(dir_ / "explorer_eula.yml.tmp"));
}

TEST_F(EulaTest, AFailedWriteIsUndoneByTheNextQuery) {
  // The directory does not exist, so the write fails; the query then reports not accepted instead
  // of the value just set.
  Eula eula(dir_ / "no_such_dir");
  eula.set_explorer_accepted(true);  // cannot be written
  EXPECT_FALSE(eula.is_explorer_accepted());
}

class EulaWithSettings : public tolvane_test::TempShare {};

TEST_F(EulaWithSettings, UsesTheShareDirectoryOfTheCurrentSettings) {
  Config::create_instance();
  // Without a directory, Eula uses the share path of the settings instance created just before.
  Eula eula;
  EXPECT_FALSE(eula.is_explorer_accepted());
  eula.set_explorer_accepted(true);
  EXPECT_TRUE(
      fs::is_regular_file(fs::path(Config::config_struct()->share_path) / Eula::kExplorerFile));
  EXPECT_TRUE(eula.is_explorer_accepted());
}
