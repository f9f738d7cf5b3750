#pragma once
// Views of a real collection assembled through a real backend: the whole collection and a
// zoomed-in corner of it, each kept as a copy of its plane, and the check that every tile of the
// slice that the index lists is placed (its rectangle of the plane's mask equals the chunk's own
// decoded mask).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "support/viewer_logs.hpp"
#include "tolvane/client/backends/base_backend_client.hpp"
#include "tolvane/client/frontend/tds_assembler.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/collection/tol_collection.hpp"

namespace tolvane::testing {

struct PlaneCopy {
  Slice slice;
  cv::Mat power;
  cv::Mat mask;
};

// The full view of the collection and a view of one eighth of it along each axis, a little
// inside its start.
inline std::vector<tolvane_plugins::PortalBounds> staged_views(const TDCMetadata& m) {
  const auto& b = m.bounds;
  const double ts = b.time_max - b.time_min, fs = b.freq_max - b.freq_min;
  return {b, tolvane_plugins::PortalBounds(b.time_min + 0.3 * ts, b.time_min + 0.425 * ts,
                                           b.freq_min + 0.3 * fs, b.freq_min + 0.425 * fs,
                                           b.power_min, b.power_max)};
}

// Assembles `view` at 480 x 400 and copies the plane.
inline PlaneCopy assemble_view(const std::shared_ptr<BaseBackendClient>& backend,
                               const std::string& id, const tolvane_plugins::PortalBounds& view) {
  viewer_logs();
  TDSAssembler a(backend, id, {480, 400}, unique_name("staged"));
  auto area = std::make_shared<DisplayArea>(cv::Size(1, 1), cv::Size(1, 1));
  a.extract_when_available(view, area, std::chrono::seconds(120));
  EXPECT_TRUE(area->has_data) << viewer_logs().text();
  PlaneCopy out;
  auto plane = a.get_plane_buffer()->get_active_plane();
  if (!plane) return out;
  const PlaneContent* c = plane->lock_and_get_immutable_content();
  out.slice = c->slice;
  out.power = c->power.clone();
  out.mask = c->mask.clone();
  plane->unlock_content();
  return out;
}

// Every listed tile of the slice is placed with the chunk's mask; returns the number checked.
inline int expect_listed_tiles_placed(const std::shared_ptr<BaseBackendClient>& backend,
                                      const std::string& id, const PlaneCopy& plane) {
  const auto tdm = backend->get_tdm(id);
  const TileSize tile = backend->get_collection(id)->metadata->tileSize;
  int checked = 0;
  std::vector<uint8_t> bytes;
  const Slice& s = plane.slice;
  for (int64_t ti = s.ti_min; ti <= s.ti_max; ++ti) {
    for (int64_t fi = s.fi_min; fi <= s.fi_max; ++fi) {
      const auto it = tdm->find(std::make_shared<TolMetadatum>(ti, fi, s.tz, s.fz));
      if (it == tdm->end()) continue;
      backend->get_tds(id, *it, bytes);
      auto chunk = verify_tds_chunk(bytes.data(), bytes.size());
      if (!chunk.ok()) {
        ADD_FAILURE() << (*it)->key_string() << " does not verify";
        continue;
      }
      const auto* png = chunk.value()->maskImage();
      const cv::Mat mask = cv::imdecode(
          cv::Mat(1, static_cast<int>(png->size()), CV_8UC1, const_cast<uint8_t*>(png->data())),
          cv::IMREAD_GRAYSCALE);
      const cv::Rect r(static_cast<int>(fi - s.fi_min) * tile.width,
                       static_cast<int>(ti - s.ti_min) * tile.height, tile.width, tile.height);
      EXPECT_EQ(cv::norm(plane.mask(r), mask, cv::NORM_INF), 0.0) << (*it)->key_string();
      ++checked;
    }
  }
  return checked;
}

inline bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0);
}

}  // namespace tolvane::testing
