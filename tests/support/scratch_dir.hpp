#pragma once
// A fresh folder per test under the build tree, removed afterwards. ctest runs tests as separate
// processes in parallel, so the name carries the test's name, an optional tag and the process id;
// a counter keeps the folders of one process apart.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace tolvane::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "") {
    static int counter = 0;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    if (!tag.empty()) name += "-" + tag;
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = std::filesystem::path(TOLVANE_BINARY_DIR) / "test_scratch" /
            (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvane::testing
