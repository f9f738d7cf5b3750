#include "tolvane/server/level_0/iq_tile_writer.hpp"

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
constexpr double kUniformCode = 128.0;
// Keeps the logarithm of a zero magnitude finite: ln(1e-10) = -23.03.
constexpr float kMagnitudeFloor = 1e-10f;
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
  if (planes.size() != 2) {
    throw std::runtime_error(fmt::format("tile->size() != 2: {}", planes.size()));
  }
  for (size_t k = 0; k < planes.size(); ++k) {
    if (planes[k].type() != CV_32FC2) {
      throw std::runtime_error(
          fmt::format("tile->at({}).type() != CV_32FC2: {}", k, planes[k].type()));
    }
  }
  IQEncoding enc;
  image.create(planes[0].rows, planes[0].cols, CV_8UC4);
  image.setTo(cv::Scalar::all(kUniformCode));
  const cv::Mat valid = mask > 254;
  if (cv::countNonZero(valid) == 0) {
    logger->warn("mask all zeros");
    return enc;
  }
  std::array<cv::Mat, 2> log_magnitude;
  std::array<cv::Mat, 2> phase;
  double lo = 0.0;
  double hi = 0.0;
  for (size_t k = 0; k < 2; ++k) {
    cv::Mat parts[2];
    cv::split(planes[k], parts);
    cv::Mat magnitude;
    cv::cartToPolar(parts[0], parts[1], magnitude, phase[k], false);
    cv::log(magnitude + kMagnitudeFloor, log_magnitude[k]);
    double m = 0.0;
    double M = 0.0;
    cv::minMaxLoc(log_magnitude[k], &m, &M, nullptr, nullptr, valid);
    if (m >= M) {
      logger->warn("minVal >= maxVal: {} vs {}", m, M);
      return enc;
    }
    lo = std::min(lo, m);
    hi = std::max(hi, M);
  }
  enc.scale = static_cast<float>(255.0 / (hi - lo));
  enc.offset = static_cast<float>(-lo * static_cast<double>(enc.scale));
  cv::Mat channels[4];
  for (size_t k = 0; k < 2; ++k) {
    log_magnitude[k].convertTo(channels[k], CV_8U, enc.scale, enc.offset);
    phase[k].convertTo(channels[k + 2], CV_8U, kPhaseToCode);
  }
  cv::merge(channels, 4, image);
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
  saveTile(key_of(*tile), tile->data(), tile->mask());
}

void IQTileWriter::saveTile(const IQTileKey& key, const std::vector<cv::Mat>& planes,
                            const cv::Mat& mask) {
  appendTile(encodeTile(key, planes, mask));
}

void IQTileWriter::saveTiles(const std::vector<std::shared_ptr<IQTile>>& tiles) {
  encode_and_append_in_order<EncodedIQTile>(
      tiles.size(),
      [&](size_t i) {
        const IQTile& t = *tiles[i];
        return encodeTile(key_of(t), t.data(), t.mask());
      },
      [&](const EncodedIQTile& tile) { appendTile(tile); });
}

EncodedIQTile IQTileWriter::encodeTile(const IQTileKey& key, const std::vector<cv::Mat>& planes,
                                       const cv::Mat& mask) const {
  EncodedIQTile out;
  out.key = key;
  cv::Mat image;
  const IQEncoding enc = tileToImage(planes, mask, image, logger_);
  std::vector<uint8_t> iq_png;
  std::vector<uint8_t> mask_png;
  encode_tile_png(image, iq_png);
  encode_tile_png(mask, mask_png);
  flatbuffers::FlatBufferBuilder fbb(iq_png.size() + mask_png.size() + 1024);
  build_iqs_chunk(fbb, key.ti, key.fi, key.fes, key.ci, key.origin, key.channelLow, enc.scale,
                  enc.offset, iq_png, mask_png);
  out.chunk.bytes = fbb.Release();
  crypto::blake3_digest(out.chunk.data(), out.chunk.size(), out.chunk.digest);
  return out;
}

void IQTileWriter::appendTile(const EncodedIQTile& tile) {
  const IQTileKey& key = tile.key;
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
  resume_chunk_files(files_, iqm_name, iqs_name, iqm_position, iqs_position, iqs_file_index,
                     iqm_hash, logger_);
  logger_->info("Resumed at data file {} byte {}, index byte {}", files_.fileIndex(),
                files_.dataPosition(), files_.indexPosition());
}

void IQTileWriter::discardFragments() { or_throw(files_.startEmpty(), logger_); }

}  // namespace tolvane
