/*
 * Merges stage 1's fragmented power and IQ outputs into unfragmented chunk and index files.
 * process() checks the input folder and returns early on a complete merge checkpoint. Otherwise it
 * verifies the fragmented index digests, saves an incomplete checkpoint, then runs the power pass
 * and, with IQ enabled, the IQ pass. Each pass loads its fragmented index, opens the data files
 * through inputFile's cache and appends chunks and records through a ChunkAppender. Power records
 * of one tile form a run: single-record runs are copied, longer runs are blended by mergeRun on
 * worker threads. Every read fills read_buffer_, so reads happen one at a time on the job thread.
 */
#include "tolvane/server/levels/tile_0_merger.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/common/collection/chunk_reader.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/png_reader.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/server/level_0/parallel_each.hpp"
#include "tolvane/server/levels/grey_png_encoder.hpp"

namespace tolvane {

namespace {
// Thrown when a fragment of a merged tile no longer matches its record; kChangedTdsCopy is thrown
// for a tile copied alone, kChangedIqs for an IQ chunk.
constexpr const char* kChangedTds =
    ".tds data changed between stage 1 and stage 2 processing. You must re-process with Force "
    "Clean enabled to delete the current state.";
constexpr const char* kChangedTdsCopy =
    ".tds changed between stage 1 and stage 2 processing. You must re-process with Force Clean "
    "enabled to delete the current state.";
constexpr const char* kChangedIqs =
    ".iqs changed between stage 1 and stage 2 processing. You must re-process with Force Clean "
    "enabled to delete the current state.";

// Power records are the same tile when time and frequency indices match; zoom levels are not
// compared, and only adjacent records are grouped.
bool same_tile(const TolMetadatum& a, const TolMetadatum& b) {
  return a.ti == b.ti && a.fi == b.fi;
}
// IQ repeats must also agree on fes and ci, not only on the tile indices.
bool same_iq_tile(const IQMetadatum& a, const IQMetadatum& b) {
  return a.ti == b.ti && a.fi == b.fi && a.fes == b.fes && a.ci == b.ci;
}

// Appends a chunk to `out`, then the record of `entry` (key and digest) at the place it went to.
template <class Entry>
void append_with_record(ChunkAppender& out, const uint8_t* data, size_t size, Entry entry,
                        const std::shared_ptr<spdlog::logger>& logger) {
  // `entry` is a copy, so the caller's record keeps its input position; stopByte is exclusive,
  // e.g. 100 bytes placed at 4096 give stopByte 4196.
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
  // Tile size is taken from the collection file; decodeFragment rejects any PNG of another size.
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
  // Set only when both folder checks pass; process() refuses to run without it.
  input_ok_ = true;
}

// Closes whatever data files the last pass left open; each pass also closes the previous pass's
// files before opening its own.
Tile0Merger::~Tile0Merger() { closeInputs(); }

// ---- The stage ----

void Tile0Merger::process(StageProgress* progress) {
  if (!input_ok_) {
    throw std::runtime_error(
        fmt::format("Stage 2 cannot run: input path {} is not a directory", input_dir_));
  }
  // A complete merge checkpoint ends the stage; loadCheckpoint throws instead when a merge
  // checkpoint exists but the fragmented indexes no longer match it.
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
  // Saved before any output is written, so a killed run finds the fragmented digests to check its
  // inputs against.
  saveCheckpoint(false);
  logger_->debug("process start");
  mergeTDS(progress);
  // A stop in the power pass skips the IQ pass; a stop in either leaves only the incomplete
  // checkpoint, and the next run repeats both passes.
  if (enable_iq_ && !stop_requested()) mergeIQ(progress);
  if (stop_requested()) return;
  // Replaces the collection file's digests with those of the new output indexes.
  saveCheckpoint(true);
  // The output index is re-hashed from disk and compared with the saved digest; a missing file
  // yields an empty string and fails the comparison.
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
    // No checkpoint at all means a first run, merged from the start.
    if (read.error().kind == StoreErrorKind::ABSENT) return false;
    // There but unusable (unreadable, undecryptable, unverifiable): which fragments it vouches
    // for is unknown, so the merge does not guess; nothing is touched.
    throw_store_error(logger_, read.error());
  }
  const fb::Checkpoint* root = *read;
  // A checkpoint of another stage is not a merge result, so the merge starts over.
  if (root->stage() != static_cast<int8_t>(CheckpointStage::MERGE)) return false;
  const fb::MergeCheckpointTable* table = root->merge();
  if (table == nullptr) {
    logger_->error("Stage 2 checkpoint {} has no merge table; merging from the start", path);
    return false;
  }
  // After a complete save the collection file holds the output digests, so the fragmented ones are
  // known only from the checkpoint.
  expected_tdm_hash_ = table->fragmentedTdmHash() ? table->fragmentedTdmHash()->str() : "";
  expected_iqm_hash_ = table->fragmentedIqmHash() ? table->fragmentedIqmHash()->str() : "";
  const std::string tdm_found =
      crypto::blake3_file_hex(tdm_path(input_dir_, basename_, true)).value_or("");
  // Unlike a missing table, a mismatch throws: the inputs the checkpoint vouched for have changed.
  if (tdm_found != expected_tdm_hash_) {
    logger_->error("Fragmented tdm hash mismatch: {} != {}", expected_tdm_hash_, tdm_found);
    throw std::runtime_error("Fragmented tdm hash mismatch");
  }
  if (enable_iq_) {
    // An unreadable iqm file also hashes to an empty string, so an empty stored digest would let a
    // missing IQ index pass.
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
  // An incomplete merge checkpoint returns false, and process() runs both passes again.
  return table->mergeComplete();
}

void Tile0Merger::saveCheckpoint(bool complete) {
  logger_->debug("saveCheckpoint start");
  // The checkpoint records the complete flag and both fragmented-index digests.
  flatbuffers::FlatBufferBuilder fbb(1024);
  const auto table = fb::CreateMergeCheckpointTableDirect(fbb, complete, expected_tdm_hash_.c_str(),
                                                          expected_iqm_hash_.c_str());
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::MERGE, 0, table));
  // Until the merge is complete the collection file keeps the digests of the fragmented
  // indexes: a kill between this file and the checkpoint then still leaves the stage-1
  // checkpoint and the collection file in agreement, and the next run can check its inputs.
  if (complete) {
    // indexDigest covers what the appender wrote in this run's pass.
    metadata_->tdmHash = tds_out_.indexDigest();
    if (enable_iq_) metadata_->iqmHash = iqs_out_.indexDigest();
  } else {
    metadata_->tdmHash = expected_tdm_hash_;
    metadata_->iqmHash = expected_iqm_hash_;
  }
  // The collection file goes before the checkpoint. If a run is killed between them after a
  // complete save, the checkpoint still says incomplete and supplies the fragmented digests, so
  // the next run repeats the merge.
  if (auto saved = saveTDC(output_dir_, metadata_, logger_, true); !saved) {
    log_store_error(logger_, spdlog::level::err, saved.error());
    throw std::runtime_error("Failed to save tdc metadata during save checkpoint");
  }
  // Each hook call marks a point where a kill is simulated in tests.
  if (save_hook_) save_hook_("tdc");
  or_throw(writeCheckpoint(output_dir_, *metadata_, fbb), logger_);
  if (save_hook_) save_hook_("chk");
}

// ---- Power pass ----

void Tile0Merger::mergeTDS(StageProgress* progress) {
  const std::string index = tdm_path(input_dir_, basename_, true);
  // The index is loaded with the digest it must match.
  const auto set = or_throw(loadFragmentedTDM(index, expected_tdm_hash_), logger_);
  // An index with no record is an error, not an empty merge.
  if (!set || set->empty()) throw std::runtime_error("Unable to read anything from file tdm");
  // Copied into a vector so runs can be addressed by position; runs come from adjacency, so the
  // set's order must keep a tile's records together.
  const std::vector<std::shared_ptr<TolMetadatum>> records(set->begin(), set->end());
  const size_t n = records.size();
  // Every data file a record names is opened now, so a missing file fails before any output is
  // written.
  closeInputs();
  logger_->debug("Read metadata of {} tiles", n);
  for (const auto& r : records) inputFile(r->file, true);
  logger_->debug("Opening output tds file {}", 0);
  or_throw(tds_out_.startEmpty(), logger_);

  // Runs of records of one tile: [first, end).
  std::vector<std::pair<size_t, size_t>> runs;
  // Example: records for tiles A, A, B, C, C, C give runs [0,2), [2,3), [3,6).
  for (size_t k = 0; k < n; ++k) {
    if (k > 0 && same_tile(*records[k], *records[k - 1])) {
      logger_->debug("merge tiles ti({}) fi({}) together", records[k - 1]->ti, records[k - 1]->fi);
      runs.back().second = k + 1;
    } else {
      runs.emplace_back(k, k + 1);
    }
  }

  // Windows of runs: their chunks are read and checked in order on this thread, merged and
  // encoded on all cores, and appended in order, so the files do not depend on the threads.
  struct Run {
    std::vector<std::vector<uint8_t>> chunks;  // the run's fragments, as read
    std::vector<uint8_t> merged;               // the merged chunk (runs of two or more)
    crypto::Digest digest{};
  };
  // The power pass fills the first half of the progress when the IQ pass follows, otherwise all of
  // it.
  const double share = enable_iq_ ? 50.0 : 100.0;
  // Twice OpenCV's thread count, at least 2, bounds how many tiles' chunks are held at once while
  // keeping every core busy.
  const size_t window = 2 * static_cast<size_t>(std::max(1, cv::getNumThreads()));
  std::vector<Run> window_runs;
  for (size_t first = 0; first < runs.size(); first += window) {
    if (stop_requested()) {
      logger_->info("Stop requested");
      break;
    }
    const size_t count = std::min(window, runs.size() - first);
    // window_runs is reused from window to window; its vectors are refilled rather than
    // reallocated.
    window_runs.resize(count);
    // A read failure stops reading, but the runs read before it are still merged and appended, so
    // the output holds every tile before the failing one.
    std::exception_ptr read_failure;
    size_t read = 0;
    for (; read < count; ++read) {
      const auto [from, to] = runs[first + read];
      Run& run = window_runs[read];
      run.chunks.resize(to - from);
      try {
        for (size_t k = from; k < to; ++k) {
          // `to - from > 1` picks the fragment checks and messages for runs of several records.
          getTDSData(*records[k], to - from > 1);
          // swap hands the bytes to the run and gives read_buffer_ the run's old vector, recycling
          // buffers without copying.
          run.chunks[k - from].swap(read_buffer_);
        }
      } catch (...) {
        read_failure = std::current_exception();
        break;
      }
    }
    // Only runs of two or more chunks are merged; the returned exception slots, one per run, are
    // checked in run order below.
    const auto failed = run_each_in_parallel(read, [&](size_t i) {
      Run& run = window_runs[i];
      if (run.chunks.size() < 2) return;
      const auto [from, to] = runs[first + i];
      mergeRun(run.chunks, records, from, run.merged, run.digest);
    });
    // Appending on this thread in run order keeps the files independent of the thread count.
    for (size_t i = 0; i < read; ++i) {
      if (failed[i]) std::rethrow_exception(failed[i]);
      const auto [from, to] = runs[first + i];
      Run& run = window_runs[i];
      // The output record takes its key from the run's last record.
      const TolMetadatum& last = *records[to - 1];
      if (run.chunks.size() > 1) {
        // Built with the key only; mergeRun supplied the digest and append_with_record fills the
        // position fields.
        TolMetadatum merged(last.ti, last.fi, last.tz, last.fz);
        merged.hash = run.digest;
        append_with_record(tds_out_, run.merged.data(), run.merged.size(), merged, logger_);
      } else {
        append_with_record(tds_out_, run.chunks[0].data(), run.chunks[0].size(), last, logger_);
      }
      // Progress counts records, not runs. Example: n = 200 with IQ enabled, after the run ending
      // at record 100 it reads 25.
      if (progress) progress->progress.store(share * static_cast<double>(to) / n);
    }
    // Rethrown only after the runs read before the failure are on disk.
    if (read_failure) std::rethrow_exception(read_failure);
  }
  or_throw(tds_out_.close(), logger_);
}

void Tile0Merger::getTDSData(const TolMetadatum& record, bool fragment) {
  // readChunk fills read_buffer_; false means the chunk is missing, short or no longer matches its
  // digest.
  if (!readChunk(inputFile(record.file, true), record.file, true, record.startByte,
                 record.sizeBytes, record.hash)) {
    if (fragment) {
      logger_->debug(".tds - getTDSData hashes differed for {}", record.key_string());
      logger_->error(".tds - hashes differed");
      throw std::runtime_error(kChangedTds);
    }
    logger_->debug(".tds outputTolFromInput - hashes differed for {}", record.key_string());
    logger_->error(".tds hashes differed");
    throw std::runtime_error(kChangedTdsCopy);
  }
  const fb::TdsChunk* chunk =
      verify_tds_chunk(read_buffer_.data(), read_buffer_.size()).value_or(nullptr);
  // For a copied tile, an invalid chunk and a wrong key share one message; fragments get distinct
  // messages below.
  if (!fragment) {
    if (chunk == nullptr || chunk->ti() != record.ti || chunk->fi() != record.fi ||
        chunk->tz() != record.tz || chunk->fz() != record.fz) {
      throw std::runtime_error(fmt::format(
          "Stage 2: chunk of {} is not a valid power tile of that key", record.key_string()));
    }
    return;
  }
  if (chunk == nullptr) {
    throw std::runtime_error(
        fmt::format("Stage 2: chunk of {} is not a valid power tile", record.key_string()));
  }
  if (chunk->ti() != record.ti || chunk->fi() != record.fi || chunk->tz() != record.tz ||
      chunk->fz() != record.fz) {
    throw std::runtime_error(
        fmt::format("Stage 2: chunk of {} holds another tile", record.key_string()));
  }
}

void Tile0Merger::decodeFragment(const fb::TdsChunk* chunk, const TolMetadatum& record,
                                 cv::Mat& power, cv::Mat& mask) const {
  auto decode = [&](const flatbuffers::Vector<uint8_t>* png, const char* what) {
    cv::Mat image;
    // An absent or empty PNG leaves the image empty, which the check below rejects.
    if (png != nullptr && png->size() > 0) image = decode_png(png->data(), png->size());
    if (image.empty() || image.type() != CV_8UC1 || image.rows != tile_height_ ||
        image.cols != tile_width_) {
      throw std::runtime_error(
          fmt::format("Stage 2: {} image of {} is not a single-channel 8-bit {} x {} PNG", what,
                      record.key_string(), tile_width_, tile_height_));
    }
    return image;
  };
  const double scale = chunk->scale();
  // A zero or non-finite scale, or a non-finite offset, would make the conversion below infinite
  // or NaN.
  if (!std::isfinite(scale) || scale == 0.0 || !std::isfinite(chunk->offset())) {
    throw std::runtime_error(
        fmt::format("Stage 2: chunk of {} has an unusable scale {}", record.key_string(), scale));
  }
  const cv::Mat image = decode(chunk->meanImage(), "mean");
  // Inverts the stored byte v = power × scale + offset. Example: scale 2, offset 100, byte 140
  // gives 140/2 − 100/2 = 20.
  image.convertTo(power, CV_32F, 1.0 / scale, -chunk->offset() / scale);
  mask = decode(chunk->maskImage(), "mask");
}

void Tile0Merger::mergeRun(const std::vector<std::vector<uint8_t>>& chunks,
                           const std::vector<std::shared_ptr<TolMetadatum>>& records, size_t from,
                           std::vector<uint8_t>& out, crypto::Digest& digest) const {
  // getTDSData already verified each chunk, so the roots are taken without verifying again.
  auto chunk_of = [&](size_t i) { return flatbuffers::GetRoot<fb::TdsChunk>(chunks[i].data()); };
  // The first fragment, then each further one folded in by the coverage-weighted mean.
  cv::Mat power, mask, fragment_power, fragment_mask;
  decodeFragment(chunk_of(0), *records[from], power, mask);
  for (size_t i = 1; i < chunks.size(); ++i) {
    decodeFragment(chunk_of(i), *records[from + i], fragment_power, fragment_mask);
    for (int r = 0; r < tile_height_; ++r) {
      float* p1 = power.ptr<float>(r);
      uint8_t* m1 = mask.ptr<uint8_t>(r);
      const float* p2 = fragment_power.ptr<float>(r);
      const uint8_t* m2 = fragment_mask.ptr<uint8_t>(r);
      for (int c = 0; c < tile_width_; ++c) {
        // Mask bytes become weights in [0,1]. Example: m1 = 255, m2 = 51 give weights 1 and 0.2,
        // normalised to 0.833 and 0.167.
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
        // Coverage adds and saturates; 128 and 200 give 255.
        m1[c] = cv::saturate_cast<uint8_t>(s * 255.0f);
      }
    }
  }

  // The merged chunk carries the key of the run's last fragment.
  const TolMetadatum& record = *records[from + chunks.size() - 1];
  const cv::Mat covered = mask != 0;
  float scale = 1.0f;
  float offset = 0.0f;
  // The merged power is re-encoded with a scale and offset spanning its covered range; with
  // nothing covered they stay 1 and 0.
  if (cv::countNonZero(covered) > 0) {
    double L = 0.0;
    double U = 0.0;
    // Only covered pixels set the range, so stale values under zero coverage do not stretch it.
    cv::minMaxLoc(power, &L, &U, nullptr, nullptr, covered);
    if (U > L) {
      // Example: L = −20, U = 31 give scale 5 and offset 100, mapping −20 to 0 and 31 to 255.
      scale = static_cast<float>(255.0 / (U - L));
      offset = static_cast<float>(-L * static_cast<double>(scale));
    } else {
      // One value everywhere: any positive scale decodes it; stage 3 divides by it.
      offset = static_cast<float>(-L);
    }
  }
  cv::Mat image;
  // convertTo rounds and saturates to 0..255, so uncovered values outside the range clip.
  power.convertTo(image, CV_8U, scale, offset);
  std::vector<uint8_t> encoded_power, encoded_mask;
  encode_grey_tile_png(image, encoded_power);
  encode_grey_tile_png(mask, encoded_mask);
  // Initial capacity covers the power PNG twice (it is passed twice below), the mask PNG and 1024
  // bytes more.
  flatbuffers::FlatBufferBuilder fbb(encoded_power.size() * 2 + encoded_mask.size() + 1024);
  build_tds_chunk(fbb, record.ti, record.fi, record.tz, record.fz, scale, offset, encoded_power,
                  encoded_power, encoded_mask);
  // Copied out because the builder is local to this call.
  out.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  // The digest covers the whole chunk and goes into the output record.
  crypto::blake3_digest(out.data(), out.size(), digest);
}

// ---- IQ pass ----

void Tile0Merger::mergeIQ(StageProgress* progress) {
  const std::string index = iqm_path(input_dir_, basename_, true);
  const auto set = or_throw(loadFragmentedIQM(index, expected_iqm_hash_), logger_);
  if (!set || set->empty()) throw std::runtime_error("Unable to read anything from file iqm");
  const std::vector<std::shared_ptr<IQMetadatum>> records(set->begin(), set->end());
  const size_t m = records.size();
  logger_->debug("Read metadata of {} tiles", m);
  // Closes the power files before opening every IQ data file up front, as in the power pass.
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
    // IQ progress runs from 50 to 100. Example: m = 4, after k = 1 it reads 75.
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
  // Checked against the record's full key before the chunk is copied byte for byte.
  if (chunk == nullptr || chunk->ti() != record.ti || chunk->fi() != record.fi ||
      chunk->fes() != record.fes || chunk->ci() != record.ci) {
    throw std::runtime_error(fmt::format("Stage 2: chunk of {} is not a valid IQ tile of that key",
                                         record.key_string()));
  }
  // The input record keeps its digest and key; only the position fields change.
  append_with_record(iqs_out_, read_buffer_.data(), read_buffer_.size(), record, logger_);
}

// ---- Files ----

bool Tile0Merger::readChunk(std::FILE* file, uint64_t n, bool power, uint64_t start, uint64_t size,
                            const crypto::Digest& digest) {
  // The path is used by read_indexed_chunk and in its error messages.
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
  // The cache is keyed by file number alone, not by kind; closeInputs between passes keeps power
  // and IQ handles apart.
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
  // The handle stays open until closeInputs.
  inputs_.emplace(n, f);
  return f;
}

void Tile0Merger::closeInputs() {
  for (auto& [n, f] : inputs_) std::fclose(f);
  inputs_.clear();
}

}  // namespace tolvane
