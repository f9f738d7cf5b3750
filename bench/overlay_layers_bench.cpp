// The overlay layers' per-frame drawing on a full-screen portal: the spectrogram axes on a
// 1920x1080 canvas plus the power-spectrum axes on a 1920x270 canvas, time vertical and time
// horizontal, over a view that moves every frame (so every frame builds new tick sets and
// measures new labels, as the layer does). Beside it the peer: bare text measuring and 3-channel
// text rendering of the same labels with the font renderer, so that the scratch copies onto the
// RGBA canvas and the tick arithmetic show as the difference. Prints p50 and p95 per case in
// milliseconds, and the first frame's time (every label measured and rendered anew).
//
// The tag layers on the same 1920x1080 canvas (the tag pass): the tag box layer over a backend
// holding 10,000 tags of which 1,000 lie in view, on steady frames (the same view: the layer lays
// its own canvas on) and during a pan (the view 0.5 % of its duration later each frame, up to
// 20 % and round again: the boxes made and drawn again), each against the floor of bare
// anti-aliased rectangles of the same boxes drawn in the same frame, and the pan once more with
// OpenCV's threads as the viewer has them (the layer draws in bands of rows on all cores: its wall
// time and the calling thread's CPU time); and the candidate layer over a
// queue of 200 candidates in view, one of them edited with the mouse on a handle, against bare
// rectangles of the same 200 boxes.
//
// The whole renderer: render plus render_psd per frame at 480x400, 1200x800 and 1920x1080 (the
// power-spectrum panel a quarter of the height) with the axes, 50 tag boxes and three candidates
// (their window drawn into a headless Dear ImGui frame), every frame a new colouring (power and
// colour flags set, as after a pan), without and with a tool dragging a preview; beside it the
// bare colorize_display_area of the same display area.
//
// Times are the thread's CPU time with OpenCV held to one thread, the figures one core's cost (but
// the tag pass's second pan, which runs on OpenCV's threads).
//
// Usage: overlay_layers_bench [--smoke|--renderer|--tags]. --smoke runs a few frames (what ctest
// runs); --renderer runs the renderer's section alone, --tags the tag layers' alone.
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <imgui.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "support/fake_backend.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/tag.hpp"
#include "tolvane/client/frontend/colouring.hpp"
#include "tolvane/client/frontend/overlay_renderer.hpp"
#include "tolvane/client/frontend/overlays/axes_layer.hpp"
#include "tolvane/client/frontend/overlays/candidate_tag_layer.hpp"
#include "tolvane/client/frontend/overlays/tag_bbox_layer.hpp"
#include "tolvane/client/frontend/pixel_corners.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"
#include "tolvane/common/settings/embedded_fonts.hpp"

namespace {

namespace fs = std::filesystem;
using tolvane_plugins::PortalBounds;

double thread_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e3 * static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_nsec);
}

struct Percentiles {
  double p50 = 0.0;
  double p95 = 0.0;
};

Percentiles percentiles(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  auto at = [&](double q) {
    return times[std::min(times.size() - 1, static_cast<size_t>(q * (times.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.95)};
}

// The view of frame `i`: ten minutes of time and 2 MHz around 1420 MHz, drifting and zooming a
// little each frame.
PortalBounds view_of_frame(int i) {
  const double t0 = 1700000000.0 + 0.37 * i;
  const double f0 = 1419.0e6 + 1234.5 * i;
  const double zoom = 1.0 + 0.003 * (i % 200);
  return PortalBounds(t0, t0 + 600.0 * zoom, f0, f0 + 2.0e6 * zoom, -10.0 + 0.01 * i, 30.0);
}

// The labels one axis draws (those of the major ticks that reach the image).
void collect_labels(const tolvane::AxisTicks& ticks, double extent, std::vector<std::string>& out) {
  if (ticks.is_empty()) return;
  for (int j = -1; j < 50; ++j) {
    const tolvane::MajorTick tick = ticks.major_tick(j);
    if (ticks.to_pixel(tick.value()) > extent) break;
    out.push_back(tick.label());
  }
}

// A uuid-shaped key (36 characters, so the map's strings live on the heap as real ones do).
std::string uuid_of(int i) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012x", i * 2654435761u, i);
  return text;
}

// The tag layers' section; returns whether the aim was met.
bool run_tag_layers(int frames) {
  const PortalBounds view(1700000000.0, 1700000600.0, 1419.0e6, 1421.0e6, -10.0, 30.0);
  const cv::Size size(1920, 1080);
  cv::RNG rng(12345);
  // Region i: in view for i % 10 == 0, else an hour later (same sizes).
  auto region_of = [&](int i) {
    const double t = view.time_min + rng.uniform(0.0, 540.0) + (i % 10 == 0 ? 0.0 : 3600.0);
    const double f = view.freq_min + rng.uniform(0.0, 1.8e6);
    return PortalBounds(t, t + rng.uniform(5.0, 60.0), f, f + rng.uniform(1.0e4, 2.0e5), 0, 0);
  };

  auto backend = tolvane::testing::FakeBackend::create();
  std::vector<std::pair<cv::Point, cv::Point>> boxes;  // the in-view boxes, for the peer
  const cv::Mat shape(size, CV_8UC4);
  for (int i = 0; i < 10000; ++i) {
    const PortalBounds region = region_of(i);
    const std::string uuid = uuid_of(i);
    backend->insert_tag(
        "c1", uuid,
        std::make_shared<tolvane::Tag>(uuid, std::string("bench"), std::string("c1"), region, i % 6,
                                       0, std::string("u"), std::string("d"), 0));
    if (region.intersects(view)) {
      cv::Point2f p1, p2;
      tolvane::to_pixel_corners(region, 0, view, shape, p1, p2);
      boxes.emplace_back(cv::Point(cvRound(p1.x), cvRound(p1.y)),
                         cv::Point(cvRound(p2.x), cvRound(p2.y)));
    }
  }
  tolvane::TagBboxLayer tags;
  std::string collection = "c1";
  std::shared_ptr<tolvane::BaseBackendClient> base = backend;
  tags.set_extra_field("collect_id", &collection);
  tags.set_extra_field("backend", &base);
  tags.init();
  tags.set_default_colors();

  tolvane::CandidateTagQueue queue;
  std::vector<std::pair<cv::Point, cv::Point>> candidate_boxes;
  for (int i = 0; i < 200; ++i) {
    auto c = std::make_shared<tolvane::CandidateTag>();
    c->tag_bounds = region_of(0);
    c->selected = i == 100;
    queue.push(c);
    cv::Point2f p1, p2;
    tolvane::to_pixel_corners(c->tag_bounds, 0, view, shape, p1, p2);
    candidate_boxes.emplace_back(cv::Point(cvRound(p1.x), cvRound(p1.y)),
                                 cv::Point(cvRound(p2.x), cvRound(p2.y)));
  }
  queue.selected_count = 1;
  queue.edit_mode = true;
  tolvane::CandidateTagLayer candidates;
  candidates.set_extra_field("candidate_tag_queue", &queue);
  candidates.set_default_tag_colors();
  candidates.set_default_rest_of_config();
  tolvane::MouseState mouse;  // resting on the edited candidate's top-left corner
  mouse.set_origin(ImVec2(0, 0));
  mouse.set_mouse_pos(ImVec2(static_cast<float>(candidate_boxes[100].first.x),
                             static_cast<float>(candidate_boxes[100].first.y)));

  std::vector<double> tag_times, tag_peer, cand_times, cand_peer, copy_times, pan_times, pan_peer;
  cv::Mat canvas(size, CV_8UC4);
  const cv::Scalar colour(200, 100, 50, 0);
  std::vector<std::pair<cv::Point, cv::Point>> pan_boxes;
  const tolvane::TagMap all_tags = backend->get_tags("c1");
  // One frame of the layer over `shown` and its floor, the bare rectangles `floor_boxes`, each
  // on an empty canvas.
  auto tag_frame = [&](const PortalBounds& shown,
                       const std::vector<std::pair<cv::Point, cv::Point>>& floor_boxes,
                       std::vector<double>& layer_times, std::vector<double>& floor_times) {
    canvas.setTo(cv::Scalar::all(0));
    double start = thread_ms();
    tags.render_spec(0, shown, nullptr, canvas, nullptr);
    layer_times.push_back(thread_ms() - start);
    canvas.setTo(cv::Scalar::all(0));
    start = thread_ms();
    for (const auto& box : floor_boxes)
      cv::rectangle(canvas, box.first, box.second, colour, 2, cv::LINE_AA);
    floor_times.push_back(thread_ms() - start);
  };
  for (int i = 0; i < frames; ++i) {
    tag_frame(view, boxes, tag_times, tag_peer);

    // The pan: this frame's view, its boxes for the floor found outside the timing.
    PortalBounds moved = view;
    const double shift = 0.005 * (i % 40 + 1) * (view.time_max - view.time_min);
    moved.time_min += shift;
    moved.time_max += shift;
    pan_boxes.clear();
    for (const auto& [uuid, tag] : all_tags) {
      if (!tag->tag_bounds.intersects(moved)) continue;
      cv::Point2f p1, p2;
      tolvane::to_pixel_corners(tag->tag_bounds, 0, moved, shape, p1, p2);
      pan_boxes.emplace_back(cv::Point(cvRound(p1.x), cvRound(p1.y)),
                             cv::Point(cvRound(p2.x), cvRound(p2.y)));
    }
    tag_frame(moved, pan_boxes, pan_times, pan_peer);
    tags.render_spec(0, view, nullptr, canvas, nullptr);  // back: the next steady frame's view
    double start = thread_ms();
    {
      const tolvane::TagMap copy = backend->get_tags("c1");
      if (copy.size() != 10000) std::abort();
    }
    copy_times.push_back(thread_ms() - start);

    canvas.setTo(cv::Scalar::all(0));
    start = thread_ms();
    candidates.render_spec(0, view, &mouse, canvas, nullptr);
    cand_times.push_back(thread_ms() - start);
    canvas.setTo(cv::Scalar::all(0));
    start = thread_ms();
    for (const auto& box : candidate_boxes) {
      cv::rectangle(canvas, box.first, box.second, colour, 1, cv::LINE_AA);
    }
    cand_peer.push_back(thread_ms() - start);
  }
  // The pan again with OpenCV's threads, as the viewer runs it: the layer draws its rows in bands
  // on all cores. The wall time of the pass and the calling thread's CPU time; the floor stays one
  // thread's bare rectangles (OpenCV draws each on the calling thread).
  std::vector<double> pan_wall, pan_cpu;
  cv::setNumThreads(-1);
  const int threads = cv::getNumThreads();
  for (int i = 0; i < frames; ++i) {
    PortalBounds moved = view;
    const double shift = 0.005 * (i % 40 + 1) * (view.time_max - view.time_min);
    moved.time_min += shift;
    moved.time_max += shift;
    canvas.setTo(cv::Scalar::all(0));
    const auto wall_start = std::chrono::steady_clock::now();
    const double start = thread_ms();
    tags.render_spec(0, moved, nullptr, canvas, nullptr);
    pan_cpu.push_back(thread_ms() - start);
    pan_wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start)
            .count());
  }
  cv::setNumThreads(1);
  const Percentiles t = percentiles(tag_times), tp = percentiles(tag_peer);
  const Percentiles pan = percentiles(pan_times), pp = percentiles(pan_peer);
  const Percentiles wall = percentiles(pan_wall), wall_cpu = percentiles(pan_cpu);
  const Percentiles c = percentiles(cand_times), cp = percentiles(cand_peer);
  const Percentiles copy = percentiles(copy_times);
  std::printf("\n%-16s %17s %17s %8s\n", "tag layers", "layer p50/p95", "floor p50/p95", "boxes");
  std::printf("%-16s %8.3f/%-8.3f %8.3f/%-8.3f %8zu\n", "tag boxes steady", t.p50, t.p95, tp.p50,
              tp.p95, boxes.size());
  std::printf("%-16s %8.3f/%-8.3f %8.3f/%-8.3f %8zu\n", "tag boxes pan", pan.p50, pan.p95, pp.p50,
              pp.p95, pan_boxes.size());
  std::printf(
      "%-16s %8.3f/%-8.3f %8.3f/%-8.3f %8zu   (wall ms, %d threads; calling thread's CPU "
      "%.3f/%.3f)\n",
      "tag boxes pan", wall.p50, wall.p95, pp.p50, pp.p95, pan_boxes.size(), threads, wall_cpu.p50,
      wall_cpu.p95);
  std::printf("%-16s %8.3f/%-8.3f %17s %8d\n", "tag map copy", copy.p50, copy.p95, "", 10000);
  std::printf("%-16s %8.3f/%-8.3f %8.3f/%-8.3f %8zu\n", "candidates", c.p50, c.p95, cp.p50, cp.p95,
              candidate_boxes.size());
  const bool met = t.p95 <= 2.0 && wall.p95 <= 10.0;
  std::printf(
      "aim: tag box pass p95 <= 2 ms steady (%.3f), <= 10 ms panning (%.3f wall on %d threads; "
      "%.3f on one): %s\n",
      t.p95, wall.p95, threads, pan.p95, met ? "met" : "MISSED");
  std::printf("candidate pass p95 - peer p95: %.3f ms\n", c.p95 - cp.p95);
  return met;
}

// A tool that asks for a view a little inside the shown one on every spectrogram pass (a drag in
// progress), or nothing.
class DraggingTool : public tolvane_plugins::OverlayIface {
 public:
  explicit DraggingTool(bool drag) : drag_(drag) {}
  const char* get_id() override { return "com.tolvane.bench_drag"; }
  bool is_tool() override { return true; }
  const char* get_name() override { return "drag"; }
  const char* get_description() override { return "drag"; }
  bool has_popup() override { return false; }
  std::string get_select_error() override { return ""; }
  bool resets_on_knob_change() override { return false; }
  std::vector<std::string> get_extra_fields() override { return {}; }
  void set_extra_field(const std::string&, void*) override {}
  void init() override {}
  void show_popup() override {}
  void reload_config(const std::string&) override {}
  void save_config(const std::string&) override {}
  void render_spec(const int&, const PortalBounds& bounds, tolvane::MouseState*, cv::Mat& canvas,
                   PortalBounds* requested) override {
    cv::rectangle(canvas, cv::Rect(10, 10, canvas.cols / 2, canvas.rows / 2),
                  cv::Scalar(255, 0, 0, 255), 2);
    if (!drag_) return;
    const double dt = bounds.time_max - bounds.time_min, df = bounds.freq_max - bounds.freq_min;
    *requested = PortalBounds(bounds.time_min + 0.1 * dt, bounds.time_max - 0.2 * dt,
                              bounds.freq_min + 0.15 * df, bounds.freq_max - 0.1 * df,
                              bounds.power_min, bounds.power_max);
  }
  void render_psd(const int&, const PortalBounds&, tolvane::MouseState*, cv::Mat&,
                  PortalBounds*) override {}

 private:
  bool drag_;
};

// The renderer's section; returns whether the aim was met at 1920x1080.
bool run_renderer(int frames) {
  const PortalBounds view(1700000000.0, 1700000600.0, 1419.0e6, 1421.0e6, -10.0, 30.0);
  auto backend = tolvane::testing::FakeBackend::create({.name = "bench"});
  auto collection = tolvane::testing::make_collection("c1");
  backend->set_listing({collection});
  backend->query_tdcs();
  backend->wait_for_query();
  cv::RNG rng(777);
  for (int i = 0; i < 50; ++i) {
    const double t = view.time_min + rng.uniform(0.0, 540.0);
    const double f = view.freq_min + rng.uniform(0.0, 1.8e6);
    const PortalBounds region(t, t + rng.uniform(5.0, 60.0), f, f + rng.uniform(1.0e4, 2.0e5), 0,
                              0);
    const std::string uuid = uuid_of(i);
    backend->insert_tag(
        "c1", uuid,
        std::make_shared<tolvane::Tag>(uuid, std::string("bench"), std::string("c1"), region, i % 6,
                                       0, std::string("u"), std::string("d"), 0));
  }

  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1920, 1080);
  io.DeltaTime = 1.0f / 60.0f;
  unsigned char* pixels = nullptr;
  int tex_w = 0, tex_h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &tex_w, &tex_h);

  std::printf("\n%-22s %17s %17s %17s\n", "renderer", "render+psd p50/p95", "drag p50/p95",
              "colour p50/p95");
  bool met = true;
  for (const cv::Size size : {cv::Size(480, 400), cv::Size(1200, 800), cv::Size(1920, 1080)}) {
    const cv::Size psd_size(size.width, size.height / 4);
    auto area = std::make_shared<tolvane::DisplayArea>(size, psd_size);
    area->set_psd_size(psd_size);
    area->bounds = view;
    area->colormap = 2;
    rng.fill(area->power, cv::RNG::UNIFORM, -10.0, 30.0);
    area->mask.setTo(255);
    // "new content": every frame clips, scales and maps colours again (a pan or a new plane);
    // "steady": the flags stay clear, so the colouring only merges and copies the pictures.
    for (const bool new_content : {true, false}) {
      std::vector<double> times[2], colour_times;
      for (const bool drag : {false, true}) {
        tolvane::OverlayRenderer renderer(backend, collection, nullptr, {.iq_processing = false});
        renderer.reload_config();
        renderer.add_overlay(std::make_shared<DraggingTool>(drag));
        renderer.set_active_tool("com.tolvane.bench_drag");
        for (int i = 0; i < 3; ++i) {
          const double t = view.time_min + 100.0 * (i + 1);
          const double f = view.freq_min + 4.0e5 * (i + 1);
          renderer.send_candidate_tag(PortalBounds(t, t + 50.0, f, f + 2.0e5, 0, 0), view, 0,
                                      cv::Mat::zeros(size, CV_8U), 0, 0);
        }
        PortalBounds requested;
        tolvane::MouseState mouse;
        area->power_changed = true;
        area->recolour = true;
        for (int i = 0; i < frames; ++i) {
          ImGui::NewFrame();
          if (new_content) {
            area->power_changed = true;
            area->recolour = true;
          }
          const double start = thread_ms();
          renderer.render(area, &mouse, &requested);
          renderer.render_psd(area, &mouse, &requested);
          times[drag ? 1 : 0].push_back(thread_ms() - start);
          ImGui::Render();
          if (drag && renderer.preview_state() != 1) std::abort();
        }
      }
      tolvane::PortalImages images;
      const cv::Mat lut = tolvane::get_colormap_lut(2);
      area->power_changed = true;
      area->recolour = true;
      for (int i = 0; i < frames; ++i) {
        if (new_content) {
          area->power_changed = true;
          area->recolour = true;
        }
        const double start = thread_ms();
        tolvane::colorize_display_area(area, lut, images);
        colour_times.push_back(thread_ms() - start);
      }
      const Percentiles plain = percentiles(times[0]), dragged = percentiles(times[1]);
      const Percentiles colour = percentiles(colour_times);
      char label[48];
      std::snprintf(label, sizeof(label), "%dx%d %s", size.width, size.height,
                    new_content ? "new content" : "steady");
      std::printf("%-22s %8.3f/%-8.3f %8.3f/%-8.3f %8.3f/%-8.3f\n", label, plain.p50, plain.p95,
                  dragged.p50, dragged.p95, colour.p50, colour.p95);
      if (size.width == 1920 && !new_content) met = plain.p95 <= 8.0 && dragged.p95 <= 8.0;
    }
  }
  ImGui::DestroyContext();
  std::printf("aim: both passes p95 <= 8 ms at 1920x1080, steady (half a 60 Hz frame): %s\n",
              met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
  // --renderer: the renderer's section alone.
  const bool renderer_only = argc > 1 && std::strcmp(argv[1], "--renderer") == 0;
  const bool tags_only = argc > 1 && std::strcmp(argv[1], "--tags") == 0;
  const int frames = smoke ? 5 : 500;
  cv::setNumThreads(1);

  const fs::path share =
      fs::temp_directory_path() / ("overlay_layers_bench_" + std::to_string(::getpid()));
  fs::create_directories(share);
  tolvane::write_embedded_fonts(share);
  const std::string font = (share / std::string(tolvane::embedded_fonts()[0].file_name)).string();

  std::printf("overlay_layers_bench: %d frames per case, thread CPU ms, OpenCV on one thread\n",
              frames);
  std::printf("%-16s %17s %10s %17s %8s\n", "time direction", "axes p50/p95", "axes cold",
              "peer p50/p95", "labels");
  bool met = true;
  for (const int direction : {0, 1}) {
    if (renderer_only || tags_only) break;
    // A fresh font per case: its first frame measures and renders every label (cold caches).
    const auto dims = std::make_shared<tolvane::TickDimens>(font, cv::Scalar(255, 255, 255, 255),
                                                            13, 10, 2, 5, 1, 5, -1, 8);
    cv::Mat spectrogram(1080, 1920, CV_8UC4);
    cv::Mat psd(270, 1920, CV_8UC4);
    std::vector<double> axes_times;
    std::vector<double> peer_times;
    size_t label_count = 0;
    cv::Mat spec3(1080, 1920, CV_8UC3);
    for (int i = 0; i < frames; ++i) {
      const PortalBounds view = view_of_frame(i);
      spectrogram.setTo(cv::Scalar::all(0));
      psd.setTo(cv::Scalar::all(0));
      const double start = thread_ms();
      tolvane::draw_spec_axes(direction, view, spectrogram, dims);
      tolvane::draw_psd_axes(direction, view, psd, dims);
      axes_times.push_back(thread_ms() - start);

      // The same labels, measured and drawn once each straight onto a 3-channel image.
      std::vector<std::string> labels;
      const bool vertical = (direction & 1) == 0;
      const double t0 = view.time_min, t1 = view.time_max;
      const double f0 = view.freq_min * 1e-6, f1 = view.freq_max * 1e-6;
      if (vertical) {
        collect_labels(tolvane::make_vertical_ticks(t0, t1, 1080, 1, dims), 1080, labels);
        collect_labels(tolvane::make_horizontal_ticks(f0, f1, 1920, 0, dims), 1920, labels);
        collect_labels(tolvane::make_horizontal_ticks(f0, f1, 1920, 0, dims), 1920, labels);
        collect_labels(tolvane::make_vertical_ticks(view.power_max, view.power_min, 270, 0, dims),
                       270, labels);
      } else {
        collect_labels(tolvane::make_horizontal_ticks(t0, t1, 1920, 1, dims), 1920, labels);
        collect_labels(tolvane::make_vertical_ticks(f0, f1, 1080, 0, dims), 1080, labels);
        collect_labels(tolvane::make_vertical_ticks(f0, f1, 270, 0, dims), 270, labels);
        collect_labels(
            tolvane::make_horizontal_ticks(view.power_min, view.power_max, 1920, 0, dims), 1920,
            labels);
      }
      label_count = labels.size();
      spec3.setTo(cv::Scalar::all(0));
      const double peer_start = thread_ms();
      int y = 20;
      for (const std::string& label : labels) {
        int baseline = 0;
        const cv::Size size = dims->font->getTextSize(label, 13, -1, &baseline);
        dims->font->putText(spec3, label, cv::Point(100 + size.width / 2, y), 13,
                            cv::Scalar::all(255), -1, 8, true);
        y = (y + 30) % 1060 + 20;
      }
      peer_times.push_back(thread_ms() - peer_start);
    }
    const Percentiles axes = percentiles(axes_times);
    const Percentiles peer = percentiles(peer_times);
    std::printf("%-16s %8.3f/%-8.3f %10.3f %8.3f/%-8.3f %8zu\n",
                direction == 0 ? "0 (vertical)" : "1 (horizontal)", axes.p50, axes.p95,
                axes_times.front(), peer.p50, peer.p95, label_count);
    met = met && axes.p95 <= 3.0;
  }
  std::printf("aim: axes of both panels p95 <= 3 ms per frame on one core: %s\n",
              met ? "met" : "MISSED");

  // The tag layers read the label taxonomy from the settings and log to the viewer's loggers.
  ::setenv("TOLVANE_SHARE", share.c_str(), 1);
  tolvane::register_explorer_loggers();
  tolvane::create_loggers();
  spdlog::set_level(spdlog::level::warn);
  tolvane::Config::create_instance();
  if (!renderer_only) run_tag_layers(frames);
  if (!tags_only) run_renderer(smoke ? 5 : 300);
  tolvane::Config::destroy_instance();

  std::error_code ec;
  fs::remove_all(share, ec);
  return 0;
}
