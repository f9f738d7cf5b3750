#pragma once
// The pan/zoom benchmarks' collection: a large builder collection of noise-like tiles with a few
// strong lines (compressing like the Engine's), several zoom levels, written into a data folder's
// public/ and loaded through a real local backend. Shared by bench/pan_zoom_bench.cpp and
// bench/portal_frame_bench.cpp.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "support/collection_builder.hpp"
#include "tolvane/client/backends/local_authenticator.hpp"
#include "tolvane/client/backends/local_backend_client.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/server/job/job_records.hpp"
#include "tolvane/server/job/local_collection_records.hpp"

namespace tolvane::bench {

namespace fs = std::filesystem;
using tolvane_plugins::PortalBounds;

// A tile of smooth noise with a few strong lines, as a spectrogram tile compresses.
inline testing::PowerTileContent noise_tile(int64_t ti, int64_t fi, int64_t tz, int64_t fz,
                                            const TileSize& size, std::mt19937& rng) {
  testing::PowerTileContent t;
  t.ti = ti;
  t.fi = fi;
  t.tz = tz;
  t.fz = fz;
  t.peak.create(size.height, size.width, CV_8UC1);
  cv::randn(t.peak, 90, 18);
  std::uniform_int_distribution<int> col(0, size.width - 1);
  for (int k = 0; k < 3; ++k) t.peak.col(col(rng)).setTo(230);
  t.mask = cv::Mat(size.height, size.width, CV_8UC1, cv::Scalar(255));
  t.scale = 255.0f / 60.0f;
  t.offset = 20.0f * t.scale;
  return t;
}

struct BenchCollection {
  testing::BuiltCollection built;
  std::map<std::string, std::vector<uint8_t>> chunks;  // by key text
};

inline BenchCollection make_collection(const fs::path& pub, const TileSize& tile, int level0,
                                       int max_zoom, uint32_t seed) {
  testing::CollectionGrid grid;
  grid.tile_size = tile;
  grid.grid_hz = 1000.0 * tile.width;
  grid.grid_sec = 0.01 * tile.height;
  grid.bounds =
      PortalBounds(0.0, level0 * grid.grid_sec, 1.0e9, 1.0e9 + level0 * grid.grid_hz, -20.0, 40.0);
  grid.max_time_zoom = max_zoom;
  grid.max_freq_zoom = max_zoom;
  testing::CollectionSpec spec;
  spec.seed = seed;
  spec.grid = grid;
  std::mt19937 rng(seed);
  const int64_t f0 = static_cast<int64_t>(1.0e9 / grid.grid_hz);
  for (int64_t tz = 0; tz <= max_zoom; ++tz) {
    for (int64_t fz = 0; fz <= max_zoom; ++fz) {
      for (int64_t ti = 0; ti <= (level0 - 1) >> tz; ++ti) {
        for (int64_t fi = f0 >> fz; fi <= (f0 + level0 - 1) >> fz; ++fi) {
          spec.power_tiles.push_back(noise_tile(ti, fi, tz, fz, tile, rng));
        }
      }
    }
  }
  BenchCollection out;
  out.built = testing::build_collection(pub, spec);
  out.chunks = out.built.tds_chunks;
  return out;
}

// The collection's item with its digest in the share directory's record store, so that a local
// backend with hashes on accepts it (the Engine leaves it there in local-only mode).
inline void write_record(const fs::path& pub, const std::string& id) {
  auto collection = loadTDC((pub / (id + ".tdc")).string(), get_logger("Client"));
  if (!collection) throw std::runtime_error(collection.error().message);
  const std::string uuid = (*collection)->metadata->uuid;
  auto digest = crypto::blake3_file_hex((pub / (id + ".tdc")).string());
  if (!digest) throw std::runtime_error(digest.error().message);
  cloud::AttributeMap item = collection_item(*(*collection)->metadata);
  item["uuid"] = cloud::AttributeValue::S(uuid);
  item["plain_tdc_hash"] = cloud::AttributeValue::S(*digest);
  LocalCollectionRecords records(LocalCollectionRecords::default_directory(), nullptr);
  const auto outcome = records.register_collection(item);
  if (outcome.status != RecordStatus::OK) throw std::runtime_error(outcome.message);
}

inline std::shared_ptr<LocalBackendClient> load_backend(const fs::path& data, const std::string& id,
                                                        bool hashes) {
  LocalBackendConfig config("bench", data.string(), hashes);
  auto backend =
      std::make_shared<LocalBackendClient>(std::make_shared<LocalAuthenticator>("bench"), config);
  backend->query_tdcs();
  backend->join_query_worker();
  auto roi = std::make_shared<CollectionROI>(id, PortalBounds());
  if (!backend->load_collection(roi)) {
    throw std::runtime_error("collection not listed: " + backend->get_query_error());
  }
  backend->join_load_collection_worker();
  if (backend->get_load_status() != BackendStatus::FINISHED) {
    throw std::runtime_error("load failed: " + roi->label);
  }
  return backend;
}

}  // namespace tolvane::bench
