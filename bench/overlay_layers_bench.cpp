// The overlay layers' per-frame drawing on a full-screen portal: the spectrogram axes on a
// 1920x1080 canvas plus the power-spectrum axes on a 1920x270 canvas, time vertical and time
// horizontal, over a view that moves every frame (so every frame builds new tick sets and
// measures new labels, as the layer does). Beside it the peer: bare text measuring and 3-channel
// text rendering of the same labels with the font renderer, so that the scratch copies onto the
// RGBA canvas and the tick arithmetic show as the difference. Prints p50 and p95 per case in
// milliseconds, and the first frame's time (every label measured and rendered anew).
//
// The tag layers on the same 1920x1080 canvas: the tag box layer over a backend holding 10,000
// tags of which 1,000 lie in view (each frame copies the backend's map and walks it, as the layer
// does), against the peer of bare anti-aliased rectangles of the same 1,000 boxes; and the
// candidate layer over a queue of 200 candidates in view, one of them edited with the mouse on a
// handle, against bare rectangles of the same 200 boxes.
//
// Times are the thread's CPU time with OpenCV held to one thread; the figures are one core's cost.
//
// Usage: overlay_layers_bench [--smoke]. --smoke runs a few frames (what ctest runs).
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "support/fake_backend.hpp"
#include "tolvane/client/backends/explorer_loggers.hpp"
#include "tolvane/client/backends/tag.hpp"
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

  std::vector<double> tag_times, tag_peer, cand_times, cand_peer, copy_times;
  cv::Mat canvas(size, CV_8UC4);
  const cv::Scalar colour(200, 100, 50, 0);
  for (int i = 0; i < frames; ++i) {
    canvas.setTo(cv::Scalar::all(0));
    double start = thread_ms();
    tags.render_spec(0, view, nullptr, canvas, nullptr);
    tag_times.push_back(thread_ms() - start);
    canvas.setTo(cv::Scalar::all(0));
    start = thread_ms();
    for (const auto& box : boxes)
      cv::rectangle(canvas, box.first, box.second, colour, 2, cv::LINE_AA);
    tag_peer.push_back(thread_ms() - start);
    start = thread_ms();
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
  const Percentiles t = percentiles(tag_times), tp = percentiles(tag_peer);
  const Percentiles c = percentiles(cand_times), cp = percentiles(cand_peer);
  const Percentiles copy = percentiles(copy_times);
  std::printf("\n%-16s %17s %17s %8s\n", "tag layers", "layer p50/p95", "peer p50/p95", "boxes");
  std::printf("%-16s %8.3f/%-8.3f %8.3f/%-8.3f %8zu\n", "tag boxes", t.p50, t.p95, tp.p50, tp.p95,
              boxes.size());
  std::printf("%-16s %8.3f/%-8.3f %17s %8d\n", "tag map copy", copy.p50, copy.p95, "", 10000);
  std::printf("%-16s %8.3f/%-8.3f %8.3f/%-8.3f %8zu\n", "candidates", c.p50, c.p95, cp.p50, cp.p95,
              candidate_boxes.size());
  const bool met = t.p95 <= tp.p95 + 1.0;
  std::printf("aim: tag box pass p95 <= peer p95 + 1 ms (%.3f <= %.3f): %s\n", t.p95, tp.p95 + 1.0,
              met ? "met" : "MISSED");
  std::printf("candidate pass p95 - peer p95: %.3f ms\n", c.p95 - cp.p95);
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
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
  run_tag_layers(frames);
  tolvane::Config::destroy_instance();

  std::error_code ec;
  fs::remove_all(share, ec);
  return 0;
}
