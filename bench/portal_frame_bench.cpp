// portal_frame_bench: one spectral portal in a real window (run_in_xvfb.sh: GLFW, OpenGL 3 on
// Mesa's software renderer) during a steady pan, as "##inc-time" held moves it: each frame asks
// for the view the knobs show (the last rendered bounds) moved 2 % of its duration later. Per
// window size (480 x 400, 1200 x 800, 1920 x 1080) it prints p50 / p95 of
//   draw    the GUI thread's CPU time and the wall time of SpectralPortal::draw (controls,
//           rendering into the display area, colouring, overlays, both uploads),
//   frame   the whole frame's wall time (events, ImGui, the portal, rendering, the swap),
//   shown   the frames from a bounds update to the first frame that draws a plane covering it,
// beside the floors: an empty frame of the same window, and the upload alone of two pictures of
// the panels' sizes. Then the steady case: the pan stopped and its last plane shown, frames in
// which nothing changes (draw CPU and frame wall, and the textures uploaded in them). Then the
// whole frame's p95 as a share of 16 ms and, when it is over, what dominates it (the portal's draw,
// the rest of the frame, the uploads within the draw).
//
// The collection is the pan/zoom benchmark's (bench/pan_zoom_collection.hpp: 256-pixel tiles,
// 16 x 16 at level 0, zoom 0..4), through a local backend without digests; the view starts on the
// first eighth of its time and a quarter of its band. --smoke (what ctest runs) uses the staged
// collection of the stage_collection fixture (STAGE_DIR/public), 480 x 400 and a few frames.
//
// Usage: portal_frame_bench [--smoke STAGE_DIR]
// Run it on cores of its own (taskset) under tests/gui/run_in_xvfb.sh with TOLVANE_XVFB_SCREEN
// at least 1920x1080x24.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <GLFW/glfw3.h>
#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>

#include "pan_zoom_collection.hpp"
#include "portal_window.hpp"
#include "series.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/frontend/display_area.hpp"
#include "tolvane/client/frontend/plane.hpp"
#include "tolvane/client/frontend/spectral_portal.hpp"
#include "tolvane/client/frontend/tds_assembler.hpp"
#include "tolvane/client/frontend/tile_slices.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/ui/texture_upload.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using tolvane_plugins::PortalBounds;
using Clock = std::chrono::steady_clock;

using tolvane::bench::Series;

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + 1e-6 * static_cast<double>(t.tv_nsec);
}

// Resizes the window and draws until its framebuffer has the size; false when it does not get it.
bool resize(portal_shot::PortalWindow& w, int width, int height) {
  glfwSetWindowSize(w.window(), width, height);
  return w.frames_until(
      [&] {
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(w.window(), &fw, &fh);
        return fw == width && fh == height;
      },
      std::chrono::seconds(10));
}

struct SizeFigures {
  Series draw_cpu, draw_wall, frame_wall, shown_frames, empty_wall, upload_ms;
  Series steady_cpu, steady_wall;
  int steady_uploads = 0;
  int requests = 0;
  int never_shown = 0;
  cv::Size spec, psd;
};

SizeFigures run_size(portal_shot::PortalWindow& w, const std::shared_ptr<TolCollection>& collection,
                     const std::shared_ptr<BaseBackendClient>& backend, const PortalBounds& start,
                     int frames) {
  SizeFigures f;
  // The floor: the same window with nothing in it.
  w.draw_portal = false;
  for (int i = 0; i < frames; ++i) f.empty_wall.add(w.frame().frame_wall_ms);
  w.draw_portal = true;

  w.open(collection, backend, start);
  if (!w.until_shown(std::chrono::seconds(120))) throw std::runtime_error("no first plane");
  w.frame();
  f.spec = w.panels().spec.size();
  f.psd = w.panels().psd.size();

  // The pan: requests from the shown bounds, as the arrow button makes them; each waits for the
  // first frame that draws a plane whose tiles cover it (given up after 120 frames).
  SpectralPortal& portal = w.portal();
  struct Pending {
    PortalBounds bounds;
    int frame;
  };
  std::vector<Pending> pending;
  const PortalBounds whole = collection->metadata->bounds;
  const double grid_sec = collection->metadata->gridSec, grid_hz = collection->metadata->gridHz;
  double direction = 1.0;
  for (int i = 0; i < frames; ++i) {
    PortalBounds next = portal.display_area()->bounds;
    const double shift = 0.02 * (next.time_max - next.time_min);
    if (next.time_max + direction * shift > whole.time_max ||
        next.time_min + direction * shift < whole.time_min) {
      direction = -direction;  // at an end of the collection the pan turns round
    }
    next.time_min += direction * shift;
    next.time_max += direction * shift;
    portal.request_bounds(next);
    pending.push_back({portal.current_bounds(), i});
    ++f.requests;
    // The slice of the plane this frame drew, read right after the draw: unless a plane was
    // committed since the portal's rendering (the next frame draws that one), the active plane is
    // the one it rendered.
    Slice drawn;
    bool has_plane = false;
    w.after_draw = [&] {
      if (!portal.display_area()->has_data || portal.assembler().is_display_dirty()) return;
      if (auto plane = portal.assembler().get_plane_buffer()->get_active_plane()) {
        if (const PlaneContent* c = plane->lock_and_get_immutable_content()) {
          drawn = c->slice;
          has_plane = true;
          plane->unlock_content();
        }
      }
    };
    const portal_shot::FrameTimes t = w.frame();
    w.after_draw = nullptr;
    f.draw_cpu.add(t.draw_cpu_ms);
    f.draw_wall.add(t.draw_wall_ms);
    f.frame_wall.add(t.frame_wall_ms);
    std::vector<Pending> still;
    for (const Pending& p : pending) {
      if (has_plane && drawn.contains(p.bounds, grid_sec, grid_hz)) {
        f.shown_frames.add(i - p.frame + 1);
      } else if (i - p.frame >= 120) {
        ++f.never_shown;
      } else {
        still.push_back(p);
      }
    }
    pending = std::move(still);
  }
  f.never_shown += static_cast<int>(pending.size());

  // Steady: no more requests; once the last one is shown, nothing changes from frame to frame.
  if (w.until_shown(std::chrono::seconds(120))) {
    w.frame();
    for (int i = 0; i < frames; ++i) {
      const portal_shot::FrameTimes t = w.frame();
      f.steady_cpu.add(t.draw_cpu_ms);
      f.steady_wall.add(t.frame_wall_ms);
      f.steady_uploads += w.uploads();
    }
  }
  w.close();

  // The upload alone of two pictures of the panels' sizes.
  cv::Mat spec_image(f.spec, CV_8UC4, cv::Scalar(40, 120, 200, 255));
  cv::Mat psd_image(f.psd, CV_8UC4, cv::Scalar(200, 120, 40, 255));
  unsigned int spec_texture = 0, psd_texture = 0;
  for (int i = 0; i < frames; ++i) {
    const double t0 = cpu_ms();
    imgui_utils::mat_to_texture(spec_image, spec_texture);
    imgui_utils::mat_to_texture(psd_image, psd_texture);
    f.upload_ms.add(cpu_ms() - t0);
  }
  imgui_utils::delete_texture(spec_texture);
  imgui_utils::delete_texture(psd_texture);
  return f;
}

void print(int width, int height, const SizeFigures& f) {
  const auto pp = [](const Series& s) {
    static char buf[8][32];
    static int k = 0;
    char* out = buf[k++ % 8];
    std::snprintf(out, 32, "%7.2f / %7.2f", s.at(0.5), s.at(0.95));
    return out;
  };
  std::printf("window %dx%d (spectrogram %dx%d, PSD %dx%d), p50 / p95\n", width, height,
              f.spec.width, f.spec.height, f.psd.width, f.psd.height);
  std::printf("  draw CPU ms           %s\n", pp(f.draw_cpu));
  std::printf("  draw wall ms          %s\n", pp(f.draw_wall));
  std::printf("  frame wall ms         %s\n", pp(f.frame_wall));
  std::printf(
      "  frames to shown plane %s   (1: the request's own frame; %d requests, %d never shown "
      "within 120 frames)\n",
      pp(f.shown_frames), f.requests, f.never_shown);
  std::printf(
      "  steady draw CPU ms    %s   (nothing changes; %d textures uploaded in %zu frames)\n",
      pp(f.steady_cpu), f.steady_uploads, f.steady_cpu.v.size());
  std::printf("  steady frame wall ms  %s\n", pp(f.steady_wall));
  std::printf("  empty frame wall ms   %s   (floor)\n", pp(f.empty_wall));
  std::printf("  upload of both ms     %s   (floor, CPU)\n", pp(f.upload_ms));
  const double p95 = f.frame_wall.at(0.95);
  std::printf("  frame p95 / 16 ms:    %5.1f %%\n", p95 / 16.0 * 100.0);
  if (p95 > 16.0) {
    const double draw = f.draw_wall.at(0.95);
    const double rest = std::max(0.0, p95 - draw);
    std::printf(
        "  over 16 ms; of the p95 frame: the portal's draw %.2f ms wall (CPU %.2f, uploads "
        "~%.2f), the rest %.2f ms (an empty frame: %.2f): %s dominates\n",
        draw, f.draw_cpu.at(0.95), f.upload_ms.at(0.95), rest, f.empty_wall.at(0.95),
        draw >= rest ? "the portal's draw" : "ImGui's rendering and the swap");
  }
  std::fflush(stdout);
}

int run(bool smoke, const fs::path& stage_dir, const fs::path& scratch) {
  std::shared_ptr<LocalBackendClient> backend;
  std::string id;
  if (smoke) {
    for (const auto& e : fs::directory_iterator(stage_dir / "public")) {
      if (e.path().extension() == ".tdc") id = e.path().stem().string();
    }
    if (id.empty()) throw std::runtime_error("no collection in " + stage_dir.string());
    backend = bench::load_backend(stage_dir, id, false);
  } else {
    const fs::path data = scratch / "data";
    const auto t0 = Clock::now();
    const bench::BenchCollection c =
        bench::make_collection(data / "public", {256, 256}, 16, 4, 460);
    bench::write_record(data / "public", c.built.id);
    std::printf("collection: tiles 256x256, 16 x 16 level-0 tiles, zoom 0..4 (built in %.1f s)\n",
                std::chrono::duration<double>(Clock::now() - t0).count());
    id = c.built.id;
    backend = bench::load_backend(data, id, false);
  }
  const auto collection = backend->get_collection(id);
  const PortalBounds b = collection->metadata->bounds;
  const PortalBounds start =
      smoke ? b
            : PortalBounds(b.time_min, b.time_min + (b.time_max - b.time_min) / 8, b.freq_min,
                           b.freq_min + (b.freq_max - b.freq_min) / 4, b.power_min, b.power_max);
  const std::vector<std::pair<int, int>> sizes =
      smoke ? std::vector<std::pair<int, int>>{{480, 400}}
            : std::vector<std::pair<int, int>>{{480, 400}, {1200, 800}, {1920, 1080}};
  const int frames = smoke ? 10 : 300;
  portal_shot::PortalWindow window(sizes.front().first, sizes.front().second);
  for (const auto& [width, height] : sizes) {
    if (!resize(window, width, height)) {
      std::printf("window %dx%d: the screen is too small (TOLVANE_XVFB_SCREEN)\n", width, height);
      continue;
    }
    print(width, height, run_size(window, collection, backend, start, frames));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  if (smoke && argc < 3) {
    std::fprintf(stderr, "usage: portal_frame_bench [--smoke STAGE_DIR]\n");
    return 2;
  }
  register_explorer_loggers();
  create_loggers();
  set_sink_level(0, spdlog::level::off);
  const fs::path scratch = fs::temp_directory_path() / ("portal_frame_bench-" + generate_uuid());
  fs::create_directories(scratch / "share");
  setenv("TOLVANE_SHARE", (scratch / "share").c_str(), 1);
  int status = 1;
  try {
    Config::create_instance();
    status = run(smoke, smoke ? fs::path(argv[2]) : fs::path(), scratch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "portal_frame_bench: %s\n", e.what());
  }
  Config::destroy_instance();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  shutdown_loggers();
  return status;
}
