// pan_bench: an arrow held on the spectrogram panel of a 1920 x 1080 window (1890 x 481 pixels,
// time vertical) at 60 Hz, each frame moving the view 1 % of its duration as the portal's held
// arrow does and rendering the active plane for it, over the pan/zoom benchmarks' collection
// (bench/pan_zoom_collection.hpp) with tiles of 256 and of 1024 pixels, through a local backend
// without digests. Per tile size it prints
//   assemblies   per second, and how many rebuilt the slice of the assembly before (no new
//                tile: work the display did not need) or were served from the plane held,
//   assembly     p50 / p95 ms from request to commit,
//   lag          frames from the first frame whose view needs a new slice (a tile row or column
//                entering) to the first frame that shows a plane of that slice, p50 / p95 / max,
//   cache        the share of placed tiles that came decoded from the assembler's tile cache,
//   memory       peak resident memory during the arrow (VmHWM after clearing it), and
//   floor        the same frames with nothing requested (only the rendering of the plane held).
// Times are wall-clock; run it on an otherwise idle machine (taskset to reserved cores).
//
// Usage: pan_bench [--smoke] [--frames N]. --smoke (what ctest runs) uses a small collection,
// 256-pixel tiles and 30 frames.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <opencv2/core.hpp>

#include "pan_zoom_collection.hpp"
#include "series.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/frontend/colouring.hpp"
#include "tolvane/client/frontend/tds_assembler.hpp"
#include "tolvane/client/frontend/time_direction.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/random_id.hpp"
#include "tolvane/common/settings/config.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using namespace tolvane::bench;
using Clock = std::chrono::steady_clock;

using tolvane::bench::Series;

// The figures the assembler reports in this build (older builds lack some).
template <class S>
int tiles_cached(const S& s) {
  if constexpr (requires { s.tiles_cached; }) {
    return s.tiles_cached;
  } else {
    return 0;
  }
}
template <class S>
bool reused(const S& s) {
  if constexpr (requires { s.reused; }) {
    return s.reused;
  } else {
    return false;
  }
}

bool same(const Slice& a, const Slice& b) {
  return a.ti_min == b.ti_min && a.ti_max == b.ti_max && a.fi_min == b.fi_min &&
         a.fi_max == b.fi_max && a.tz == b.tz && a.fz == b.fz;
}

// The slice the assembler takes for `view` (its own arithmetic, from the same functions).
Slice needed_slice(const TDCMetadata& m, const PortalBounds& view, PixelSize display, int dir) {
  const PortalBounds b = adjust_bounds(view, m.bounds);
  const bool vertical = is_time_vertical(dir);
  const int tz = calc_zoom_level({b.time_min, b.time_max}, m.gridSec,
                                 vertical ? display.second : display.first, m.tileSize.height, 0,
                                 m.maxTimeZoom);
  const int fz =
      calc_zoom_level({b.freq_min, b.freq_max}, m.gridHz, vertical ? display.first : display.second,
                      m.tileSize.width, 0, m.maxFreqZoom);
  return slice_of(b, tz, fz, m.gridSec, m.gridHz);
}

// Resets the peak resident size of this process (Linux: clear_refs "5"); then a field of
// /proc/self/status ("VmHWM:", the peak, or "VmRSS:") in MB.
void clear_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double status_mb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  }
  return 0.0;
}

void held_arrow(const BenchCollection& c, const std::shared_ptr<LocalBackendClient>& backend,
                int frames) {
  const PixelSize display{1890, 481};
  const int dir = 0;
  const TDCMetadata& m = *c.built.metadata;
  TDSAssembler assembler(backend, c.built.id, display, "bench");
  assembler.set_time_direction(dir);
  std::mutex mutex;
  struct Seen {
    Slice slice;
    double total_ms;
    int placed, cached;
    bool reused;
  };
  std::vector<Seen> seen;
  assembler.set_stats_observer([&](const AssemblyStats& s) {
    std::lock_guard lock(mutex);
    seen.push_back({s.slice, 1e3 * s.total_s, s.tiles_placed, tiles_cached(s), reused(s)});
  });
  auto area = std::make_shared<DisplayArea>(cv::Size(display.first, display.second),
                                            cv::Size(display.first, 100));
  area->set_psd_size(cv::Size(display.first, 100));
  const cv::Mat lut = get_colormap_lut(2);
  PortalImages images;
  // A quarter of the band, an eighth of the duration, from the start.
  const PortalBounds& b = m.bounds;
  PortalBounds view(b.time_min, b.time_min + (b.time_max - b.time_min) / 8, b.freq_min,
                    b.freq_min + (b.freq_max - b.freq_min) / 4, b.power_min, b.power_max);
  view = assembler.request_portal_bounds(view);
  assembler.extract_when_available(view, area, std::chrono::seconds(120));
  {
    std::lock_guard lock(mutex);
    seen.clear();
  }

  auto render = [&](const PortalBounds& v) {
    auto shown = assembler.request_display_area(v, area);
    area->power_changed = true;
    area->recolour = true;
    colorize_display_area(area, lut, images);
    return shown;
  };
  const auto period = std::chrono::microseconds(16667);

  // The floor: the same frames rendering the plane held, nothing requested.
  Series floor_ms;
  for (int i = 0; i < std::min(frames, 60); ++i) {
    const auto t = Clock::now();
    render(view);
    floor_ms.add(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }

  clear_peak_memory();
  const double resident_before = status_mb("VmRSS:");
  Series lag, frame_ms;
  int waiting_since = -1;  // the frame since which the view's slice is not shown, or -1
  double direction = 1.0;
  const auto started = Clock::now();
  auto next_frame = started;
  for (int i = 0; i < frames; ++i) {
    const auto t = Clock::now();
    const double width = view.time_max - view.time_min;
    if (view.time_max + direction * 0.01 * width > b.time_max ||
        view.time_min + direction * 0.01 * width < b.time_min) {
      direction = -direction;
    }
    PortalBounds next = view;
    next.time_min += direction * 0.01 * width;
    next.time_max += direction * 0.01 * width;
    view = assembler.request_portal_bounds(next);
    const Slice needed = needed_slice(m, view, display, dir);
    const auto shown = render(view);
    frame_ms.add(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (shown && same(*shown, needed)) {
      if (waiting_since >= 0) lag.add(i - waiting_since);
      waiting_since = -1;
    } else if (waiting_since < 0) {
      waiting_since = i;
    }
    next_frame += period;
    std::this_thread::sleep_until(next_frame);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double memory = status_mb("VmHWM:");
  assembler.request_stop();
  assembler.join();

  std::lock_guard lock(mutex);
  int repeats = 0, served = 0;
  long placed = 0, cached = 0, served_tiles = 0;
  int last_placed = 0;  // the tiles of the plane held
  Series total;
  for (size_t k = 0; k < seen.size(); ++k) {
    if (seen[k].reused) {
      ++served;
      served_tiles += last_placed;
      continue;
    }
    if (k > 0 && same(seen[k].slice, seen[k - 1].slice)) ++repeats;
    placed += seen[k].placed;
    last_placed = seen[k].placed;
    cached += seen[k].cached;
    total.add(seen[k].total_ms);
  }
  const int assemblies = static_cast<int>(seen.size()) - served;
  std::printf(
      "  assemblies %5.1f/s (%d in %.1f s): %d rebuilt the slice before, %d served from "
      "the plane held; new slices %5.1f/s\n",
      assemblies / seconds, assemblies, seconds, repeats, served, (assemblies - repeats) / seconds);
  std::printf("  assembly   %7.2f / %7.2f ms\n", total.at(0.5), total.at(0.95));
  std::printf("  lag        %5.1f / %5.1f / %5.1f frames (%zu new slices; %s)\n", lag.at(0.5),
              lag.at(0.95), lag.max(), lag.v.size(),
              waiting_since >= 0 ? "the last still waiting" : "all shown");
  auto share = [](long part, long whole) {
    return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
  };
  std::printf(
      "  cache      %5.1f %% of %ld placed tiles came decoded; %5.1f %% of the tiles of "
      "every request (those served from the plane held included)\n",
      share(cached, placed), placed, share(cached + served_tiles, placed + served_tiles));
  std::printf(
      "  frame      %7.2f / %7.2f ms on the GUI side (floor %.2f / %.2f: the plane held "
      "rendered and coloured)\n",
      frame_ms.at(0.5), frame_ms.at(0.95), floor_ms.at(0.5), floor_ms.at(0.95));
  std::printf(
      "  memory     %7.1f MB peak resident during the arrow, %.1f MB above its start "
      "(the collection's chunks are held in memory too)\n",
      memory, memory - resident_before);
}

int run(const fs::path& scratch, bool smoke, int frames) {
  struct Layout {
    TileSize tile;
    int level0, max_zoom;
  };
  const std::vector<Layout> layouts =
      smoke ? std::vector<Layout>{{{256, 256}, 4, 2}}
            : std::vector<Layout>{{{256, 256}, 32, 5}, {{1024, 1024}, 12, 3}};
  uint32_t seed = 670;
  for (const auto& layout : layouts) {
    const fs::path data = scratch / ("tiles" + std::to_string(layout.tile.width));
    const BenchCollection c =
        make_collection(data / "public", layout.tile, layout.level0, layout.max_zoom, seed++);
    write_record(data / "public", c.built.id);
    auto backend = load_backend(data, c.built.id, false);
    std::printf(
        "tiles %d (%d x %d level-0 tiles), 1890 x 481 pixels, %d frames at 60 Hz "
        "(p50 / p95)\n",
        layout.tile.width, layout.level0, layout.level0, frames);
    held_arrow(c, backend, frames);
    fs::remove_all(data);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  int frames = 600;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) frames = std::atoi(argv[++i]);
  }
  if (smoke) frames = 30;
  register_explorer_loggers();
  create_loggers();
  set_sink_level(0, spdlog::level::off);
  const fs::path scratch = fs::temp_directory_path() / ("pan_bench-" + generate_uuid());
  fs::create_directories(scratch / "share");
  setenv("TOLVANE_SHARE", (scratch / "share").c_str(), 1);
  int status = 1;
  try {
    Config::create_instance();
    status = run(scratch, smoke, frames);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pan_bench: %s\n", e.what());
  }
  Config::destroy_instance();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  shutdown_loggers();
  return status;
}
