#pragma once
// A private share directory per test: TOLVANE_SHARE points at a fresh temporary folder (never the
// real home directory), and the process-wide Config is released afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane_test {

namespace fs = std::filesystem;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_) setenv(name_.c_str(), saved_->c_str(), 1);
    else unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Points TOLVANE_SHARE at `share` (made) and makes the settings there, with no cloud service in
// reach: AWS_ENDPOINT_URL names a closed loopback port.
inline void local_only_settings(const fs::path& share) {
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
  fs::create_directories(share);
  setenv("TOLVANE_SHARE", share.c_str(), 1);
  tolvane::Config::create_instance();
}

// Makes the settings of the current TOLVANE_SHARE with both backend tables emptied, writes them
// when `write` (else a test adds rows first), and returns the live record.
inline std::shared_ptr<tolvane::ConfigStruct> settings_without_backends(bool write = true) {
  tolvane::Config::create_instance();
  auto config = tolvane::Config::config_struct();
  auto lock = tolvane::Config::edit_lock();
  config->local_backends.clear();
  config->http_backends.clear();
  if (write) tolvane::Config::write_instance();
  return config;
}

class TempShare : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tolvane-test-" + tolvane::generate_uuid());
    share_ = root_ / "share";
    env_.emplace("TOLVANE_SHARE", share_.string());
  }
  void TearDown() override {
    tolvane::Config::destroy_instance();
    env_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path settings_path() const { return share_ / "tolvane_config.yml"; }

  // The settings file as the program writes it with defaults (first start).
  YAML::Node default_tree() {
    if (!fs::exists(settings_path())) {
      tolvane::Config::create_instance();
    }
    return YAML::LoadFile(settings_path().string());
  }

  void write_tree(const YAML::Node& tree) {
    YAML::Emitter out;
    out << tree;
    write_file(settings_path(), out.c_str());
  }

  fs::path root_;
  fs::path share_;
  std::optional<ScopedEnv> env_;
};

}  // namespace tolvane_test
