#pragma once
// Builder collections with known tile values at every zoom pair, served by a FakeBackend, and the
// tests' own road from a view to its pixels (adjust, zoom, slice, plane, dilation, warp with
// OpenCV's fixed-point nearest rule), written apart from the assembler so that the two can be
// compared.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/collection_builder.hpp"
#include "support/fake_backend.hpp"
#include "tolvane/client/backends/collection_roi.hpp"
#include "tolvane/client/frontend/colouring.hpp"
#include "tolvane/client/frontend/tile_slices.hpp"
#include "tolvane/client/frontend/time_direction.hpp"

namespace tolvane::testing {

using Key = std::tuple<int64_t, int64_t, int64_t, int64_t>;  // ti, fi, tz, fz

// The pixel values of tile (ti, fi, tz, fz): a pattern that differs between neighbours, zoom
// levels and rows, so that a tile in the wrong place or a row off by one shows.
inline uint8_t tile_value(const Key& k, int row, int col) {
  const auto [ti, fi, tz, fz] = k;
  return static_cast<uint8_t>((ti * 7 + fi * 13 + tz * 29 + fz * 31 + row * 3 + col * 5) % 256);
}

inline PowerTileContent pattern_tile(const Key& k, const TileSize& tile) {
  const auto [ti, fi, tz, fz] = k;
  PowerTileContent t;
  t.ti = ti;
  t.fi = fi;
  t.tz = tz;
  t.fz = fz;
  t.peak.create(tile.height, tile.width, CV_8UC1);
  t.mask.create(tile.height, tile.width, CV_8UC1);
  for (int r = 0; r < tile.height; ++r) {
    for (int c = 0; c < tile.width; ++c) {
      t.peak.at<uint8_t>(r, c) = tile_value(k, r, c);
      // Mostly covered; a diagonal of no data and one of partial coverage.
      const int64_t d = (r + c + ti + fi) % 13;
      t.mask.at<uint8_t>(r, c) = d == 0 ? 0 : (d == 1 ? 128 : 255);
    }
  }
  // Scale and offset differ per tile: -20..40 dB, -10..50 dB or -20..70 dB.
  const float span = 60.0f + 10.0f * static_cast<float>((ti + fi) % 3) * 1.5f;
  const float low = (ti % 2 == 0) ? -20.0f : -10.0f;
  t.scale = 255.0f / span;
  t.offset = -low * t.scale;
  return t;
}

// A collection of 16 x 8 level-0 tiles of `tile` pixels over [100, 116] s x [50, 58] kHz (grid
// 1 s x 1 kHz, power -20..40 dB), with every tile of zoom levels 0..2 on both axes except those
// in `missing`.
struct PatternCollection {
  CollectionSpec spec;
  std::map<Key, PowerTileContent> tiles;
};

inline PatternCollection pattern_collection(const TileSize& tile, std::vector<Key> missing = {},
                                            int max_zoom = 2) {
  PatternCollection out;
  CollectionGrid grid;
  grid.tile_size = tile;
  grid.grid_hz = 1000.0;
  grid.grid_sec = 1.0;
  grid.bounds = tolvane_plugins::PortalBounds(100.0, 116.0, 50000.0, 58000.0, -20.0, 40.0);
  grid.max_time_zoom = max_zoom;
  grid.max_freq_zoom = max_zoom;
  out.spec.seed = 46;
  out.spec.grid = grid;
  for (int64_t tz = 0; tz <= max_zoom; ++tz) {
    for (int64_t fz = 0; fz <= max_zoom; ++fz) {
      for (int64_t ti = 100 >> tz; ti <= 115 >> tz; ++ti) {
        for (int64_t fi = 50 >> fz; fi <= 57 >> fz; ++fi) {
          const Key k{ti, fi, tz, fz};
          if (std::find(missing.begin(), missing.end(), k) != missing.end()) continue;
          out.tiles[k] = pattern_tile(k, tile);
          out.spec.power_tiles.push_back(out.tiles[k]);
        }
      }
    }
  }
  return out;
}

// A FakeBackend that lists and has loaded `built`, serving its chunks from memory.
inline std::shared_ptr<FakeBackend> serve(const BuiltCollection& built,
                                          std::shared_ptr<spdlog::logger> logger = nullptr) {
  auto fake = FakeBackend::create({.logger = std::move(logger)});
  fake->set_listing({std::make_shared<TolCollection>(built.metadata)});
  fake->set_index(built.id, std::make_shared<TolMetadatumSet>(built.tdm));
  std::map<std::pair<uint64_t, uint64_t>, std::vector<uint8_t>> by_place;
  for (const auto& e : built.tdm)
    by_place[{e->file, e->startByte}] = built.tds_chunks.at(e->key_string());
  fake->set_chunk_reader([by_place](const std::string&, uint64_t file, uint64_t start, uint64_t,
                                    bool iq) -> std::vector<uint8_t> {
    if (iq) return {};
    const auto it = by_place.find({file, start});
    return it == by_place.end() ? std::vector<uint8_t>{} : it->second;
  });
  fake->query_tdcs();
  fake->wait_for_query();
  EXPECT_TRUE(fake->load_collection(
      std::make_shared<CollectionROI>(built.id, tolvane_plugins::PortalBounds())));
  fake->wait_for_load();
  return fake;
}

// --- The tests' own road from a view to pixels ---

inline double shift_inside(double& a, double& b, double lo, double hi) {
  if (b - a > hi - lo) {
    a = lo;
    b = hi;
  } else if (a < lo) {
    b += lo - a;
    a = lo;
  } else if (b > hi) {
    a -= b - hi;
    b = hi;
  }
  return a;
}

inline int reference_zoom(double span, double resolution, int pixels, int tile_pixels,
                          int max_zoom) {
  const int n = std::max(1, static_cast<int>(std::ceil(static_cast<double>(pixels) / tile_pixels)));
  const double z = std::round(std::log2(span / n / resolution));
  return static_cast<int>(std::clamp(z, 0.0, static_cast<double>(max_zoom)));
}

struct ReferencePlane {
  Slice slice;
  cv::Mat power;  // float
  cv::Mat mask;   // 8-bit
};

// The plane of a view: the tiles of the zoom pair that covers the (adjusted) bounds.
inline ReferencePlane reference_plane(const PatternCollection& c, tolvane_plugins::PortalBounds b,
                                      int display_w, int display_h, int time_direction) {
  const auto& g = *c.spec.grid;
  shift_inside(b.time_min, b.time_max, g.bounds.time_min, g.bounds.time_max);
  shift_inside(b.freq_min, b.freq_max, g.bounds.freq_min, g.bounds.freq_max);
  const bool vertical = is_time_vertical(time_direction);
  const int tz =
      reference_zoom(b.time_max - b.time_min, g.grid_sec, vertical ? display_h : display_w,
                     g.tile_size.height, static_cast<int>(g.max_time_zoom));
  const int fz =
      reference_zoom(b.freq_max - b.freq_min, g.grid_hz, vertical ? display_w : display_h,
                     g.tile_size.width, static_cast<int>(g.max_freq_zoom));
  ReferencePlane p;
  const double ts = std::ldexp(g.grid_sec, tz), fs = std::ldexp(g.grid_hz, fz);
  p.slice = {.ti_min = static_cast<int64_t>(std::floor(b.time_min / ts)),
             .ti_max = static_cast<int64_t>(std::floor(b.time_max / ts)),
             .fi_min = static_cast<int64_t>(std::floor(b.freq_min / fs)),
             .fi_max = static_cast<int64_t>(std::floor(b.freq_max / fs)),
             .tz = static_cast<uint8_t>(tz),
             .fz = static_cast<uint8_t>(fz)};
  const int tw = g.tile_size.width, th = g.tile_size.height;
  const int cols = static_cast<int>(p.slice.fi_max - p.slice.fi_min + 1);
  const int rows = static_cast<int>(p.slice.ti_max - p.slice.ti_min + 1);
  p.power = cv::Mat::zeros(rows * th, cols * tw, CV_32FC1);
  p.mask = cv::Mat::zeros(rows * th, cols * tw, CV_8UC1);
  for (int64_t ti = p.slice.ti_min; ti <= p.slice.ti_max; ++ti) {
    for (int64_t fi = p.slice.fi_min; fi <= p.slice.fi_max; ++fi) {
      const auto it = c.tiles.find({ti, fi, tz, fz});
      if (it == c.tiles.end()) continue;
      const PowerTileContent& t = it->second;
      const int y0 = static_cast<int>(ti - p.slice.ti_min) * th;
      const int x0 = static_cast<int>(fi - p.slice.fi_min) * tw;
      for (int r = 0; r < th; ++r) {
        for (int col = 0; col < tw; ++col) {
          p.power.at<float>(y0 + r, x0 + col) = static_cast<float>(
              (static_cast<double>(t.peak.at<uint8_t>(r, col)) - t.offset) / t.scale);
          p.mask.at<uint8_t>(y0 + r, x0 + col) = t.mask.at<uint8_t>(r, col);
        }
      }
    }
  }
  return p;
}

// Dilation by a kw x kh box anchored at its centre; pixels outside the image never win.
inline cv::Mat reference_dilate(const cv::Mat& src, int kw, int kh) {
  cv::Mat out(src.size(), src.type());
  const int ax = kw / 2, ay = kh / 2;
  for (int y = 0; y < src.rows; ++y) {
    for (int x = 0; x < src.cols; ++x) {
      float best = -std::numeric_limits<float>::infinity();
      for (int j = 0; j < kh; ++j) {
        for (int i = 0; i < kw; ++i) {
          const int sx = x + i - ax, sy = y + j - ay;
          if (sx < 0 || sy < 0 || sx >= src.cols || sy >= src.rows) continue;
          best = std::max(best, src.at<float>(sy, sx));
        }
      }
      out.at<float>(y, x) = best;
    }
  }
  return out;
}

// Nearest-neighbour affine warp as OpenCV computes it: the inverse map in 10-bit fixed point,
// rounded by adding half a unit; outside the source the constant 0.
template <class T>
cv::Mat reference_warp(const cv::Mat& src, const cv::Mat& forward, cv::Size size) {
  double m[6];
  for (int i = 0; i < 6; ++i) m[i] = forward.at<double>(i / 3, i % 3);
  double d = m[0] * m[4] - m[1] * m[3];
  d = d != 0 ? 1.0 / d : 0.0;
  const double a11 = m[4] * d, a22 = m[0] * d;
  m[0] = a11;
  m[1] *= -d;
  m[3] *= -d;
  m[4] = a22;
  const double b1 = -m[0] * m[2] - m[1] * m[5];
  const double b2 = -m[3] * m[2] - m[4] * m[5];
  m[2] = b1;
  m[5] = b2;
  constexpr int kBits = 10;
  constexpr int kScale = 1 << kBits;
  cv::Mat out(size, src.type(), cv::Scalar(0));
  for (int y = 0; y < size.height; ++y) {
    const long x0 = std::lrint((m[1] * y + m[2]) * kScale) + kScale / 2;
    const long y0 = std::lrint((m[4] * y + m[5]) * kScale) + kScale / 2;
    for (int x = 0; x < size.width; ++x) {
      const long sx = (x0 + std::lrint(m[0] * x * kScale)) >> kBits;
      const long sy = (y0 + std::lrint(m[3] * x * kScale)) >> kBits;
      if (sx >= 0 && sy >= 0 && sx < src.cols && sy < src.rows) {
        out.at<T>(y, x) = src.at<T>(static_cast<int>(sy), static_cast<int>(sx));
      }
    }
  }
  return out;
}

}  // namespace tolvane::testing
