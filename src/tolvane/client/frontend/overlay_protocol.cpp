#include "tolvane/client/frontend/overlay_protocol.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>

#include "tolvane/client/frontend/row_bands.hpp"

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
  // Eight bytes at a time: canvases are mostly zero, so whole zero words are skipped, and a word
  // with drawing replaces exactly its non-zero bytes (a byte-wise loop took ~40% of a full-screen
  // frame of the renderer).
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const size_t row_bytes = static_cast<size_t>(canvas.cols) * 4;
  for (int y = 0; y < canvas.rows; ++y) {
    const uint8_t* src = canvas.ptr<uint8_t>(y);
    uint8_t* dst = picture.ptr<uint8_t>(y);
    size_t i = 0;
#if CV_SIMD128
    // Sixteen bytes at a time, 64-byte blocks with nothing drawn skipped in one test: each byte
    // of the picture is kept where the canvas byte is zero and replaced by it elsewhere.
    const cv::v_uint8x16 zero = cv::v_setzero_u8();
    auto lay = [&](const cv::v_uint8x16& s, size_t at) {
      const cv::v_uint8x16 d = cv::v_load(dst + at);
      cv::v_store(dst + at, s | (d & (s == zero)));
    };
    for (; i + 64 <= row_bytes; i += 64) {
      const cv::v_uint8x16 s0 = cv::v_load(src + i), s1 = cv::v_load(src + i + 16);
      const cv::v_uint8x16 s2 = cv::v_load(src + i + 32), s3 = cv::v_load(src + i + 48);
      if (cv::v_check_all(((s0 | s1) | (s2 | s3)) == zero)) continue;
      lay(s0, i);
      lay(s1, i + 16);
      lay(s2, i + 32);
      lay(s3, i + 48);
    }
#endif
    while (i + 8 <= row_bytes) {
      // Skip 64-byte blocks with nothing drawn in one test.
      if (i + 64 <= row_bytes) {
        uint64_t block[8];
        std::memcpy(block, src + i, 64);
        uint64_t any = 0;
        for (uint64_t w : block) any |= w;
        if (any == 0) {
          i += 64;
          continue;
        }
      }
      const size_t word_end = std::min(row_bytes, i + 64) & ~size_t{7};
      for (; i < word_end; i += 8) {
        uint64_t s = 0;
        std::memcpy(&s, src + i, 8);
        if (s == 0) continue;
        // High bit of each byte set where that byte is not zero, then widened to the whole byte.
        const uint64_t nonzero = (((s & kLow7) + kLow7) | s) & kHigh;
        const uint64_t mask = (nonzero >> 7) * 0xff;
        uint64_t d = 0;
        std::memcpy(&d, dst + i, 8);
        d = (d & ~mask) | s;
        std::memcpy(dst + i, &d, 8);
      }
    }
    for (; i < row_bytes; ++i) {
      if (src[i] != 0) dst[i] = src[i];
    }
  }
}

namespace {

// Lays rows [y0, y1) of `canvas` onto `picture` and clears what it laid (lay_canvas); returns
// whether every alpha byte it laid was 255.
bool lay_rows(cv::Mat& canvas, cv::Mat& picture, int y0, int y1) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  bool alphas_whole = true;
  // Two pixels: the canvas's non-zero bytes replace the picture's, and the canvas's become zero.
  auto lay_word = [&](uint8_t* src, uint8_t* dst) {
    uint64_t s = 0;
    std::memcpy(&s, src, 8);
    if (s == 0) return;
    const uint64_t nonzero = (((s & kLow7) + kLow7) | s) & kHigh;
    const uint64_t mask = (nonzero >> 7) * 0xff;
    uint64_t d = 0;
    std::memcpy(&d, dst, 8);
    d = (d & ~mask) | s;
    std::memcpy(dst, &d, 8);
    const uint64_t a0 = (s >> 24) & 0xff, a1 = s >> 56;  // the alpha bytes, last of each pixel
    alphas_whole = alphas_whole && (a0 == 0 || a0 == 0xff) && (a1 == 0 || a1 == 0xff);
    std::memset(src, 0, 8);
  };
  const size_t row_bytes = static_cast<size_t>(canvas.cols) * 4;
  for (int y = y0; y < y1; ++y) {
    uint8_t* src = canvas.ptr<uint8_t>(y);
    uint8_t* dst = picture.ptr<uint8_t>(y);
    size_t i = 0;
    // Canvases are mostly zero: 64-byte blocks with nothing drawn are skipped in one test.
    for (; i + 64 <= row_bytes; i += 64) {
#if CV_SIMD128
      const cv::v_uint8x16 s0 = cv::v_load(src + i), s1 = cv::v_load(src + i + 16);
      const cv::v_uint8x16 s2 = cv::v_load(src + i + 32), s3 = cv::v_load(src + i + 48);
      if (cv::v_check_all(((s0 | s1) | (s2 | s3)) == cv::v_setzero_u8())) continue;
#else
      uint64_t block[8];
      std::memcpy(block, src + i, 64);
      uint64_t any = 0;
      for (const uint64_t w : block) any |= w;
      if (any == 0) continue;
#endif
      for (size_t j = 0; j < 64; j += 8) lay_word(src + i + j, dst + i + j);
    }
    for (; i + 8 <= row_bytes; i += 8) lay_word(src + i, dst + i);
    for (; i < row_bytes; ++i) {
      if (src[i] == 0) continue;
      dst[i] = src[i];
      if (i % 4 == 3 && src[i] != 0xff) alphas_whole = false;
      src[i] = 0;
    }
  }
  return alphas_whole;
}

// Rows of a canvas a band of lay_canvas holds at least.
constexpr int kMinLayRows = 16;

}  // namespace

bool lay_canvas(cv::Mat& canvas, cv::Mat& picture) {
  if (canvas.type() != CV_8UC4 || picture.type() != CV_8UC4 || canvas.size() != picture.size()) {
    throw std::invalid_argument("lay_canvas: canvas and picture must be CV_8UC4 of one size");
  }
  // A full-screen canvas is megabytes to read: the rows in bands on OpenCV's threads.
  const int bands = row_band_count(canvas.rows, kMinLayRows);
  std::vector<uint8_t> whole(static_cast<size_t>(bands), 1);
  in_row_bands(canvas.rows, bands, [&](int k, const cv::Range& rows) {
    whole[static_cast<size_t>(k)] = lay_rows(canvas, picture, rows.start, rows.end);
  });
  return std::all_of(whole.begin(), whole.end(), [](uint8_t w) { return w != 0; });
}

}  // namespace tolvane
