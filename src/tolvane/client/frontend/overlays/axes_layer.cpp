#include "tolvane/client/frontend/overlays/axes_layer.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>

#include "tolvane/client/frontend/time_direction.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/settings/config.hpp"

namespace tolvane {

namespace {

enum class Edge { bottom, left };

// One axis from `a` (pixel 0) to `b`: left out when its extent is zero or not finite, which would
// otherwise throw out of every render pass.
void draw_axis(Edge edge, double a, double b, int kind, cv::Mat& image,
               const std::shared_ptr<TickDimens>& dims) {
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(b - a) || a == b) return;
  if (edge == Edge::bottom) {
    make_horizontal_ticks(a, b, static_cast<uint64_t>(image.cols), kind, dims)
        .draw_horizontal(image, dims);
  } else {
    make_vertical_ticks(a, b, static_cast<uint64_t>(image.rows), kind, dims)
        .draw_vertical(image, dims);
  }
}

constexpr int kNumberLabels = 0;
constexpr int kTimeLabels = 1;

}  // namespace

void draw_spec_axes(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                    cv::Mat& image, const std::shared_ptr<TickDimens>& dims) {
  if (!dims || image.empty()) return;
  const bool time_fwd = is_time_unflipped(time_direction);
  const bool freq_fwd = is_freq_unflipped(time_direction);
  const double t0 = time_fwd ? bounds.time_min : bounds.time_max;
  const double t1 = time_fwd ? bounds.time_max : bounds.time_min;
  const double f0 = (freq_fwd ? bounds.freq_min : bounds.freq_max) * 1e-6;
  const double f1 = (freq_fwd ? bounds.freq_max : bounds.freq_min) * 1e-6;
  if (is_time_vertical(time_direction)) {
    draw_axis(Edge::left, t0, t1, kTimeLabels, image, dims);
    draw_axis(Edge::bottom, f0, f1, kNumberLabels, image, dims);
  } else {
    draw_axis(Edge::bottom, t0, t1, kTimeLabels, image, dims);
    draw_axis(Edge::left, f0, f1, kNumberLabels, image, dims);
  }
}

void draw_psd_axes(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                   cv::Mat& image, const std::shared_ptr<TickDimens>& dims) {
  if (!dims || image.empty()) return;
  const bool freq_fwd = is_freq_unflipped(time_direction);
  const double f0 = (freq_fwd ? bounds.freq_min : bounds.freq_max) * 1e-6;
  const double f1 = (freq_fwd ? bounds.freq_max : bounds.freq_min) * 1e-6;
  if (is_time_vertical(time_direction)) {
    draw_axis(Edge::bottom, f0, f1, kNumberLabels, image, dims);
    draw_axis(Edge::left, bounds.power_max, bounds.power_min, kNumberLabels, image, dims);
  } else {
    draw_axis(Edge::left, f0, f1, kNumberLabels, image, dims);
    draw_axis(Edge::bottom, bounds.power_min, bounds.power_max, kNumberLabels, image, dims);
  }
}

AxesLayer::AxesLayer()
    : logger_(create_child_logger("AxesLayer", "")), config_(Config::config_struct()) {}

void AxesLayer::set_extra_field(const std::string& /*name*/, void* /*value*/) {}

void AxesLayer::reload_config(const std::string& /*path*/) {
  const std::string font_path =
      (std::filesystem::path(config_->share_path) / config_->font).string();
  const int font_height = static_cast<int>(std::trunc(config_->font_size));
  logger_->debug("reload_config: font_path: {}", font_path);
  // Built into a local first: a font that fails to load leaves the previous one in use.
  auto fresh = std::make_shared<TickDimens>(font_path, cv::Scalar(255, 255, 255, 255), font_height,
                                            10, 2, 5, 1, 5, -1, 8);
  dims_ = std::move(fresh);
  ++font_changes_;
  logger_->debug("reload_config: complete");
}

void AxesLayer::save_config(const std::string& /*path*/) {}

void AxesLayer::render_spec(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                            MouseState* /*mouse*/, cv::Mat& canvas,
                            tolvane_plugins::PortalBounds* /*requested*/) {
  draw_spec_axes(time_direction, bounds, canvas, dims_);
}

void AxesLayer::render_psd(const int& time_direction, const tolvane_plugins::PortalBounds& bounds,
                           MouseState* /*mouse*/, cv::Mat& canvas,
                           tolvane_plugins::PortalBounds* /*requested*/) {
  draw_psd_axes(time_direction, bounds, canvas, dims_);
}

}  // namespace tolvane
