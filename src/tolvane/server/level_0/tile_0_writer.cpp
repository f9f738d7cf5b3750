/*
 * Turns finished level-0 power tiles into stored chunks and index records. Each save runs
 * encodeTile and then appendTile. encodeTile maps the float power to 8 bits with tileToImage,
 * writes the image and the stored coverage as PNGs, builds the chunk in the slot's
 * FlatBufferBuilder and hashes it. appendTile writes the chunk and then, using where it landed,
 * the record. The slots hold all working memory and are reused from tile to tile, so a slot's
 * chunk stays readable only until that slot's next encoding. loadCheckpoint and discardFragments
 * set the files' starting state before any tile is saved.
 */
#include "tolvane/server/level_0/tile_0_writer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/server/level_0/png_writer.hpp"
#include "tolvane/server/level_0/tile_0.hpp"

namespace tolvane {

namespace {
constexpr int kHistogramBins = 2000;
constexpr uint8_t kUniformCode = 128;
}  // namespace

Tile0Writer::Tile0Writer(const std::string& directory, const std::string& basename,
                         double lowFraction, double highFraction)
    : logger_(get_logger("Stage1Writer")),
      low_fraction_(lowFraction),
      high_fraction_(highFraction),
      files_(ChunkKind::POWER, directory, basename, true, logger_) {
  // or_throw turns a failed open into an exception, so a constructed writer always has its files
  // open.
  or_throw(files_.openAsFound(), logger_);
}

Tile0Writer::~Tile0Writer() = default;

// --- 8-bit conversion ---

PowerEncoding Tile0Writer::tileToImage(const cv::Mat& power, const cv::Mat& mask,
                                       double lowFraction, double highFraction, cv::Mat& image,
                                       const std::shared_ptr<spdlog::logger>& logger) {
  // Scratch validity image for this call only; callers of this overload get just the 8-bit image.
  cv::Mat valid;
  return tileToImage(PowerTileImages{.power = power, .mask = mask}, lowFraction, highFraction,
                     image, valid, logger);
}

PowerEncoding Tile0Writer::tileToImage(const PowerTileImages& tile, double lowFraction,
                                       double highFraction, cv::Mat& image, cv::Mat& valid,
                                       const std::shared_ptr<spdlog::logger>& logger) {
  const cv::Mat& power = tile.power;
  PowerEncoding enc;
  image.create(power.rows, power.cols, CV_8U);
  valid.create(power.rows, power.cols, CV_8U);
  // Valid pixels (coverage 255), their count and the power bounds over them, run by run of the
  // rows that hold values: a stale row has no valid pixel.
  int64_t n = 0;
  double L = std::numeric_limits<double>::infinity();
  double U = -std::numeric_limits<double>::infinity();
  // Only live rows are examined, so `valid` is written only in live runs; stale runs of it keep
  // whatever they held and are never read later.
  tile.forEachRun(true, [&](int64_t first, int64_t end) {
    const cv::Range rows(static_cast<int>(first), static_cast<int>(end));
    cv::Mat v = valid.rowRange(rows);
    // Coverage above 254, i.e. exactly saturated at 255, is what makes a pixel valid.
    cv::compare(tile.mask.rowRange(rows), 254, v, cv::CMP_GT);
    const int count = cv::countNonZero(v);
    if (count == 0) return;
    n += count;
    double low = 0.0;
    double high = 0.0;
    // With `v` as the mask, the min and max cover valid pixels only.
    cv::minMaxLoc(power.rowRange(rows), &low, &high, nullptr, nullptr, v);
    L = std::min(L, low);
    U = std::max(U, high);
  });
  // No valid pixel: `enc` keeps its defaults (scale 1, offset 0, low = high = 0, valid false) and
  // the image is uniform.
  if (n == 0) {
    logger->warn("mask all zeros");
    image.setTo(kUniformCode);
    return enc;
  }
  enc.valid = true;
  enc.low = L;
  enc.high = U;
  // With n > 0, L >= U means every valid pixel has the same value; the bounds are kept and valid
  // stays true, but no range is left to spread over 0..255.
  if (L >= U) {
    logger->warn("minDB >= maxDB: {} vs {}", L, U);
    image.setTo(kUniformCode);
    return enc;
  }
  double lower = L;
  double upper = U;
  // Fractions of 0 and 1 select the whole range, so the histogram pass is skipped.
  if (!(lowFraction <= 0.0 && highFraction >= 1.0)) {
    // Quantile window over a histogram of the valid pixels.
    const float lo = static_cast<float>(L);
    // Raising the top by half a bin keeps U inside the last bin: (U - L) * per_bin comes to about
    // 1999.5, not 2000.
    const float hi = static_cast<float>(U + (U - L) * 0.5 / kHistogramBins);
    std::vector<int64_t> bins(kHistogramBins, 0);
    const double per_bin = kHistogramBins / static_cast<double>(hi - lo);
    tile.forEachRun(true, [&](int64_t first, int64_t end) {
      for (int r = static_cast<int>(first); r < static_cast<int>(end); ++r) {
        const float* p = power.ptr<float>(r);
        const uint8_t* v = valid.ptr<uint8_t>(r);
        for (int c = 0; c < power.cols; ++c) {
          if (!v[c]) continue;
          int b = static_cast<int>((p[c] - lo) * per_bin);
          bins[std::clamp(b, 0, kHistogramBins - 1)] += 1;
        }
      }
    });
    // Bin width used for the bounds, taken over U - L rather than the widened hi - lo.
    const double w = (U - L) / kHistogramBins;
    int i = -1;
    double sum = 0.0;
    // Adds bins from the bottom until the share reaches lowFraction; for example, with 0.01 and
    // bins 0 and 1 holding 0.5% and 1%, it stops at i = 1 and lower = L + w.
    while (std::max(lowFraction, 0.0) > sum && i < kHistogramBins - 1) {
      ++i;
      sum += static_cast<double>(bins[i]) / static_cast<double>(n);
    }
    int j = kHistogramBins;
    double rest = 1.0;
    // Removes bins from the top until no more than highFraction remains below; upper is the top
    // edge of bin j.
    while (std::min(highFraction, 1.0) < rest && j > 0) {
      --j;
      rest -= static_cast<double>(bins[j]) / static_cast<double>(n);
    }
    // The two windows crossed, leaving no range to map; enc keeps L and U.
    if (i >= j + 1) {
      logger->warn("lowerInd >= upperInd");
      image.setTo(kUniformCode);
      return enc;
    }
    lower = L + i * w;
    upper = L + (j + 1) * w;
    enc.low = lower;
    enc.high = upper;
  }
  // Maps lower to 0 and upper to 255; for example, bounds -100 and 0 dB give scale 2.55 and offset
  // 255.
  enc.scale = static_cast<float>(255.0 / (upper - lower));
  enc.offset = static_cast<float>(-lower * static_cast<double>(enc.scale));
  // Rounded to nearest and clamped to 0..255, valid or not.
  if (tile.allRowsLive()) {
    power.convertTo(image, CV_8U, enc.scale, enc.offset);
    return enc;
  }
  tile.forEachRun(true, [&](int64_t first, int64_t end) {
    const cv::Range rows(static_cast<int>(first), static_cast<int>(end));
    cv::Mat dst = image.rowRange(rows);
    power.rowRange(rows).convertTo(dst, CV_8U, enc.scale, enc.offset);
  });
  // The zeros of the stale rows, converted as one pixel of the same mapping.
  cv::Mat zero_code;
  // Stale rows are not read; their zeros get the code a zero pixel would get, so the image matches
  // converting the full zero-filled tile.
  cv::Mat(1, 1, CV_32F, cv::Scalar(0.0)).convertTo(zero_code, CV_8U, enc.scale, enc.offset);
  tile.forEachRun(false, [&](int64_t first, int64_t end) {
    image.rowRange(static_cast<int>(first), static_cast<int>(end)).setTo(zero_code.at<uint8_t>(0));
  });
  return enc;
}

// --- Saving ---

bool Tile0Writer::saveTile(const std::shared_ptr<Tile0>& tile, double& low, double& high) {
  // Single saves use the first slot, which is created on first use and shared with saveTiles.
  if (slots_.empty()) slots_.emplace_back();
  Tile0EncoderSlot& slot = slots_.front();
  encodeTile(tile->ti(), tile->fi(), tile->tz(), tile->fz(),
             PowerTileImages{.power = tile->power(), .mask = tile->mask(), .rows = &tile->rows()},
             slot);
  appendTile(slot.tile);
  low = slot.tile.encoding.low;
  high = slot.tile.encoding.high;
  return slot.tile.encoding.valid;
}

bool Tile0Writer::saveTile(int64_t ti, int64_t fi, int64_t tz, int64_t fz, const cv::Mat& power,
                           const cv::Mat& mask, double& low, double& high) {
  if (slots_.empty()) slots_.emplace_back();
  Tile0EncoderSlot& slot = slots_.front();
  encodeTile(ti, fi, tz, fz, PowerTileImages{.power = power, .mask = mask}, slot);
  appendTile(slot.tile);
  low = slot.tile.encoding.low;
  high = slot.tile.encoding.high;
  return slot.tile.encoding.valid;
}

std::vector<PowerEncoding> Tile0Writer::saveTiles(
    const std::vector<std::shared_ptr<Tile0>>& tiles) {
  std::vector<PowerEncoding> encodings;
  encodings.reserve(tiles.size());
  // The encode callback gets the tile's index and a slot of its own. The append callback receives
  // slots in tile order, so `encodings` lines up with `tiles`.
  encode_in_slots_and_append_in_order(
      slots_, tiles.size(),
      [&](size_t i, Tile0EncoderSlot& slot) {
        const Tile0& t = *tiles[i];
        encodeTile(t.ti(), t.fi(), t.tz(), t.fz(),
                   PowerTileImages{.power = t.power(), .mask = t.mask(), .rows = &t.rows()}, slot);
      },
      [&](const Tile0EncoderSlot& slot) {
        appendTile(slot.tile);
        encodings.push_back(slot.tile.encoding);
      });
  return encodings;
}

void Tile0Writer::encodeTile(int64_t ti, int64_t fi, int64_t tz, int64_t fz,
                             const PowerTileImages& images, Tile0EncoderSlot& slot) const {
  // out.chunk ends up pointing into slot.fbb, so the encoded tile belongs to this slot until it
  // encodes again.
  EncodedTile0& out = slot.tile;
  out.ti = ti;
  out.fi = fi;
  out.tz = tz;
  out.fz = fz;
  out.encoding =
      tileToImage(images, low_fraction_, high_fraction_, slot.image, slot.valid, logger_);
  encode_tile_png(slot.image, slot.power_png);
  encode_tile_png(stored_mask(images.mask, images.rows, slot.mask), slot.mask_png);
  build_tds_chunk(slot.fbb, ti, fi, tz, fz, out.encoding.scale, out.encoding.offset, slot.power_png,
                  slot.power_png, slot.mask_png);
  out.chunk.bytes = slot.fbb.GetBufferPointer();
  out.chunk.length = slot.fbb.GetSize();
  // The digest covers exactly the chunk bytes and travels into the tile's index record.
  crypto::blake3_digest(out.chunk.data(), out.chunk.size(), out.chunk.digest);
}

void Tile0Writer::appendTile(const EncodedTile0& tile) {
  // The chunk goes first because the record needs its file and start position.
  const auto place = or_throw(files_.appendChunk(tile.chunk.data(), tile.chunk.size()), logger_);
  const TolMetadatum entry(tile.ti, tile.fi, tile.tz, tile.fz, place.start, tile.chunk.size(),
                           place.file, tile.chunk.digest);
  or_throw(files_.appendRecord(metadatum_to_record(entry)), logger_);
}

// --- Checkpoint ---

void Tile0Writer::loadCheckpoint(const std::string& tdm_name, const std::string& tds_name,
                                 uint64_t tdm_position, uint64_t tds_position,
                                 uint64_t tds_file_index, const std::string& tdm_hash) {
  logger_->info("Loading checkpoint");
  resume_chunk_files(files_, tdm_name, tds_name, tdm_position, tds_position, tds_file_index,
                     tdm_hash, logger_);
  logger_->info("Resumed at data file {} byte {}, index byte {}", files_.fileIndex(),
                files_.dataPosition(), files_.indexPosition());
}

// Any failure to reset the files becomes an exception.
void Tile0Writer::discardFragments() { or_throw(files_.startEmpty(), logger_); }

}  // namespace tolvane
