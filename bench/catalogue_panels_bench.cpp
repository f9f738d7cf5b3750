// The Engine window's catalogue view per frame: the object list and the object view (job controls,
// figures, the status of a running job's download, the file plot and the clipped file table) of an
// object with 10,000 recordings, beside the floor of an empty frame of the same window. Run under
// xvfb-run: a real GLFW window and OpenGL 3 renderer (Mesa's software renderer there).
//
// Two times per frame: the CPU time of the GUI thread from the new frame up to the end of the
// ImGui frame (what the panels cost; the thread's CPU time, so that other load on a shared machine
// distorts it less), and the wall time of the whole frame with rendering and the buffer swap.
// Prints milliseconds per frame and the panels' share of a 16 ms frame. The job status and the file
// table are also drawn alone; the rest of the whole view's time is mostly the plot's 10,000 boxes
// (bench/file_plot_bench.cpp), and its wall time mostly their software rendering.
//
// Usage: catalogue_panels_bench [--smoke]. --smoke uses 500 recordings and a few frames (what ctest
// runs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <spdlog/spdlog.h>

#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/imgui_utils.hpp"
#include "tolvane/server/tol_central.hpp"

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// 64 channels of 187.5/64 MHz side by side, 5-minute recordings in rows, as the archive lists a
// long observation of one target.
std::shared_ptr<ODAFileSet> recordings(int count) {
  auto files = std::make_shared<ODAFileSet>();
  const double width = 187.5 / 64.0;
  for (int i = 0; i < count; ++i) {
    auto file = std::make_shared<OpenDataArchiveFile>();
    file->index = static_cast<uint64_t>(i);
    file->object = "BENCH";
    file->center_frequency = 1100.0 + (i % 64) * width + width / 2;
    file->bandwidth = width;
    file->start_utc = 1.7e9 + (i / 64) * 300.0;
    file->duration = 290.0;
    file->size_bytes = 17'000'000'000ull;
    file->utc_time =
        fmt::format("2023-11-14 {:02d}:{:02d}:00 UTC", (i / 64) / 12 % 24, (i / 64) % 12 * 5);
    file->download_link = fmt::format(
        "http://127.0.0.1:9/blc{:02d}_guppi_60262_{:05d}_BENCH_0001.0000.raw", i % 64, i / 64);
    file->file_type = "GUPPI";
    file->telescope = "GBT";
    file->update_bounds();
    files->insert(file);
  }
  return files;
}

// A job downloading 10 files: 4 transfers under way, 6 finished with their MD5 checks in every
// state.
void running_download(EngineProgress& progress) {
  {
    std::lock_guard lock(progress.mutex);
    progress.state = JobState::RUNNING;
    progress.stage = EngineStage::DOWNLOAD;
    progress.collection_id = "0123456789abcdef0123456789abcdef";
    progress.prep_dir = "/data/engine/prep";
    progress.public_dir = "/data/engine/public";
    progress.start_time = unix_seconds_now() - 95;
  }
  std::lock_guard lock(progress.download.mutex);
  progress.download.file_count = 10;
  const auto now = std::chrono::steady_clock::now();
  for (uint64_t i = 7; i <= 10; ++i) {
    auto transfer = std::make_unique<DownloadTransfer>();
    transfer->index = i;
    transfer->dltotal = 17'000'000'000;
    transfer->dlnow = static_cast<int64_t>(i) * 1'000'000'000;
    transfer->start_time = now - std::chrono::seconds(90);
    transfer->last_progress_time = now;
    progress.download.active.push_back(std::move(transfer));
  }
  for (uint64_t i = 1; i <= 6; ++i) {
    DownloadFile record;
    record.index = i;
    record.md5_sum = "0123456789abcdef0123456789abcdef";
    record.md5_progress = i <= 3 ? 100.0 : i <= 5 ? 1.0 : 0.0;
    record.md5_computed = i <= 3 ? record.md5_sum : "";
    progress.download.results.push_back(std::move(record));
  }
}

enum class View { EMPTY, STATUS, TABLE, CATALOGUE };

struct FrameTimes {
  double cpu_ms = 0.0;
  double wall_ms = 0.0;
};

FrameTimes frames(GLFWwindow* window, TolCentral& catalogue, View view, int count) {
  double cpu = 0.0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    glfwPollEvents();
    const double t0 = thread_seconds();
    imgui_utils::new_frame();
    imgui_utils::begin_main_window(ImGuiWindowFlags_NoDecoration);
    if (view == View::STATUS) {
      catalogue.show_job_status();
    } else if (view == View::TABLE) {
      catalogue.show_object_table_header(10 * ImGui::GetTextLineHeightWithSpacing());
    } else if (view == View::CATALOGUE && ImGui::BeginTable("main_table", 2)) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      catalogue.object_table();
      ImGui::TableSetColumnIndex(1);
      catalogue.object_info_table();
      ImGui::EndTable();
    }
    ImGui::End();
    ImGui::EndFrame();
    cpu += thread_seconds() - t0;
    imgui_utils::render_frame(window, nullptr);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {cpu * 1e3 / count, wall * 1e3 / count};
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  const int count = smoke ? 500 : 10000;
  const int frame_count = smoke ? 5 : 200;

  const fs::path share = fs::temp_directory_path() / fmt::format("catalogue_bench_{}", getpid());
  fs::create_directories(share / "engine_data");
  setenv("TOLVANE_SHARE", share.c_str(), 1);
  register_engine_loggers();
  create_loggers();
  spdlog::set_level(spdlog::level::warn);
  Config::create_instance();

  int status = 0;
  {
    GLFWwindow* window = imgui_utils::setup("server");
    if (window == nullptr) {
      std::fprintf(stderr, "No window (run under xvfb-run)\n");
      return 1;
    }
    glfwSwapInterval(0);  // the buffer swap must not wait for a display refresh
    {
      TolCentral catalogue(nullptr);
      catalogue.populate_oda_objects(recordings(count));
      if (!catalogue.select_object("BENCH")) {
        std::fprintf(stderr, "The catalogue has no object BENCH\n");
        status = 1;
      } else {
        running_download(catalogue.engine.progress);
        frames(window, catalogue, View::CATALOGUE, 3);  // warm-up: fit, fonts, buffers grown
        const FrameTimes empty = frames(window, catalogue, View::EMPTY, frame_count);
        const FrameTimes job = frames(window, catalogue, View::STATUS, frame_count);
        const FrameTimes table = frames(window, catalogue, View::TABLE, frame_count);
        const FrameTimes all = frames(window, catalogue, View::CATALOGUE, frame_count);
        std::printf("recordings: %d, frames: %d\n", count, frame_count);
        std::printf("%-34s %8s %9s\n", "", "CPU ms", "wall ms");
        std::printf("%-34s %8.3f %9.3f\n", "empty frame (floor)", empty.cpu_ms, empty.wall_ms);
        std::printf("%-34s %8.3f %9.3f\n", "job status (download running)", job.cpu_ms,
                    job.wall_ms);
        std::printf("%-34s %8.3f %9.3f\n", "file table (clipped rows)", table.cpu_ms,
                    table.wall_ms);
        std::printf("%-34s %8.3f %9.3f\n", "whole catalogue view", all.cpu_ms, all.wall_ms);
        std::printf("catalogue view CPU / 16 ms frame: %5.1f %%\n", all.cpu_ms / 16.0 * 100.0);
        std::printf("catalogue view CPU / floor:       %5.1f\n", all.cpu_ms / empty.cpu_ms);
      }
    }
    imgui_utils::teardown(window);
  }
  Config::destroy_instance();
  shutdown_loggers();
  std::error_code ec;
  fs::remove_all(share, ec);
  return status;
}
