// pan_zoom_bench: a view's road from a pan or zoom to its pixels, through a real local backend
// over a large builder collection (several zoom levels, tiles of 256 and of 1024 pixels a side,
// noise-like tiles that compress like the Engine's), with the chunk digests checked and not.
//
// A script per display size (480 x 400, 1200 x 800, 1920 x 1080): pans of +-10 %, zooms x2 and
// /2 (each waits for its plane), then an arrow held at 60 Hz (a request every 16.7 ms, the plane
// drawn whenever a new one is in). Per step kind it prints p50 / p95 in milliseconds of
//   total   request -> commit on the worker, split into fetch, verify, decode (PNG decode and
//           conversion into the plane), beside the floor: decoding the same tiles' PNGs alone;
//   render  the GUI side's dilation and warp (request_display_area), and
//   colour  colorize_display_area, beside the floor: one copy of the display-sized images;
//   frame   total + render + colour (a view assembled and drawn), and the commits that waited
//           more than one frame for a free plane.
// Times are wall-clock; run it on an otherwise idle machine (taskset to reserved cores).
//
// Usage: pan_zoom_bench [--smoke]. --smoke (what ctest runs) uses a small collection and one
// display size.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "pan_zoom_collection.hpp"
#include "series.hpp"
#include "support/collection_builder.hpp"
#include "tolvane/client/backends/aws_backend_client.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/client/backends/tol_backend.hpp"
#include "tolvane/client/frontend/colouring.hpp"
#include "tolvane/client/frontend/tds_assembler.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/server/job/job_records.hpp"
#include "tolvane/server/job/local_collection_records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using tolvane_plugins::PortalBounds;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

using tolvane::bench::Series;

using namespace tolvane::bench;

// --- One run ---

struct KindFigures {
  Series total, fetch, verify, decode, decode_floor, render, colour, copy_floor, frame;
  int commits = 0;
  int waited = 0;  // commits that waited more than one frame for a free plane
};

// Decoding the slice's PNGs alone (peak and mask of each listed tile).
double decode_floor_ms(const BenchCollection& c, const Slice& s) {
  const auto start = Clock::now();
  cv::Mat out;
  for (int64_t ti = s.ti_min; ti <= s.ti_max; ++ti) {
    for (int64_t fi = s.fi_min; fi <= s.fi_max; ++fi) {
      const auto it = c.chunks.find(TolMetadatum(ti, fi, s.tz, s.fz).key_string());
      if (it == c.chunks.end()) continue;
      auto chunk = verify_tds_chunk(it->second.data(), it->second.size());
      if (!chunk.ok()) continue;
      for (const auto* png : {chunk.value()->peakImage(), chunk.value()->maskImage()}) {
        cv::imdecode(
            cv::Mat(1, static_cast<int>(png->size()), CV_8UC1, const_cast<uint8_t*>(png->data())),
            cv::IMREAD_GRAYSCALE, &out);
      }
    }
  }
  return ms_since(start);
}

class Run {
 public:
  Run(const BenchCollection& c, std::shared_ptr<LocalBackendClient> backend, PixelSize display)
      : c_(c), display_(display), lut_(get_colormap_lut(2)) {
    assembler_ = std::make_unique<TDSAssembler>(backend, c.built.id, display, "bench");
    assembler_->set_stats_observer([this](const AssemblyStats& s) {
      std::lock_guard lock(mutex_);
      stats_.push_back(s);
    });
    area_ = std::make_shared<DisplayArea>(cv::Size(display.first, display.second),
                                          cv::Size(display.first, 100));
    area_->set_psd_size(cv::Size(display.first, 100));
    area_->colormap = 2;
    const auto& b = c.built.metadata->bounds;
    // Start on a quarter of the collection along each axis.
    view_ = PortalBounds(b.time_min, b.time_min + (b.time_max - b.time_min) / 4, b.freq_min,
                         b.freq_min + (b.freq_max - b.freq_min) / 4, b.power_min, b.power_max);
    step(view_, nullptr);
  }

  // The worker reports into stats_: it is stopped before the members it writes go.
  ~Run() { assembler_.reset(); }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // One scripted step: request, wait for the commit, draw.
  void step(const PortalBounds& next, KindFigures* fig) {
    const uint64_t before = assembler_->assembled_count();
    view_ = assembler_->request_portal_bounds(next);
    if (!assembler_->wait_for_assembled(before + 1, std::chrono::seconds(120))) {
      throw std::runtime_error("no plane within two minutes");
    }
    const AssemblyStats s = last_stats();
    const auto [render, colour] = draw();
    if (fig) record(*fig, s, render, colour);
  }

  // The arrow held for `frames` frames at 60 Hz: a pan of 1 % of the view each frame.
  void held_arrow(int frames, KindFigures& fig) {
    const auto period = std::chrono::microseconds(16667);
    auto next_frame = Clock::now();
    size_t seen;
    {
      std::lock_guard lock(mutex_);
      seen = stats_.size();
    }
    const auto& b = c_.built.metadata->bounds;
    double direction = 1.0;
    for (int i = 0; i < frames; ++i) {
      const double width = view_.time_max - view_.time_min;
      // At an end of the collection the arrow turns round.
      if (view_.time_max + direction * 0.01 * width > b.time_max ||
          view_.time_min + direction * 0.01 * width < b.time_min) {
        direction = -direction;
      }
      const double shift = direction * 0.01 * width;
      PortalBounds next = view_;
      next.time_min += shift;
      next.time_max += shift;
      view_ = assembler_->request_portal_bounds(next);
      if (assembler_->is_display_dirty()) {
        const auto [render, colour] = draw();
        std::vector<AssemblyStats> fresh;
        {
          std::lock_guard lock(mutex_);
          fresh.assign(stats_.begin() + static_cast<long>(seen), stats_.end());
          seen = stats_.size();
        }
        for (const auto& s : fresh) record(fig, s, render, colour);
      }
      next_frame += period;
      std::this_thread::sleep_until(next_frame);
    }
  }

  PortalBounds view() const { return view_; }

 private:
  AssemblyStats last_stats() {
    std::lock_guard lock(mutex_);
    return stats_.back();
  }
  std::pair<double, double> draw() {
    auto t = Clock::now();
    assembler_->request_display_area(view_, area_);
    const double render = ms_since(t);
    area_->power_changed = true;
    area_->recolour = true;
    t = Clock::now();
    colorize_display_area(area_, lut_, images_);
    return {render, ms_since(t)};
  }
  void record(KindFigures& fig, const AssemblyStats& s, double render, double colour) {
    fig.total.add(1e3 * s.total_s);
    fig.fetch.add(1e3 * s.fetch_s);
    fig.verify.add(1e3 * s.verify_s);
    fig.decode.add(1e3 * s.decode_s);
    fig.decode_floor.add(decode_floor_ms(c_, s.slice));
    fig.render.add(render);
    fig.colour.add(colour);
    fig.frame.add(1e3 * s.total_s + render + colour);
    ++fig.commits;
    if (s.plane_wait_s > 1.0 / 60.0) ++fig.waited;
    // One copy of the display-sized images: the floor of the GUI side.
    const auto t = Clock::now();
    cv::Mat p = area_->power.clone(), m = area_->mask.clone();
    fig.copy_floor.add(ms_since(t));
  }

  const BenchCollection& c_;
  PixelSize display_;
  cv::Mat lut_;
  std::unique_ptr<TDSAssembler> assembler_;
  std::shared_ptr<DisplayArea> area_;
  PortalImages images_;
  PortalBounds view_;
  std::mutex mutex_;
  std::vector<AssemblyStats> stats_;
};

void print(const char* kind, const KindFigures& f) {
  auto pp = [](const Series& s) {
    static char buf[8][32];
    static int k = 0;
    char* out = buf[k++ % 8];
    std::snprintf(out, 32, "%6.2f/%6.2f", s.at(0.5), s.at(0.95));
    return out;
  };
  std::printf("  %-9s n=%3d total %s fetch %s verify %s decode %s (floor %s)\n", kind, f.commits,
              pp(f.total), pp(f.fetch), pp(f.verify), pp(f.decode), pp(f.decode_floor));
  std::printf("  %-9s       render %s colour %s (copy floor %s)\n", "", pp(f.render), pp(f.colour),
              pp(f.copy_floor));
  std::printf("  %-9s        frame %s  commits waiting > 1 frame for a plane: %d\n", "",
              pp(f.frame), f.waited);
}

int run(const fs::path& scratch, bool smoke) {
  struct Layout {
    TileSize tile;
    int level0, max_zoom;
  };
  const std::vector<Layout> layouts =
      smoke ? std::vector<Layout>{{{256, 256}, 4, 2}}
            : std::vector<Layout>{{{256, 256}, 16, 4}, {{1024, 1024}, 8, 3}};
  const std::vector<PixelSize> displays =
      smoke ? std::vector<PixelSize>{{480, 400}}
            : std::vector<PixelSize>{{480, 400}, {1200, 800}, {1920, 1080}};
  const int steps = smoke ? 2 : 12;
  const int frames = smoke ? 20 : 240;
  uint32_t seed = 460;
  for (const auto& layout : layouts) {
    const fs::path data = scratch / ("tiles" + std::to_string(layout.tile.width));
    const auto t0 = Clock::now();
    const BenchCollection c =
        make_collection(data / "public", layout.tile, layout.level0, layout.max_zoom, seed++);
    write_record(data / "public", c.built.id);
    std::printf(
        "collection: tiles %dx%d, %d x %d level-0 tiles, zoom 0..%d, %zu chunks (built in "
        "%.1f s)\n",
        layout.tile.width, layout.tile.height, layout.level0, layout.level0, layout.max_zoom,
        c.chunks.size(), ms_since(t0) / 1e3);
    for (const bool hashes : {false, true}) {
      auto backend = load_backend(data, c.built.id, hashes);
      for (const PixelSize& display : displays) {
        std::printf("tiles %d, hashes %s, display %dx%d (ms, p50/p95)\n", layout.tile.width,
                    hashes ? "on" : "off", display.first, display.second);
        Run r(c, backend, display);
        KindFigures pan, zoom_in, zoom_out, arrow;
        for (int i = 0; i < steps; ++i) {
          PortalBounds v = r.view();
          const double dt = 0.1 * (v.time_max - v.time_min) * (i % 2 == 0 ? 1 : -1);
          const double df = 0.1 * (v.freq_max - v.freq_min) * (i % 4 < 2 ? 1 : -1);
          v.time_min += dt;
          v.time_max += dt;
          v.freq_min += df;
          v.freq_max += df;
          r.step(v, &pan);
          v = r.view();
          const double tc = (v.time_min + v.time_max) / 2, fc = (v.freq_min + v.freq_max) / 2;
          const double tw = v.time_max - v.time_min, fw = v.freq_max - v.freq_min;
          r.step({tc - tw / 4, tc + tw / 4, fc - fw / 4, fc + fw / 4, v.power_min, v.power_max},
                 &zoom_in);
          r.step({tc - tw / 2, tc + tw / 2, fc - fw / 2, fc + fw / 2, v.power_min, v.power_max},
                 &zoom_out);
        }
        r.held_arrow(frames, arrow);
        print("pan", pan);
        print("zoom x2", zoom_in);
        print("zoom /2", zoom_out);
        print("arrow", arrow);
      }
    }
    fs::remove_all(data);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  register_explorer_loggers();
  create_loggers();
  set_sink_level(0, spdlog::level::off);
  const fs::path scratch = fs::temp_directory_path() / ("pan_zoom_bench-" + generate_uuid());
  fs::create_directories(scratch / "share");
  setenv("TOLVANE_SHARE", (scratch / "share").c_str(), 1);
  int status = 1;
  try {
    Config::create_instance();
    {
      std::lock_guard lock(tol_backend_mutex);
      tol_backend = std::make_shared<AwsBackendClient>(std::make_shared<AnonAwsAuthenticator>(
          "Tolvane Public", AnonAwsAuthenticator::Identity{"000000000000", "us-east-1:pool"}));
    }
    status = run(scratch, smoke);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pan_zoom_bench: %s\n", e.what());
  }
  {
    std::lock_guard lock(tol_backend_mutex);
    tol_backend.reset();
  }
  Config::destroy_instance();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  shutdown_loggers();
  return status;
}
