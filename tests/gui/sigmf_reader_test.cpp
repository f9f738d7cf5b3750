// A SigMF reader opens the file sink's recordings: little-endian recordings of one and two
// channels are opened with Debian's inspectrum inside this test's X server (run_in_xvfb.sh). The
// reader names its window after the data file when it accepts a recording and shows an error
// window ("Inspectrum openFile error") when it refuses one. Big-endian recordings are left to the
// schema test: this reader refuses cf32_be as unsupported.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/explorer_test_support.hpp"
#include "tolvane/client/frontend/iq_proc_sinks/file_sink.hpp"
#include "tolvane/common/collection/tol_collection.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The viewer as a child of this test, ended by its process id.
class Viewer {
 public:
  explicit Viewer(const fs::path& data_file) {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("inspectrum", "inspectrum", data_file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Viewer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool running() {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

class SigMFReader : public test::ExplorerSettings {};

TEST_F(SigMFReader, InspectrumOpensLittleEndianRecordings) {
  ASSERT_FALSE(run_output("command -v inspectrum").empty())
      << "inspectrum (Debian) is not installed: run scripts/setup";
  ASSERT_FALSE(run_output("command -v xwininfo").empty())
      << "x11-utils (Debian) is not installed: run scripts/setup";

  auto metadata =
      std::make_shared<TDCMetadata>(std::vector<IQFileEntry>{{"a.raw", "ab"}}, true, false, false,
                                    0, 1024, 0, TileSize{256, 128}, 2.5e6, 0.5);
  metadata->description = "OBJ";
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  for (const size_t channels : {1u, 2u}) {
    const std::string stem = "reader" + std::to_string(channels) + "ch";
    SCOPED_TRACE(stem);
    FileSink sink(std::make_shared<TolCollection>(metadata));
    ASSERT_EQ(sink.set_options({.filetype = "sigmf",
                                .pattern = "custom",
                                .endian = "little",
                                .output_dir = out.string(),
                                .output_stem = stem}),
              "");
    IQChannels data(channels);
    for (size_t c = 0; c < channels; ++c) {
      for (int s = 0; s < 20000; ++s) {
        data[c].emplace_back(std::cos(0.05f * static_cast<float>(s)),
                             std::sin(0.05f * static_cast<float>(s)));
      }
    }
    const tolvane_plugins::PortalBounds bounds(1706745599.25, 1706745599.26, 1.42e9, 1.42e9 + 2.0e6,
                                               0, 1);
    FileOutput output;
    output.channels = data;
    sink.ingest(output, bounds, "com.tolvane.iq_proc.noop_file");
    ASSERT_EQ(sink.ingest_status(), 2);

    Viewer viewer(out / (stem + ".sigmf-data"));
    const std::string accepted = "\"inspectrum: " + stem + ".sigmf-data\"";
    const std::string refused = "\"Inspectrum openFile error\"";
    std::string windows;
    bool seen = false;
    // The time-out only guards against a viewer that never shows a window.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      windows = run_output("xwininfo -root -tree 2>&1");
      if (windows.find(refused) != std::string::npos) break;
      if (windows.find(accepted) != std::string::npos) {
        seen = true;
        break;
      }
      if (!viewer.running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(windows.find(refused), std::string::npos) << windows;
    EXPECT_TRUE(seen) << "no window " << accepted << "\n" << windows;
  }
}

}  // namespace
}  // namespace tolvane
