#include "later_stages.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "tolvane/common/collection/chunk_reader.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/stage_progress.hpp"
#include "tolvane/server/levels/tile_0_merger.hpp"
#include "tolvane/server/levels/tiler_n.hpp"

namespace tolvane::stages {

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::function<void(const std::string&)> point_bridge(const std::string& stage,
                                                     const PointHook& onPoint) {
  if (!onPoint) return {};
  return [stage, onPoint](const std::string& p) {
    onPoint(stage + (p == "tdc" ? ".tdc_saved" : ".checkpoint_saved"));
  };
}

}  // namespace

// ---- Stages 2 and 3 ----

bool run_stage_2(const std::string& prepDir, const std::shared_ptr<TDCMetadata>& metadata,
                 uint64_t maxDataFileBytes, const PointHook& onPoint, const StageHook& onStage) {
  const auto start = std::chrono::steady_clock::now();
  StageProgress progress;
  Tile0Merger merger(prepDir, prepDir, metadata);
  if (maxDataFileBytes != 0) merger.setMaxDataFileBytes(maxDataFileBytes);
  merger.setSaveHook(point_bridge("stage2", onPoint));
  if (onStage) onStage(&merger);
  merger.process(&progress);
  if (onStage) onStage(nullptr);
  std::cout << fmt::format("Stage 2 {} in {:.3f} s: progress {:.1f}%\n",
                           merger.stop_requested() ? "stopped" : "done", seconds_since(start),
                           progress.progress.load());
  return !merger.stop_requested();
}

bool run_stage_3(const std::string& prepDir, const std::shared_ptr<TDCMetadata>& metadata,
                 float memoryLimitGb, uint64_t maxDataFileBytes, const PointHook& onPoint,
                 const StageHook& onStage) {
  const auto start = std::chrono::steady_clock::now();
  StageProgress progress;
  TilerN tiler(metadata, prepDir, memoryLimitGb);
  if (tiler.writer()) {
    tiler.writer()->setSaveHook(point_bridge("stage3", onPoint));
    if (maxDataFileBytes != 0) tiler.writer()->setMaxDataFileBytes(maxDataFileBytes);
  }
  if (onStage) onStage(&tiler);
  std::cout << fmt::format(
      "Stage 3: up to {} tiles per pile, zoom up to {} in time and {} in "
      "frequency\n",
      tiler.maxTilesPerChunk(), tiler.maxTimeZoom(), tiler.maxFreqZoom());
  const int64_t last_file = tiler.process(&progress);
  if (onStage) onStage(nullptr);
  std::cout << fmt::format(
      "Stage 3 {} in {:.3f} s: progress {:.1f}%, {} piles saved, last data file {}\n",
      tiler.stop_requested() ? "stopped" : "done", seconds_since(start), progress.progress.load(),
      progress.checkpoints.load(), last_file);
  return !tiler.stop_requested();
}

// ---- Finalize ----

namespace {

void save_finalize_checkpoint(const std::string& prepDir, const TDCMetadata& metadata,
                              FinalizeStep step, const std::shared_ptr<spdlog::logger>& logger) {
  logger->debug("save_finalize_checkpoint start");
  flatbuffers::FlatBufferBuilder fbb(1024);
  const auto table = fb::CreateFinalizeCheckpointTable(fbb, static_cast<uint8_t>(step));
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::FINALIZE, 0, 0, 0, table));
  or_throw(writeCheckpoint(prepDir, metadata, fbb), logger);
}

// The data file of chunk file `n`: in prep, or in public when an earlier finalize moved it.
template <typename PathOf>
std::string chunk_file(const PathOf& path_of, const std::string& prepDir,
                       const std::string& publicDir, uint64_t n) {
  const std::string prep = path_of(prepDir, n);
  if (fs::exists(prep)) return prep;
  return path_of(publicDir, n);
}

// Every chunk of the set read and checked against its digest; each data file opened once.
template <typename Set, typename PathOf>
bool validate_chunks(const Set& set, const PathOf& path_of, const std::string& prepDir,
                     const std::string& publicDir, const char* kind,
                     const std::shared_ptr<spdlog::logger>& logger) {
  std::map<uint64_t, std::pair<std::FILE*, std::string>> open;  // file, path by data file
  bool ok = true;
  std::vector<uint8_t> buffer;
  for (const auto& e : set) {
    auto it = open.find(e->file);
    if (it == open.end()) {
      const std::string path = chunk_file(path_of, prepDir, publicDir, e->file);
      std::FILE* f = std::fopen(path.c_str(), "rb");
      if (f == nullptr) {
        logger->error("Failed to open file in validate {}: {}", kind, path);
        ok = false;
        break;
      }
      it = open.emplace(e->file, std::make_pair(f, path)).first;
    }
    const auto& [file, path] = it->second;
    // The record's extent is checked against the data file before the buffer is sized.
    if (auto read = read_indexed_chunk(file, path, e->startByte, e->sizeBytes, e->hash, buffer);
        !read) {
      log_store_error(logger, spdlog::level::err, read.error());
      logger->error("Hash mismatch in validate {}", kind);
      ok = false;
      break;
    }
  }
  for (auto& [n, f] : open) std::fclose(f.first);
  return ok;
}

// Moves data files 0..last from prep to public by the rules: replace a public copy, skip one
// already moved, fail (rename) when neither exists.
template <typename PathOf>
void move_data_files(const PathOf& path_of, const std::string& prepDir,
                     const std::string& publicDir, uint64_t last, const char* prefix,
                     const std::shared_ptr<spdlog::logger>& logger, const PointHook& onPoint) {
  for (uint64_t i = 0; i <= last; ++i) {
    const std::string from = path_of(prepDir, i);
    const std::string to = path_of(publicDir, i);
    const bool in_public = fs::exists(to);
    const bool in_prep = fs::exists(from);
    if (in_public && in_prep) {
      logger->debug("{}public and prep {} exists. Overwrite", prefix, i);
    } else if (in_public) {
      logger->debug("{}pub {} exists and prep does not exist. Skip", prefix, i);
      continue;
    } else if (in_prep) {
      logger->debug("{}prep {} exists. Move to public", prefix, i);
    }
    fs::rename(from, to);
    if (onPoint) onPoint("finalize.data_file_moved");
  }
}

}  // namespace

int finalize_state(const std::string& prepDir, const TDCMetadata& metadata,
                   const std::shared_ptr<spdlog::logger>& logger) {
  std::vector<uint8_t> plain;
  const auto read = readCheckpoint(prepDir, metadata, plain, logger);
  if (!read) {
    if (read.error().kind != StoreErrorKind::ABSENT) throw_store_error(logger, read.error());
    log_store_error(logger, spdlog::level::warn, read.error());
    return -1;
  }
  const fb::Checkpoint* root = *read;
  if (root->stage() != static_cast<int8_t>(CheckpointStage::FINALIZE)) return -1;
  return root->finalize() ? root->finalize()->step() : 0;
}

void finalize_collection(const std::string& prepDir, const std::string& publicDir,
                         const std::shared_ptr<TDCMetadata>& metadata,
                         const std::shared_ptr<spdlog::logger>& logger, const PointHook& onPoint) {
  logger->debug("finalize_collection()");
  const std::string& base = metadata->basename;
  save_finalize_checkpoint(prepDir, *metadata, FinalizeStep::BEGUN, logger);
  if (onPoint) onPoint("finalize.checkpoint_saved");
  fs::create_directories(publicDir);

  // Level index: checked whole against the collection file, then chunk by chunk.
  const std::string prep_tdm = tdm_path(prepDir, base, false);
  logger->debug("finalize_and_cleanup loading {}", prep_tdm);
  or_throw(require_index_digest(prep_tdm, metadata->tdmHash), logger);
  const auto tdm = or_throw(loadTDM(prep_tdm, false, 0, metadata->tdmHash), logger);
  if (!tdm || tdm->empty()) {
    logger->error("Failed to load .tdm metadata during finalize_and_cleanup: {}", prep_tdm);
    throw std::runtime_error("Failed to load metadata");
  }
  const auto tds_of = [&](const std::string& dir, uint64_t n) {
    return tds_path(dir, base, n, false);
  };
  logger->debug("finalize_and_cleanup validating tds hashes");
  if (!validate_chunks(*tdm, tds_of, prepDir, publicDir, "tds", logger)) {
    throw std::runtime_error(".tds hashes failed validation");
  }
  auto saved = saveTDM(tdm_path(publicDir, base, false), *tdm);
  if (!saved) {
    log_store_error(logger, spdlog::level::err, saved.error());
    throw std::runtime_error("Failed to write the public .tdm");
  }
  metadata->tdmHash = *saved;
  const auto& greatest = *tdm->rbegin();
  metadata->maxTimeZoom = greatest->tz;
  metadata->maxFreqZoom = greatest->fz;
  // Every data file a record names is moved: the greatest key need not lie in the last file.
  uint64_t last_tds = 0;
  for (const auto& e : *tdm) last_tds = std::max(last_tds, e->file);
  move_data_files(tds_of, prepDir, publicDir, last_tds, "", logger, onPoint);

  if (metadata->enableIQ) {
    const std::string prep_iqm = iqm_path(prepDir, base, false);
    const std::string public_iqm = iqm_path(publicDir, base, false);
    std::string source;
    if (fs::exists(prep_iqm)) {
      source = prep_iqm;
    } else if (fs::exists(public_iqm)) {
      source = public_iqm;
    } else {
      logger->error("IQ metadata does not exist: {}", prep_iqm);
      throw std::runtime_error("IQ metadata does not exist");
    }
    or_throw(require_index_digest(source, metadata->iqmHash), logger);
    const auto iqm = or_throw(loadIQM(source, false, 0, metadata->iqmHash), logger);
    if (!iqm || iqm->empty()) {
      logger->error("Failed to load .iqm metadata during finalize_and_cleanup: {}", prep_iqm);
      throw std::runtime_error("Failed to load .iqm metadata");
    }
    const auto iqs_of = [&](const std::string& dir, uint64_t n) {
      return iqs_path(dir, base, n, false);
    };
    if (!validate_chunks(*iqm, iqs_of, prepDir, publicDir, "iqs", logger)) {
      throw std::runtime_error(".iqs hashes failed validation");
    }
    uint64_t last_iqs = 0;
    for (const auto& e : *iqm) last_iqs = std::max(last_iqs, e->file);
    auto saved_iqm = saveTDM(public_iqm, *iqm);
    if (!saved_iqm) {
      log_store_error(logger, spdlog::level::err, saved_iqm.error());
      throw std::runtime_error("Failed to write the public .iqm");
    }
    metadata->iqmHash = *saved_iqm;
    move_data_files(iqs_of, prepDir, publicDir, last_iqs, "iq ", logger, onPoint);
  }

  // The collection file in clear, then the UUID file: the collection is public from here on.
  if (auto written = saveTDC(publicDir, metadata, logger, false); !written) {
    log_store_error(logger, spdlog::level::err, written.error());
    throw std::runtime_error("Failed to write the public collection file");
  }
  const std::string prep_uuid = uuid_path(prepDir, base);
  const std::string public_uuid = uuid_path(publicDir, base);
  if (fs::exists(prep_uuid)) {
    fs::rename(prep_uuid, public_uuid);
  } else if (!fs::exists(public_uuid)) {
    logger->error("UUID file does not exist: {}", prep_uuid);
    throw std::runtime_error("UUID file does not exist");
  }
  save_finalize_checkpoint(prepDir, *metadata, FinalizeStep::IN_CLEAR, logger);
  if (onPoint) onPoint("finalize.checkpoint_saved");

  const fs::path fragmented = fs::path(prepDir) / kFragmentedDir;
  if (fs::exists(fragmented)) {
    std::vector<fs::path> doomed;
    for (const auto& e : fs::directory_iterator(fragmented)) {
      if (e.path().filename().string().rfind(base, 0) == 0) doomed.push_back(e.path());
    }
    for (const auto& p : doomed) {
      logger->debug("deleting {}", p.string());
      fs::remove(p);
    }
  }
  save_finalize_checkpoint(prepDir, *metadata, FinalizeStep::COMPLETE, logger);
  if (onPoint) onPoint("finalize.checkpoint_saved");
}

}  // namespace tolvane::stages
