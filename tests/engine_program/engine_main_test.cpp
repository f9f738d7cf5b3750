// The Engine program's entry, run as a process: the help, a bad command line and a missing
// display, each with a fresh share directory.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <yaml-cpp/yaml.h>

#include "support/test_helpers.hpp"

using tolvane::testing::ScratchDir;
namespace fs = std::filesystem;

namespace {

struct EngineRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the Engine with `args`, TOLVANE_SHARE set to `share` and no display.
EngineRun run_engine(const fs::path& share, const std::string& args, const fs::path& scratch) {
  const fs::path out = scratch / "stdout.txt";
  const fs::path err = scratch / "stderr.txt";
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY TOLVANE_SHARE='" + share.string() +
                              "' '" + TOLVANE_ENGINE + "' " + args + " >'" + out.string() +
                              "' 2>'" + err.string() + "'";
  const int status = std::system(command.c_str());
  EngineRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out);
  run.err = slurp(err);
  return run;
}

bool is_empty_dir(const fs::path& dir) { return fs::is_empty(dir); }

}  // namespace

TEST(EngineMain, HelpPrintsTheUsageAndTouchesNoSettings) {
  ScratchDir dir;
  const fs::path share = dir.path() / "share";
  fs::create_directories(share);
  for (const char* option : {"--help", "-h"}) {
    const EngineRun run = run_engine(share, option, dir.path());
    EXPECT_EQ(run.exit_code, 0) << option;
    for (const char* text :
         {"Tolvane Engine", "GUI server", "tolvane_engine [OPTION...]", "Print help"}) {
      EXPECT_NE(run.out.find(text), std::string::npos) << option << ": " << text;
    }
    EXPECT_TRUE(is_empty_dir(share)) << option;
  }
}

TEST(EngineMain, UnknownOptionIsRefusedWithoutReadingSettings) {
  ScratchDir dir;
  const fs::path share = dir.path() / "share";
  fs::create_directories(share);
  const EngineRun run = run_engine(share, "--nope", dir.path());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("nope"), std::string::npos) << run.err;
  EXPECT_TRUE(is_empty_dir(share));
}

// A second backend whose folder is a file, missing below a file, or a link loop: the start goes
// past the settings (here to the display it lacks), with no settings error on the way.
TEST(EngineMain, NoDataDirectoryStateStopsTheStart) {
  ScratchDir dir;
  const fs::path share = dir.path() / "share";
  ASSERT_EQ(run_engine(share, "", dir.path()).exit_code, 1);  // writes the default settings
  const fs::path settings = share / "tolvane_config.yml";
  std::ofstream(dir.path() / "plain") << "abc";
  fs::create_directory_symlink(dir.path() / "loop_b", dir.path() / "loop_a");
  fs::create_directory_symlink(dir.path() / "loop_a", dir.path() / "loop_b");
  for (const fs::path& data :
       {dir.path() / "plain", dir.path() / "plain" / "below", dir.path() / "loop_a"}) {
    SCOPED_TRACE(data.string());
    YAML::Node tree = YAML::LoadFile(settings.string());
    YAML::Node backends = tree["server"]["local_backends"];
    YAML::Node bad = YAML::Clone(backends[0]);
    bad["name"] = "bad";
    bad["data_directory"] = data.string();
    while (backends.size() > 1) backends.remove(backends.size() - 1);
    backends.push_back(bad);
    std::ofstream(settings) << YAML::Dump(tree);
    const EngineRun run = run_engine(share, "", dir.path());
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("imgui_utils::setup() failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("filesystem error"), std::string::npos) << run.err;
    const YAML::Node written = YAML::LoadFile(settings.string());
    EXPECT_FALSE(written["server"]["local_backends"][1]["enable"].as<bool>());
  }
}

TEST(EngineMain, NoDisplayEndsWithAnErrorNotACrash) {
  ScratchDir dir;
  const fs::path share = dir.path() / "share";
  const EngineRun run = run_engine(share, "", dir.path());
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("imgui_utils::setup() failed"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_regular_file(share / "tolvane_config.yml"));  // the settings were loaded
  EXPECT_FALSE(fs::exists(share / "engine_eula.yml"));
}
