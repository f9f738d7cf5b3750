// The Engine program's entry, run as a process: the help, a bad command line and a missing
// display, each with a fresh share directory.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

TEST(EngineMain, NoDisplayEndsWithAnErrorNotACrash) {
  ScratchDir dir;
  const fs::path share = dir.path() / "share";
  const EngineRun run = run_engine(share, "", dir.path());
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("imgui_utils::setup() failed"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_regular_file(share / "tolvane_config.yml"));  // the settings were loaded
  EXPECT_FALSE(fs::exists(share / "engine_eula.yml"));
}
