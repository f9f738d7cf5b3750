/*
 * Turns filled IQ tiles into stored chunks and appends them in order. tileToImage converts both
 * polarisations' complex planes into a CV_8UC4 image: log-magnitudes scaled by one shared range,
 * phases scaled by kPhaseToCode, and stale rows coded as a row of zeros. encodeTile then
 * PNG-encodes that image and the stored coverage, builds the chunk in the slot's FlatBufferBuilder
 * and digests it. appendTile writes the chunk and then its index record through the ChunkAppender.
 * saveTiles encodes across the slots kept in slots_ and appends in tile order, while saveTile
 * reuses the first slot.
 */
#include "tolvane/server/level_0/iq_tile_writer.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/server/level_0/iq_tile.hpp"
#include "tolvane/server/level_0/png_writer.hpp"

namespace tolvane {

namespace {
constexpr double kIqUniformCode = 128.0;
}  // namespace

IQTileWriter::IQTileWriter(const std::string& directory, const std::string& basename)
    : logger_(get_logger("IQWriter")), files_(ChunkKind::IQ, directory, basename, true, logger_) {
  or_throw(files_.openAsFound(), logger_);
}

IQTileWriter::~IQTileWriter() = default;

// --- 8-bit conversion ---

IQEncoding IQTileWriter::tileToImage(const std::vector<cv::Mat>& planes, const cv::Mat& mask,
                                     cv::Mat& image,
                                     const std::shared_ptr<spdlog::logger>& logger) {
  // A fresh slot per call, with no `rows`, so every row counts as live; `image` takes the slot's
  // image header and so keeps its pixel buffer after the slot is gone.
  IQEncoderSlot slot;
  const IQEncoding enc = tileToImage(IQTileImages{.planes = planes, .mask = mask}, slot, logger);
  image = slot.image;
  return enc;
}

namespace {

// Log-magnitude and phase of both polarisations' rows `in` (views of the same rows) into the
// slot's planes from row `out`.
void polar_rows(const std::array<cv::Mat, 2>& in, int out, IQEncoderSlot& s) {
  const cv::Range r(out, out + in[0].rows);
  for (size_t k = 0; k < 2; ++k) {
    // The real/imaginary parts, magnitude and shifted planes are shared by both polarisations,
    // because each is consumed before the next one is split; only log_magnitude and phase are kept
    // per polarisation.
    cv::Mat parts[2] = {s.parts[0].rowRange(r), s.parts[1].rowRange(r)};
    cv::split(in[k], parts);
    cv::Mat magnitude = s.magnitude.rowRange(r);
    cv::Mat phase = s.phase[k].rowRange(r);
    // Radians, in [0, 2 pi), so phase times kPhaseToCode stays within 0..255.
    cv::cartToPolar(parts[0], parts[1], magnitude, phase, false);
    cv::Mat shifted = s.shifted.rowRange(r);
    // The floor keeps the logarithm of a zero magnitude finite: ln(1e-10) = -23.03.
    shifted = magnitude + kIqMagnitudeFloor;
    cv::Mat log_magnitude = s.log_magnitude[k].rowRange(r);
    cv::log(shifted, log_magnitude);
  }
}

// The 8-bit codes of the slot's planes' rows [first, end) into `out` (as many rows, CV_8UC4).
void code_rows(int first, int end, const IQEncoding& enc, IQEncoderSlot& s, cv::Mat out) {
  const cv::Range r(first, end);
  cv::Mat channels[4];
  for (size_t k = 0; k < 2; ++k) {
    channels[k] = s.channels[k].rowRange(r);
    channels[k + 2] = s.channels[k + 2].rowRange(r);
    // convertTo rounds and saturates, mapping lo to 0 and hi to 255; e.g. lo = -23.03, hi = 2
    // gives scale = 10.19 and offset = 234.6, so ln = 2 becomes 255.
    s.log_magnitude[k].rowRange(r).convertTo(channels[k], CV_8U, enc.scale, enc.offset);
    s.phase[k].rowRange(r).convertTo(channels[k + 2], CV_8U, IQTileWriter::kPhaseToCode);
  }
  // Channel order: the two log-magnitudes, then the two phases.
  cv::merge(channels, 4, out);
}

}  // namespace

IQEncoding IQTileWriter::tileToImage(const IQTileImages& tile, IQEncoderSlot& s,
                                     const std::shared_ptr<spdlog::logger>& logger) {
  const std::vector<cv::Mat>& planes = tile.planes;
  if (planes.size() != 2) {
    throw std::runtime_error(fmt::format("tile->size() != 2: {}", planes.size()));
  }
  for (size_t k = 0; k < planes.size(); ++k) {
    if (planes[k].type() != CV_32FC2) {
      throw std::runtime_error(
          fmt::format("tile->at({}).type() != CV_32FC2: {}", k, planes[k].type()));
    }
  }
  // The default encoding (scale 1, offset 0) is what both early returns report.
  IQEncoding enc;
  const int rows = planes[0].rows;
  const int cols = planes[0].cols;
  s.image.create(rows, cols, CV_8UC4);
  // Prefilled so that an early return leaves a uniform image and stale rows hold a value until
  // they are overwritten.
  s.image.setTo(cv::Scalar::all(kIqUniformCode));
  s.valid.create(rows, cols, CV_8U);
  // The runs of rows that hold values, each with its count of valid (fully covered) pixels: a
  // stale row has none.
  std::vector<std::pair<cv::Range, int>> runs;
  int valid_pixels = 0;
  tile.forEachRun(true, [&](int64_t first, int64_t end) {
    const cv::Range r(static_cast<int>(first), static_cast<int>(end));
    cv::Mat v = s.valid.rowRange(r);
    // A pixel is valid only when its coverage byte is 255, i.e. fully covered.
    cv::compare(tile.mask.rowRange(r), 254, v, cv::CMP_GT);
    runs.emplace_back(r, cv::countNonZero(v));
    valid_pixels += runs.back().second;
  });
  if (valid_pixels == 0) {
    logger->warn("mask all zeros");
    return enc;
  }
  // One row more than the tile: where a row of zeros stands for the stale rows.
  for (cv::Mat* m : {&s.parts[0], &s.parts[1], &s.magnitude, &s.shifted, &s.log_magnitude[0],
                     &s.log_magnitude[1], &s.phase[0], &s.phase[1]}) {
    // Row `rows` is the spare row that the zero row is converted in.
    m->create(rows + 1, cols, CV_32F);
  }
  for (const auto& [r, count] : runs) {
    polar_rows({planes[0].rowRange(r), planes[1].rowRange(r)}, r.start, s);
  }
  // Starting at 0 keeps 0 inside the range: log-magnitudes in [2, 5] give lo = 0, hi = 5.
  double lo = 0.0;
  double hi = 0.0;
  for (size_t k = 0; k < 2; ++k) {
    double m = std::numeric_limits<double>::infinity();
    double M = -std::numeric_limits<double>::infinity();
    for (const auto& [r, count] : runs) {
      // A run without valid pixels has nothing for the masked min/max to look at.
      if (count == 0) continue;
      double a = 0.0;
      double b = 0.0;
      cv::minMaxLoc(s.log_magnitude[k].rowRange(r), &a, &b, nullptr, nullptr, s.valid.rowRange(r));
      m = std::min(m, a);
      M = std::max(M, b);
    }
    // Reached when one polarisation has a single log-magnitude over all valid pixels, e.g. a
    // constant amplitude; the uniform image is kept.
    if (m >= M) {
      logger->warn("minVal >= maxVal: {} vs {}", m, M);
      return enc;
    }
    lo = std::min(lo, m);
    hi = std::max(hi, M);
  }
  // hi > lo here, since hi >= M > m >= lo, so the scale is finite.
  enc.scale = static_cast<float>(255.0 / (hi - lo));
  enc.offset = static_cast<float>(-lo * static_cast<double>(enc.scale));
  for (cv::Mat& c : s.channels) c.create(rows + 1, cols, CV_8U);
  // Only live runs are coded; stale rows keep the prefill for now.
  for (const auto& [r, count] : runs) code_rows(r.start, r.end, enc, s, s.image.rowRange(r));
  bool stale = false;
  tile.forEachRun(false, [&](int64_t, int64_t) { stale = true; });
  if (stale) {
    // A whole row of zeros through the same steps (so that every value takes the path it takes
    // inside a tile), copied to each stale row.
    const cv::Mat zeros = cv::Mat::zeros(1, cols, CV_32FC2);
    // Converted in the spare row, so it does not overwrite any live rows.
    polar_rows({zeros, zeros}, rows, s);
    cv::Mat codes(1, cols, CV_8UC4);
    code_rows(rows, rows + 1, enc, s, codes);
    tile.forEachRun(false, [&](int64_t first, int64_t end) {
      for (int64_t r = first; r < end; ++r) codes.copyTo(s.image.row(static_cast<int>(r)));
    });
  }
  return enc;
}

// --- Saving ---

namespace {

IQTileKey key_of(const IQTile& tile) {
  IQTileKey key;
  key.ti = tile.ti();
  key.fi = tile.fi();
  key.fes = tile.fes();
  key.ci = tile.ci();
  key.origin = tile.origin();
  key.channelLow = tile.channelLow();
  return key;
}

}  // namespace

void IQTileWriter::saveTile(const std::shared_ptr<IQTile>& tile) {
  // Single-tile saves share the first slot, created on first use, so its buffers carry over from
  // tile to tile.
  if (slots_.empty()) slots_.emplace_back();
  encodeTile(key_of(*tile),
             IQTileImages{.planes = tile->data(), .mask = tile->mask(), .rows = &tile->rows()},
             slots_.front());
  appendTile(slots_.front().tile);
}

void IQTileWriter::saveTile(const IQTileKey& key, const std::vector<cv::Mat>& planes,
                            const cv::Mat& mask) {
  if (slots_.empty()) slots_.emplace_back();
  encodeTile(key, IQTileImages{.planes = planes, .mask = mask}, slots_.front());
  appendTile(slots_.front().tile);
}

void IQTileWriter::saveTiles(const std::vector<std::shared_ptr<IQTile>>& tiles) {
  // Each tile is encoded into some slot by the first callback and appended from that slot by the
  // second, in index order.
  encode_in_slots_and_append_in_order(
      slots_, tiles.size(),
      [&](size_t i, IQEncoderSlot& slot) {
        const IQTile& t = *tiles[i];
        encodeTile(key_of(t), IQTileImages{.planes = t.data(), .mask = t.mask(), .rows = &t.rows()},
                   slot);
      },
      [&](const IQEncoderSlot& slot) { appendTile(slot.tile); });
}

void IQTileWriter::encodeTile(const IQTileKey& key, const IQTileImages& images,
                              IQEncoderSlot& slot) const {
  EncodedIQTile& out = slot.tile;
  out.key = key;
  const IQEncoding enc = tileToImage(images, slot, logger_);
  // The image and both PNGs live in the slot and are overwritten by its next tile.
  encode_tile_png(slot.image, slot.iq_png);
  encode_tile_png(stored_mask(images.mask, images.rows, slot.mask), slot.mask_png);
  build_iqs_chunk(slot.fbb, key.ti, key.fi, key.fes, key.ci, key.origin, key.channelLow, enc.scale,
                  enc.offset, slot.iq_png, slot.mask_png);
  // The chunk points into the builder's buffer and stays valid only until this slot builds its
  // next chunk.
  out.chunk.bytes = slot.fbb.GetBufferPointer();
  out.chunk.length = slot.fbb.GetSize();
  // The digest of exactly the appended bytes; it goes into the index record.
  crypto::blake3_digest(out.chunk.data(), out.chunk.size(), out.chunk.digest);
}

void IQTileWriter::appendTile(const EncodedIQTile& tile) {
  const IQTileKey& key = tile.key;
  // The chunk goes first because its place (file and start offset) is part of the record.
  const auto place = or_throw(files_.appendChunk(tile.chunk.data(), tile.chunk.size()), logger_);
  const IQMetadatum entry(key.ti, key.fi, key.fes, key.ci, place.start, tile.chunk.size(),
                          place.file, tile.chunk.digest);
  or_throw(files_.appendRecord(metadatum_to_record(entry)), logger_);
}

// --- Checkpoint ---

void IQTileWriter::loadCheckpoint(const std::string& iqm_name, const std::string& iqs_name,
                                  uint64_t iqm_position, uint64_t iqs_position,
                                  uint64_t iqs_file_index, const std::string& iqm_hash) {
  logger_->info("Loading checkpoint for IQTileWriter");
  // Repositions the data and index files at the checkpoint's positions and file index, checked
  // against the index digest.
  resume_chunk_files(files_, iqm_name, iqs_name, iqm_position, iqs_position, iqs_file_index,
                     iqm_hash, logger_);
  logger_->info("Resumed at data file {} byte {}, index byte {}", files_.fileIndex(),
                files_.dataPosition(), files_.indexPosition());
}

// Restarts the IQ files empty instead of continuing from fragments found on disk.
void IQTileWriter::discardFragments() { or_throw(files_.startEmpty(), logger_); }

}  // namespace tolvane
