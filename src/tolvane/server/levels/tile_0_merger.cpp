#include "tolvane/server/levels/tile_0_merger.hpp"

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/common/collection/chunk_reader.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/server/level_0/png_writer.hpp"

namespace tolvane {

namespace {
constexpr const char* kChangedTds =
    ".tds data changed between stage 1 and stage 2 processing. You must re-process with Force "
    "Clean enabled to delete the current state.";
constexpr const char* kChangedTdsCopy =
    ".tds changed between stage 1 and stage 2 processing. You must re-process with Force Clean "
    "enabled to delete the current state.";
constexpr const char* kChangedIqs =
    ".iqs changed between stage 1 and stage 2 processing. You must re-process with Force Clean "
    "enabled to delete the current state.";

bool same_tile(const TolMetadatum& a, const TolMetadatum& b) {
  return a.ti == b.ti && a.fi == b.fi;
}
bool same_iq_tile(const IQMetadatum& a, const IQMetadatum& b) {
  return a.ti == b.ti && a.fi == b.fi && a.fes == b.fes && a.ci == b.ci;
}

// Appends a chunk to `out`, then the record of `entry` (key and digest) at the place it went to.
template <class Entry>
void append_with_record(ChunkAppender& out, const uint8_t* data, size_t size, Entry entry,
                        const std::shared_ptr<spdlog::logger>& logger) {
  const auto place = or_throw(out.appendChunk(data, size), logger);
  entry.startByte = place.start;
  entry.sizeBytes = size;
  entry.stopByte = place.start + size;
  entry.file = place.file;
  or_throw(out.appendRecord(metadatum_to_record(entry)), logger);
}
}  // namespace

// ---- Construction ----

Tile0Merger::Tile0Merger(const std::string& input_dir, const std::string& output_dir,
                         std::shared_ptr<TDCMetadata> metadata)
    : input_dir_(input_dir),
      output_dir_(output_dir),
      metadata_(std::move(metadata)),
      basename_(metadata_->basename),
      enable_iq_(metadata_->enableIQ),
      expected_tdm_hash_(metadata_->tdmHash),
      expected_iqm_hash_(metadata_->iqmHash),
      logger_(get_logger("Stage2")),
      tds_out_(ChunkKind::POWER, output_dir_, basename_, false, logger_),
      iqs_out_(ChunkKind::IQ, output_dir_, basename_, false, logger_) {
  logger_->debug("Constructor start");
  tile_height_ = metadata_->tileSize.height;
  tile_width_ = metadata_->tileSize.width;
  const std::filesystem::path in(input_dir_);
  if (!std::filesystem::exists(in)) {
    logger_->error("Input path {} does not exist", input_dir_);
    return;
  }
  if (!std::filesystem::is_directory(in)) {
    logger_->error("Input path {} is not a directory", input_dir_);
    return;
  }
  logger_->debug("Plane specs: {} x {} pixels = {}s x {}Hz", tile_height_, tile_width_,
                 metadata_->gridSec, metadata_->gridHz);
  merged_power_ = cv::Mat::zeros(tile_height_, tile_width_, CV_32F);
  merged_mask_ = cv::Mat::zeros(tile_height_, tile_width_, CV_8U);
  input_ok_ = true;
}

Tile0Merger::~Tile0Merger() { closeInputs(); }

// ---- The stage ----

void Tile0Merger::process(StageProgress* progress) {
  if (!input_ok_) {
    throw std::runtime_error(
        fmt::format("Stage 2 cannot run: input path {} is not a directory", input_dir_));
  }
  if (loadCheckpoint()) {
    logger_->info("Checkpoint indicates that merge is complete");
    return;
  }
  // Both fragment indexes are checked against their digests; without one nothing is merged.
  or_throw(require_index_digest(tdm_path(input_dir_, basename_, true), expected_tdm_hash_),
           logger_);
  if (enable_iq_) {
    or_throw(require_index_digest(iqm_path(input_dir_, basename_, true), expected_iqm_hash_),
             logger_);
  }
  saveCheckpoint(false);
  logger_->debug("process start");
  mergeTDS(progress);
  if (enable_iq_ && !stop_requested()) mergeIQ(progress);
  if (stop_requested()) return;
  saveCheckpoint(true);
  const std::string found =
      crypto::blake3_file_hex(tdm_path(output_dir_, basename_, false)).value_or("");
  if (found != metadata_->tdmHash) {
    logger_->error("tdm hash mismatch: {} != {}", found, metadata_->tdmHash);
    throw std::runtime_error("tdm hash mismatch");
  }
}

// ---- Checkpoint ----

bool Tile0Merger::loadCheckpoint() {
  const std::string path = checkpoint_path(output_dir_, basename_);
  std::vector<uint8_t> plain;
  const auto read = readCheckpoint(output_dir_, *metadata_, plain, logger_);
  if (!read) {
    if (read.error().kind == StoreErrorKind::ABSENT) return false;
    // There but unusable (unreadable, undecryptable, unverifiable): which fragments it vouches
    // for is unknown, so the merge does not guess; nothing is touched.
    throw_store_error(logger_, read.error());
  }
  const fb::Checkpoint* root = *read;
  if (root->stage() != static_cast<int8_t>(CheckpointStage::MERGE)) return false;
  const fb::MergeCheckpointTable* table = root->merge();
  if (table == nullptr) {
    logger_->error("Stage 2 checkpoint {} has no merge table; merging from the start", path);
    return false;
  }
  expected_tdm_hash_ = table->fragmentedTdmHash() ? table->fragmentedTdmHash()->str() : "";
  expected_iqm_hash_ = table->fragmentedIqmHash() ? table->fragmentedIqmHash()->str() : "";
  const std::string tdm_found =
      crypto::blake3_file_hex(tdm_path(input_dir_, basename_, true)).value_or("");
  if (tdm_found != expected_tdm_hash_) {
    logger_->error("Fragmented tdm hash mismatch: {} != {}", expected_tdm_hash_, tdm_found);
    throw std::runtime_error("Fragmented tdm hash mismatch");
  }
  if (enable_iq_) {
    if (expected_iqm_hash_.empty()) {
      logger_->error("Fragmented iqm hash is empty");
      throw std::runtime_error("Fragmented iqm hash is empty");
    }
    const std::string iqm_found =
        crypto::blake3_file_hex(iqm_path(input_dir_, basename_, true)).value_or("");
    if (iqm_found != expected_iqm_hash_) {
      logger_->error("Fragmented iqm hash mismatch: {} != {}", expected_iqm_hash_, iqm_found);
      throw std::runtime_error("Fragmented iqm hash mismatch");
    }
  }
  return table->mergeComplete();
}

void Tile0Merger::saveCheckpoint(bool complete) {
  logger_->debug("saveCheckpoint start");
  flatbuffers::FlatBufferBuilder fbb(1024);
  const auto table = fb::CreateMergeCheckpointTableDirect(fbb, complete, expected_tdm_hash_.c_str(),
                                                          expected_iqm_hash_.c_str());
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::MERGE, 0, table));
  // Until the merge is complete the collection file keeps the digests of the fragmented
  // indexes: a kill between this file and the checkpoint then still leaves the stage-1
  // checkpoint and the collection file in agreement, and the next run can check its inputs.
  if (complete) {
    metadata_->tdmHash = tds_out_.indexDigest();
    if (enable_iq_) metadata_->iqmHash = iqs_out_.indexDigest();
  } else {
    metadata_->tdmHash = expected_tdm_hash_;
    metadata_->iqmHash = expected_iqm_hash_;
  }
  if (auto saved = saveTDC(output_dir_, metadata_, logger_, true); !saved) {
    log_store_error(logger_, spdlog::level::err, saved.error());
    throw std::runtime_error("Failed to save tdc metadata during save checkpoint");
  }
  if (save_hook_) save_hook_("tdc");
  or_throw(writeCheckpoint(output_dir_, *metadata_, fbb), logger_);
  if (save_hook_) save_hook_("chk");
}

// ---- Power pass ----

void Tile0Merger::mergeTDS(StageProgress* progress) {
  const std::string index = tdm_path(input_dir_, basename_, true);
  const auto set = or_throw(loadFragmentedTDM(index, expected_tdm_hash_), logger_);
  if (!set || set->empty()) throw std::runtime_error("Unable to read anything from file tdm");
  const std::vector<std::shared_ptr<TolMetadatum>> records(set->begin(), set->end());
  const size_t n = records.size();
  closeInputs();
  logger_->debug("Read metadata of {} tiles", n);
  for (const auto& r : records) inputFile(r->file, true);
  logger_->debug("Opening output tds file {}", 0);
  or_throw(tds_out_.startEmpty(), logger_);

  const double share = enable_iq_ ? 50.0 : 100.0;
  size_t run_start = 0;
  // Ends the run of records[run_start .. last]: merged when it has fragments, else copied.
  auto end_run = [&](size_t last) {
    if (last > run_start) {
      addFragment(*records[last]);
      saveMergedTile(*records[last]);
    } else {
      outputTolFromInput(*records[last]);
    }
  };
  bool stopped = false;
  for (size_t k = 0; k < n; ++k) {
    if (stop_requested()) {
      logger_->info("Stop requested");
      stopped = true;
      break;
    }
    if (k > 0) {
      if (same_tile(*records[k], *records[k - 1])) {
        logger_->debug("merge tiles ti({}) fi({}) together", records[k - 1]->ti,
                       records[k - 1]->fi);
        if (k - 1 == run_start) {
          loadFirstFragment(*records[k - 1]);
        } else {
          addFragment(*records[k - 1]);
        }
      } else {
        end_run(k - 1);
        run_start = k;
      }
    }
    if (progress) progress->progress.store(share * static_cast<double>(k + 1) / n);
  }
  if (!stopped) end_run(n - 1);
  or_throw(tds_out_.close(), logger_);
}

const fb::TdsChunk* Tile0Merger::getTDSData(const TolMetadatum& record) {
  if (!readChunk(inputFile(record.file, true), record.file, true, record.startByte,
                 record.sizeBytes, record.hash)) {
    logger_->debug(".tds - getTDSData hashes differed for {}", record.key_string());
    logger_->error(".tds - hashes differed");
    throw std::runtime_error(kChangedTds);
  }
  const fb::TdsChunk* chunk =
      verify_tds_chunk(read_buffer_.data(), read_buffer_.size()).value_or(nullptr);
  if (chunk == nullptr) {
    throw std::runtime_error(
        fmt::format("Stage 2: chunk of {} is not a valid power tile", record.key_string()));
  }
  if (chunk->ti() != record.ti || chunk->fi() != record.fi || chunk->tz() != record.tz ||
      chunk->fz() != record.fz) {
    throw std::runtime_error(
        fmt::format("Stage 2: chunk of {} holds another tile", record.key_string()));
  }
  return chunk;
}

void Tile0Merger::decodeFragment(const fb::TdsChunk* chunk, const TolMetadatum& record,
                                 cv::Mat& power, cv::Mat& mask) {
  auto decode = [&](const flatbuffers::Vector<uint8_t>* png, const char* what) {
    cv::Mat image;
    if (png != nullptr && png->size() > 0) {
      const cv::Mat bytes(1, static_cast<int>(png->size()), CV_8U,
                          const_cast<uint8_t*>(png->data()));
      image = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
    }
    if (image.empty() || image.type() != CV_8UC1 || image.rows != tile_height_ ||
        image.cols != tile_width_) {
      throw std::runtime_error(
          fmt::format("Stage 2: {} image of {} is not a single-channel 8-bit {} x {} PNG", what,
                      record.key_string(), tile_width_, tile_height_));
    }
    return image;
  };
  const double scale = chunk->scale();
  if (!std::isfinite(scale) || scale == 0.0 || !std::isfinite(chunk->offset())) {
    throw std::runtime_error(
        fmt::format("Stage 2: chunk of {} has an unusable scale {}", record.key_string(), scale));
  }
  const cv::Mat image = decode(chunk->meanImage(), "mean");
  image.convertTo(power, CV_32F, 1.0 / scale, -chunk->offset() / scale);
  mask = decode(chunk->maskImage(), "mask");
}

void Tile0Merger::loadFirstFragment(const TolMetadatum& record) {
  decodeFragment(getTDSData(record), record, merged_power_, merged_mask_);
}

void Tile0Merger::addFragment(const TolMetadatum& record) {
  decodeFragment(getTDSData(record), record, fragment_power_, fragment_mask_);
  for (int r = 0; r < tile_height_; ++r) {
    float* p1 = merged_power_.ptr<float>(r);
    uint8_t* m1 = merged_mask_.ptr<uint8_t>(r);
    const float* p2 = fragment_power_.ptr<float>(r);
    const uint8_t* m2 = fragment_mask_.ptr<uint8_t>(r);
    for (int c = 0; c < tile_width_; ++c) {
      float w1 = m1[c] / 255.0f;
      float w2 = m2[c] / 255.0f;
      const float s = w1 + w2;
      // A pixel no fragment has covered yet keeps weight zero (and its value), so a later
      // fragment can still fill it.
      if (s > 0.0f) {
        w1 /= s;
        w2 /= s;
        p1[c] = p1[c] * w1 + p2[c] * w2;
      }
      m1[c] = cv::saturate_cast<uint8_t>(s * 255.0f);
    }
  }
}

void Tile0Merger::saveMergedTile(const TolMetadatum& record) {
  const cv::Mat covered = merged_mask_ != 0;
  float scale = 1.0f;
  float offset = 0.0f;
  if (cv::countNonZero(covered) > 0) {
    double L = 0.0;
    double U = 0.0;
    cv::minMaxLoc(merged_power_, &L, &U, nullptr, nullptr, covered);
    if (U > L) {
      scale = static_cast<float>(255.0 / (U - L));
      offset = static_cast<float>(-L * static_cast<double>(scale));
    } else {
      // One value everywhere: any positive scale decodes it; stage 3 divides by it.
      offset = static_cast<float>(-L);
    }
  }
  merged_power_.convertTo(image_, CV_8U, scale, offset);
  encode_png(image_, encoded_power_);
  encode_png(merged_mask_, encoded_mask_);
  build_tds_chunk(fbb_, record.ti, record.fi, record.tz, record.fz, scale, offset, encoded_power_,
                  encoded_power_, encoded_mask_);
  const uint8_t* data = fbb_.GetBufferPointer();
  const size_t size = fbb_.GetSize();
  TolMetadatum merged(record.ti, record.fi, record.tz, record.fz);
  crypto::blake3_digest(data, size, merged.hash);
  append_with_record(tds_out_, data, size, merged, logger_);
}

void Tile0Merger::outputTolFromInput(const TolMetadatum& record) {
  if (!readChunk(inputFile(record.file, true), record.file, true, record.startByte,
                 record.sizeBytes, record.hash)) {
    logger_->debug(".tds outputTolFromInput - hashes differed for {}", record.key_string());
    logger_->error(".tds hashes differed");
    throw std::runtime_error(kChangedTdsCopy);
  }
  const fb::TdsChunk* chunk =
      verify_tds_chunk(read_buffer_.data(), read_buffer_.size()).value_or(nullptr);
  if (chunk == nullptr || chunk->ti() != record.ti || chunk->fi() != record.fi ||
      chunk->tz() != record.tz || chunk->fz() != record.fz) {
    throw std::runtime_error(fmt::format(
        "Stage 2: chunk of {} is not a valid power tile of that key", record.key_string()));
  }
  append_with_record(tds_out_, read_buffer_.data(), read_buffer_.size(), record, logger_);
}

// ---- IQ pass ----

void Tile0Merger::mergeIQ(StageProgress* progress) {
  const std::string index = iqm_path(input_dir_, basename_, true);
  const auto set = or_throw(loadFragmentedIQM(index, expected_iqm_hash_), logger_);
  if (!set || set->empty()) throw std::runtime_error("Unable to read anything from file iqm");
  const std::vector<std::shared_ptr<IQMetadatum>> records(set->begin(), set->end());
  const size_t m = records.size();
  logger_->debug("Read metadata of {} tiles", m);
  closeInputs();
  for (const auto& r : records) inputFile(r->file, false);
  logger_->debug("Opening output iq file {}", 0);
  or_throw(iqs_out_.startEmpty(), logger_);
  for (size_t k = 0; k < m; ++k) {
    if (stop_requested()) {
      logger_->info("Stop requested");
      break;
    }
    // Equal IQ records are repeats of one tile: only the first reaches the output.
    if (k == 0 || !same_iq_tile(*records[k], *records[k - 1])) outputIQFromInput(*records[k]);
    if (progress) progress->progress.store(50.0 + 50.0 * static_cast<double>(k + 1) / m);
  }
  or_throw(iqs_out_.close(), logger_);
}

void Tile0Merger::outputIQFromInput(const IQMetadatum& record) {
  if (!readChunk(inputFile(record.file, false), record.file, false, record.startByte,
                 record.sizeBytes, record.hash)) {
    logger_->debug(".iqs - hashes differed for {}", record.key_string());
    logger_->error(".iqs hashes differed");
    throw std::runtime_error(kChangedIqs);
  }
  const fb::IqsChunk* chunk =
      verify_iqs_chunk(read_buffer_.data(), read_buffer_.size()).value_or(nullptr);
  if (chunk == nullptr || chunk->ti() != record.ti || chunk->fi() != record.fi ||
      chunk->fes() != record.fes || chunk->ci() != record.ci) {
    throw std::runtime_error(fmt::format("Stage 2: chunk of {} is not a valid IQ tile of that key",
                                         record.key_string()));
  }
  append_with_record(iqs_out_, read_buffer_.data(), read_buffer_.size(), record, logger_);
}

// ---- Files ----

bool Tile0Merger::readChunk(std::FILE* file, uint64_t n, bool power, uint64_t start, uint64_t size,
                            const crypto::Digest& digest) {
  const std::string path =
      power ? tds_path(input_dir_, basename_, n, true) : iqs_path(input_dir_, basename_, n, true);
  // A chunk that is not there in full, or not as recorded, is a chunk that changed.
  if (auto read = read_indexed_chunk(file, path, start, size, digest, read_buffer_); !read) {
    log_store_error(logger_, spdlog::level::err, read.error());
    return false;
  }
  return true;
}

std::FILE* Tile0Merger::inputFile(uint64_t n, bool power) {
  auto it = inputs_.find(n);
  if (it != inputs_.end()) return it->second;
  const std::string path =
      power ? tds_path(input_dir_, basename_, n, true) : iqs_path(input_dir_, basename_, n, true);
  if (power) {
    logger_->debug("Opening tds file {}", path);
  } else {
    logger_->debug("Opening iq file {}", path);
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    throw std::runtime_error(
        fmt::format("Unable to open fragmented {} file {}", power ? "tds" : "iqs", path));
  }
  inputs_.emplace(n, f);
  return f;
}

void Tile0Merger::closeInputs() {
  for (auto& [n, f] : inputs_) std::fclose(f);
  inputs_.clear();
}

}  // namespace tolvane
