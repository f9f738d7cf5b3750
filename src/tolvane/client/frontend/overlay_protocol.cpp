#include "tolvane/client/frontend/overlay_protocol.hpp"

#include <cstdint>
#include <stdexcept>

namespace tolvane {

namespace {

std::string_view kind_folder(ComponentKind kind) {
  switch (kind) {
    case ComponentKind::overlay:
      return "overlay";
    case ComponentKind::iq_proc:
      return "iq_procs";
    case ComponentKind::iq_sink:
      return "iq_sinks";
  }
  throw std::invalid_argument("component_settings_path: unknown component kind");
}

}  // namespace

std::string component_settings_path(const std::filesystem::path& share, ComponentKind kind,
                                    std::string_view id) {
  const auto folder = share / "plugins" / "explorer" / kind_folder(kind) / "config";
  std::filesystem::create_directories(folder);
  return (folder / (std::string(id) + ".yaml")).string();
}

void composite_canvas(const cv::Mat& canvas, cv::Mat& picture) {
  if (canvas.type() != CV_8UC4 || picture.type() != CV_8UC4 || canvas.size() != picture.size()) {
    throw std::invalid_argument("composite_canvas: canvas and picture must be CV_8UC4 of one size");
  }
  const size_t row_bytes = static_cast<size_t>(canvas.cols) * 4;
  for (int y = 0; y < canvas.rows; ++y) {
    const uint8_t* src = canvas.ptr<uint8_t>(y);
    uint8_t* dst = picture.ptr<uint8_t>(y);
    for (size_t i = 0; i < row_bytes; ++i) {
      if (src[i] != 0) dst[i] = src[i];
    }
  }
}

}  // namespace tolvane
