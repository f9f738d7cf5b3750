#pragma once
// Small collections for the stage-2 and stage-3 tests: tiny tiles written through the level-0
// writers into a prep folder's fragments, with the encrypted collection file and a stage-1
// checkpoint beside them, as stage 1 leaves them; chunks written by hand, for the inputs stage 1
// never writes. Also a "restart" that reloads the metadata from the collection file as a new
// process would, and a byte-for-byte folder comparison.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/server/level_0/iq_tile_writer.hpp"
#include "tolvane/server/level_0/tile_0_writer.hpp"

namespace tolvane::testing {

// Thrown from a save hook to stand for the process being killed at that point.
struct SimulatedKill {};

inline std::shared_ptr<TDCMetadata> make_level_metadata(int width, int height, bool iq) {
  auto m = std::make_shared<TDCMetadata>(
      std::vector<IQFileEntry>{
          {"blc00_guppi_59000_00000_TEST_0001.0000.raw", "0123456789abcdef0123456789abcdef"}},
      iq, false, false, 0, 16, 8, TileSize{width, height}, 1000.0, 0.25);
  m->provider = Provider::LOCAL;
  m->uuid = "123e4567-e89b-12d3-a456-426614174000";
  for (size_t i = 0; i < m->encryption_key.size(); ++i) m->encryption_key[i] = uint8_t(i * 7 + 3);
  for (size_t i = 0; i < m->encryption_iv.size(); ++i) m->encryption_iv[i] = uint8_t(i * 5 + 1);
  return m;
}

// One fragment of a level-0 tile: power in dB and 8-bit coverage, both tile size.
struct Fragment {
  int64_t ti = 0;
  int64_t fi = 0;
  cv::Mat power;
  cv::Mat mask;
};

// Writes the fragments (in the given order) and the IQ tiles through the level-0 writers, then
// the encrypted collection file with their digests and a stage-1 checkpoint.
inline void write_level0(const std::string& prep, const std::shared_ptr<TDCMetadata>& m,
                         const std::vector<Fragment>& fragments,
                         const std::vector<IQTileKey>& iq_tiles = {}) {
  {
    Tile0Writer writer(prep, m->basename, -1.0, 2.0);
    for (const auto& f : fragments) {
      double lo = 0.0, hi = 0.0;
      writer.saveTile(f.ti, f.fi, 0, 0, f.power, f.mask, lo, hi);
    }
    m->tdmHash = writer.getTDMHash();
  }
  if (m->enableIQ) {
    IQTileWriter writer(prep, m->basename);
    const int h = m->tileSize.height, w = m->tileSize.width;
    for (size_t k = 0; k < iq_tiles.size(); ++k) {
      std::vector<cv::Mat> planes(2, cv::Mat(h, w, CV_32FC2, cv::Scalar(1.0 + k, -0.5)));
      writer.saveTile(iq_tiles[k], planes, cv::Mat(h, w, CV_8U, cv::Scalar(255)));
    }
    m->iqmHash = writer.getIQMHash();
  }
  const auto logger = get_logger("Stage1");
  ASSERT_TRUE(saveTDC(prep, m, logger, true));
  flatbuffers::FlatBufferBuilder fbb(1024);
  const auto level0 = fb::CreateLevel0CheckpointTable(fbb, true);
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::LEVEL_0, level0));
  ASSERT_TRUE(writeCheckpoint(prep, *m, fbb));
}

// ---- Chunks written by hand ----

// The PNG bytes of an image.
inline std::vector<uint8_t> png_bytes(const cv::Mat& image) {
  std::vector<uint8_t> out;
  cv::imencode(".png", image, out);
  return out;
}

// A power-tile chunk of tile (ti, 0, 0, 0) at scale 1 and offset 0 whose mean and peak images
// are the PNG bytes `power` and whose mask is `mask`.
inline std::vector<uint8_t> tds_chunk_bytes(int64_t ti, const std::vector<uint8_t>& power,
                                            const std::vector<uint8_t>& mask) {
  flatbuffers::FlatBufferBuilder fbb;
  build_tds_chunk(fbb, ti, 0, 0, 0, 1.0f, 0.0f, power, power, mask);
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Writes the chunks (time index and bytes, in order) into data file 0 of the fragments or of the
// level-0 output, and an index with one record per chunk: tile (ti, 0, 0, 0), the chunk's place
// and the digest of its bytes as they are. Returns the digest of the index file.
inline std::string write_chunks_by_hand(
    const std::string& prep, const std::string& basename, bool fragmented,
    const std::vector<std::pair<int64_t, std::vector<uint8_t>>>& chunks) {
  {
    std::ofstream tds(make_tds_path(prep, basename, 0, fragmented), std::ios::binary);
    std::ofstream tdm(make_tdm_path(prep, basename, fragmented), std::ios::binary);
    uint64_t pos = 0;
    for (const auto& [ti, bytes] : chunks) {
      crypto::Digest d;
      crypto::blake3_digest(bytes.data(), bytes.size(), d);
      tds.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      const auto record = metadatum_to_record(TolMetadatum(ti, 0, 0, 0, pos, bytes.size(), 0, d));
      tdm.write(reinterpret_cast<const char*>(record.data()), record.size());
      pos += bytes.size();
    }
  }
  return crypto::blake3_file_hex(tdm_path(prep, basename, fragmented)).value();
}

// The metadata a restarted process works with: read back from the encrypted collection file.
inline std::shared_ptr<TDCMetadata> reload_metadata(const std::string& prep,
                                                    const std::shared_ptr<TDCMetadata>& m) {
  auto collection = loadTDC(tdc_path(prep, m->basename), get_logger("Engine"), m->encryption_key,
                            m->encryption_iv);
  EXPECT_TRUE(collection);
  if (!collection) return nullptr;
  return collection.value()->metadata;
}

// Every regular file directly in `dir`, by name, with its bytes.
inline std::map<std::string, std::string> read_folder(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// Names of the files that differ (or exist in one folder only).
inline std::vector<std::string> differing_files(const std::string& a, const std::string& b) {
  const auto fa = read_folder(a);
  const auto fb = read_folder(b);
  std::vector<std::string> out;
  for (const auto& [name, bytes] : fa) {
    const auto it = fb.find(name);
    if (it == fb.end() || it->second != bytes) out.push_back(name);
  }
  for (const auto& [name, bytes] : fb) {
    if (!fa.count(name)) out.push_back(name);
  }
  return out;
}

inline void copy_folder(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

}  // namespace tolvane::testing
