#include "tolvane/server/level_0/tile_0_writer.hpp"

#include <cmath>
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
  or_throw(files_.openAsFound(), logger_);
}

Tile0Writer::~Tile0Writer() = default;

// --- 8-bit conversion ---

PowerEncoding Tile0Writer::tileToImage(const cv::Mat& power, const cv::Mat& mask,
                                       double lowFraction, double highFraction, cv::Mat& image,
                                       const std::shared_ptr<spdlog::logger>& logger) {
  PowerEncoding enc;
  image.create(power.rows, power.cols, CV_8U);
  image.setTo(kUniformCode);
  const cv::Mat valid = mask > 254;
  const int n = cv::countNonZero(valid);
  if (n == 0) {
    logger->warn("mask all zeros");
    return enc;
  }
  enc.valid = true;
  double L = 0.0;
  double U = 0.0;
  cv::minMaxLoc(power, &L, &U, nullptr, nullptr, valid);
  enc.low = L;
  enc.high = U;
  if (L >= U) {
    logger->warn("minDB >= maxDB: {} vs {}", L, U);
    return enc;
  }
  double lower = L;
  double upper = U;
  if (!(lowFraction <= 0.0 && highFraction >= 1.0)) {
    // Quantile window over a histogram of the valid pixels.
    const float lo = static_cast<float>(L);
    const float hi = static_cast<float>(U + (U - L) * 0.5 / kHistogramBins);
    std::vector<int64_t> bins(kHistogramBins, 0);
    const double per_bin = kHistogramBins / static_cast<double>(hi - lo);
    for (int r = 0; r < power.rows; ++r) {
      const float* p = power.ptr<float>(r);
      const uint8_t* v = valid.ptr<uint8_t>(r);
      for (int c = 0; c < power.cols; ++c) {
        if (!v[c]) continue;
        int b = static_cast<int>((p[c] - lo) * per_bin);
        bins[std::clamp(b, 0, kHistogramBins - 1)] += 1;
      }
    }
    const double w = (U - L) / kHistogramBins;
    int i = -1;
    double sum = 0.0;
    while (std::max(lowFraction, 0.0) > sum && i < kHistogramBins - 1) {
      ++i;
      sum += static_cast<double>(bins[i]) / n;
    }
    int j = kHistogramBins;
    double rest = 1.0;
    while (std::min(highFraction, 1.0) < rest && j > 0) {
      --j;
      rest -= static_cast<double>(bins[j]) / n;
    }
    if (i >= j + 1) {
      logger->warn("lowerInd >= upperInd");
      return enc;
    }
    lower = L + i * w;
    upper = L + (j + 1) * w;
    enc.low = lower;
    enc.high = upper;
  }
  enc.scale = static_cast<float>(255.0 / (upper - lower));
  enc.offset = static_cast<float>(-lower * static_cast<double>(enc.scale));
  // Rounded to nearest and clamped to 0..255, valid or not.
  power.convertTo(image, CV_8U, enc.scale, enc.offset);
  return enc;
}

// --- Saving ---

bool Tile0Writer::saveTile(const std::shared_ptr<Tile0>& tile, double& low, double& high) {
  return saveTile(tile->ti(), tile->fi(), tile->tz(), tile->fz(), tile->power(), tile->mask(), low,
                  high);
}

bool Tile0Writer::saveTile(int64_t ti, int64_t fi, int64_t tz, int64_t fz, const cv::Mat& power,
                           const cv::Mat& mask, double& low, double& high) {
  const EncodedTile0 tile = encodeTile(ti, fi, tz, fz, power, mask);
  appendTile(tile);
  low = tile.encoding.low;
  high = tile.encoding.high;
  return tile.encoding.valid;
}

std::vector<PowerEncoding> Tile0Writer::saveTiles(
    const std::vector<std::shared_ptr<Tile0>>& tiles) {
  std::vector<PowerEncoding> encodings;
  encodings.reserve(tiles.size());
  encode_and_append_in_order<EncodedTile0>(
      tiles.size(),
      [&](size_t i) {
        const Tile0& t = *tiles[i];
        return encodeTile(t.ti(), t.fi(), t.tz(), t.fz(), t.power(), t.mask());
      },
      [&](const EncodedTile0& tile) {
        appendTile(tile);
        encodings.push_back(tile.encoding);
      });
  return encodings;
}

EncodedTile0 Tile0Writer::encodeTile(int64_t ti, int64_t fi, int64_t tz, int64_t fz,
                                     const cv::Mat& power, const cv::Mat& mask) const {
  EncodedTile0 out;
  out.ti = ti;
  out.fi = fi;
  out.tz = tz;
  out.fz = fz;
  cv::Mat image;
  out.encoding = tileToImage(power, mask, low_fraction_, high_fraction_, image, logger_);
  std::vector<uint8_t> power_png;
  std::vector<uint8_t> mask_png;
  encode_tile_png(image, power_png);
  encode_tile_png(mask, mask_png);
  flatbuffers::FlatBufferBuilder fbb(power_png.size() * 2 + mask_png.size() + 1024);
  build_tds_chunk(fbb, ti, fi, tz, fz, out.encoding.scale, out.encoding.offset, power_png,
                  power_png, mask_png);
  out.chunk.bytes = fbb.Release();
  crypto::blake3_digest(out.chunk.data(), out.chunk.size(), out.chunk.digest);
  return out;
}

void Tile0Writer::appendTile(const EncodedTile0& tile) {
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

void Tile0Writer::discardFragments() { or_throw(files_.startEmpty(), logger_); }

}  // namespace tolvane
