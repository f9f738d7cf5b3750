#include "tolvane/server/level_0/level_0_checkpoint.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/hook_points.hpp"
#include "tolvane/server/level_0/chunk_files.hpp"
#include "tolvane/server/level_0/guppi_reader.hpp"
#include "tolvane/server/level_0/iq_tile_writer.hpp"
#include "tolvane/server/level_0/tile_0_writer.hpp"

namespace tolvane {

namespace {

// Bytes of a matrix, row after row (a non-continuous view is copied first).
void copy_matrix_bytes(const cv::Mat& m, std::vector<uint8_t>& out) {
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  out.resize(c.total() * c.elemSize());
  if (!out.empty()) std::memcpy(out.data(), c.data, out.size());
}

// A matrix of `rows` rows of `type` over a stored byte block (copied: the flatbuffer's bytes
// need not be aligned for floats).
cv::Mat matrix_from_block(const fb::ByteBlock* block, uint64_t rows, int type, const char* what) {
  if (block == nullptr || block->data() == nullptr || block->data()->size() == 0) return {};
  const size_t bytes = block->data()->size();
  const size_t element = CV_ELEM_SIZE(type);
  if (rows == 0) {
    throw std::runtime_error(
        fmt::format("Checkpoint holds {} of {} bytes but a batch of 0 rows", what, bytes));
  }
  // The row count comes from the file: a product that wraps could reach the division as 0.
  uint64_t row_bytes = 0;
  if (rows > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      __builtin_mul_overflow(rows, static_cast<uint64_t>(element), &row_bytes) ||
      bytes % row_bytes != 0) {
    throw std::runtime_error(
        fmt::format("Checkpoint holds {} of {} bytes, which is no whole number "
                    "of {} rows",
                    what, bytes, rows));
  }
  cv::Mat m(static_cast<int>(rows), static_cast<int>(bytes / row_bytes), type);
  std::memcpy(m.data, block->data()->data(), bytes);
  return m;
}

// A job without a usable level-0 record starts from nothing: stale fragments would otherwise be
// appended to (IQ tiles are written without any checkpoint) and break the index digests.
void discard_fragments(const std::shared_ptr<TDCMetadata>& metadata,
                       const std::shared_ptr<Tile0Writer>& tileWriter,
                       const std::shared_ptr<IQTileWriter>& iqWriter,
                       const std::shared_ptr<spdlog::logger>& logger) {
  logger->info("No level-0 checkpoint: removing earlier fragments of {}", metadata->basename);
  tileWriter->discardFragments();
  if (iqWriter) {
    iqWriter->discardFragments();
  } else {
    ChunkAppender::removeFiles(ChunkKind::IQ, tileWriter->getDirectory(), tileWriter->getBasename(),
                               true, logger);
  }
}

// The files a resumed stage still reads (those of the checkpoint's group on, or of the group
// after a finished one) must hold the bytes the checkpoint was made from, wherever they lie now:
// the run's identities are compared with the recorded ones, and a file with another identity
// (another folder, a copy, a remount, a touch) is read for its MD5 (require_same_raw_bytes). The
// stage then holds the files to the identities it took itself. A checkpoint of an earlier build
// records none.
void check_raw_files(const fb::Level0CheckpointTable& t, const TDCMetadata& metadata,
                     const std::vector<std::vector<std::string>>& groups,
                     const std::vector<std::vector<RawFileIdentity>>& identities,
                     const std::function<bool()>& stopRequested,
                     const std::shared_ptr<spdlog::logger>& logger) {
  const auto* recorded = t.rawFiles();
  if (recorded == nullptr) return;
  size_t files = 0;
  for (const auto& g : groups) files += g.size();
  if (recorded->size() != files || metadata.iqFiles.size() != files) {
    throw RawFileRefused(
        fmt::format("Checkpoint records {} raw files, the job has {}", recorded->size(), files));
  }
  const size_t firstToRead = t.groupIndex() + (t.groupComplete() ? 1 : 0);
  size_t k = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    for (size_t i = 0; i < groups[g].size(); ++i, ++k) {
      if (g < firstToRead) continue;
      const fb::RawFileIdentity* r = recorded->Get(static_cast<flatbuffers::uoffset_t>(k));
      const RawFileIdentity saved{
          .device = r->device(), .inode = r->inode(), .size = r->size(), .mtimeNs = r->mtimeNs()};
      const RawFileIdentity& found = identities.at(g).at(i);
      if (found != saved && found.size == saved.size) {
        if (stopRequested && stopRequested()) throw Level0LoadStopped();
        logger->info("Raw file {} is not the file the checkpoint recorded ({}): comparing its MD5",
                     groups[g][i], identity_differences(saved, found));
      }
      require_same_raw_bytes(groups[g][i], saved, found, metadata.iqFiles[k].md5Sum,
                             "since the job's last checkpoint");
    }
  }
}

}  // namespace

// --- Save ---

void saveLevel0Checkpoint(const std::shared_ptr<TDCMetadata>& metadata,
                          const GuppiReaderPlace& reader,
                          const std::vector<std::vector<RawFileIdentity>>& rawFiles,
                          const std::shared_ptr<Tile0Writer>& tileWriter,
                          const std::shared_ptr<IQTileWriter>& iqWriter,
                          std::vector<uint8_t>& powerScratch,
                          std::vector<std::vector<uint8_t>>& iqScratch, uint64_t batchRows,
                          const Level0CheckpointInfo& info,
                          const std::shared_ptr<spdlog::logger>& logger) {
  flatbuffers::FlatBufferBuilder fbb(1024);
  const auto readerFile = fb::CreateFilePosition(fbb, fbb.CreateString(reader.fileName),
                                                 static_cast<uint64_t>(reader.filePosition));
  const fb::ReaderPosition readerPosition(static_cast<uint64_t>(reader.fileIndex),
                                          static_cast<uint64_t>(reader.blockIndex));
  const auto tdsFile = fb::CreateFilePosition(fbb, fbb.CreateString(tileWriter->getTDSPath()),
                                              tileWriter->getTDSPosition());
  const auto tdmFile = fb::CreateFilePosition(fbb, fbb.CreateString(tileWriter->getTDMPath()),
                                              tileWriter->getTDMPosition());
  flatbuffers::Offset<fb::FilePosition> iqsFile = 0;
  flatbuffers::Offset<fb::FilePosition> iqmFile = 0;
  uint64_t iqsFileIndex = 0;
  if (iqWriter) {
    iqsFile = fb::CreateFilePosition(fbb, fbb.CreateString(iqWriter->getIQSPath()),
                                     iqWriter->getIQSPosition());
    iqmFile = fb::CreateFilePosition(fbb, fbb.CreateString(iqWriter->getIQMPath()),
                                     iqWriter->getIQMPosition());
    iqsFileIndex = iqWriter->getFileIndex();
  }

  flatbuffers::Offset<fb::ByteBlock> powerRows = 0;
  if (info.powerRows.empty()) {
    powerScratch.clear();
  } else {
    copy_matrix_bytes(info.powerRows, powerScratch);
    powerRows = fb::CreateByteBlock(fbb, fbb.CreateVector(powerScratch));
  }
  std::vector<flatbuffers::Offset<fb::ByteBlock>> iqBlocks;
  if (iqWriter && !info.iqRows.empty()) {
    iqScratch.resize(info.iqRows.size());
    for (size_t k = 0; k < info.iqRows.size(); ++k) {
      copy_matrix_bytes(info.iqRows[k], iqScratch[k]);
      iqBlocks.push_back(fb::CreateByteBlock(fbb, fbb.CreateVector(iqScratch[k])));
    }
  } else {
    iqScratch.clear();
  }
  const auto iqRows = fbb.CreateVector(iqBlocks);
  flatbuffers::Offset<flatbuffers::Vector<const fb::RawFileIdentity*>> rawFileIdentities = 0;
  if (!rawFiles.empty()) {
    std::vector<fb::RawFileIdentity> identities;
    for (const auto& group : rawFiles) {
      for (const RawFileIdentity& f : group) {
        identities.emplace_back(f.device, f.inode, f.size, f.mtimeNs);
      }
    }
    rawFileIdentities = fbb.CreateVectorOfStructs(identities);
  }

  // The index on disk must be as long as what the writer wrote. Its bytes are not hashed again
  // here (that would make every checkpoint cost the whole index): the running digest is stored,
  // and the whole index is checked against it on resume and at the end of the stage.
  const std::string t = tileWriter->getTDMHash();
  logger->debug("tdm_hash: {}", t);
  std::error_code size_error;
  const uint64_t on_disk = std::filesystem::file_size(tileWriter->getTDMPath(), size_error);
  if (size_error || on_disk != tileWriter->getTDMPosition()) {
    throw std::runtime_error(
        fmt::format("Meta file {} has {} bytes but the writer wrote {}", tileWriter->getTDMPath(),
                    size_error ? std::string("unknown") : std::to_string(on_disk),
                    tileWriter->getTDMPosition()));
  }
  const std::string i = iqWriter ? iqWriter->getIQMHash() : std::string();
  logger->debug("iqm_hash: {}", i);

  const auto table = fb::CreateLevel0CheckpointTable(
      fbb, info.groupComplete, info.groupIndex, info.firstActiveFreqInd, info.tilesPerPass,
      info.passComplete, info.timeIndex, info.progress, info.sampleIndex, info.batchFileIndex,
      info.batchBlockIndex, info.batchSampleShift, info.activeLowHz, info.activeChannelCount,
      powerRows, iqRows, readerFile, &readerPosition, tdsFile, tileWriter->getFileIndex(), tdmFile,
      iqsFile, iqsFileIndex, iqmFile, batchRows, fbb.CreateString(t), fbb.CreateString(i),
      rawFileIdentities);
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::LEVEL_0, table));

  metadata->tdmHash = t;
  metadata->iqmHash = i;
  // The collection file first, so that a checkpoint on disk never has an older one beside it.
  if (auto saved = saveTDC(tileWriter->getDirectory(), metadata, logger, true); !saved) {
    log_store_error(logger, spdlog::level::err, saved.error());
    throw std::runtime_error("Failed to save tdc_metadata during checkpoint");
  }
  hook_points::hit("stage1.tdc_written");
  or_throw(writeCheckpoint(tileWriter->getDirectory(), *metadata, fbb), logger);
}

// --- Load ---

std::shared_ptr<Level0CheckpointInfo> loadLevel0Checkpoint(
    std::shared_ptr<TDCMetadata>& metadata, const std::vector<std::vector<std::string>>& groups,
    const std::vector<std::vector<RawFileIdentity>>& identities,
    std::shared_ptr<GuppiReader>& reader, std::shared_ptr<Tile0Writer>& tileWriter,
    std::shared_ptr<IQTileWriter>& iqWriter, const std::shared_ptr<spdlog::logger>& logger,
    const std::function<bool()>& stopRequested) {
  logger->debug("loading checkpoint");
  const std::string dir = tileWriter->getDirectory();
  std::vector<uint8_t> plain;
  const auto read = readCheckpoint(dir, *metadata, plain, logger);
  if (!read) {
    // A checkpoint that is there but cannot be used (unreadable, undecryptable, unverifiable) is
    // no fresh start: starting over would delete the fragments it describes. Nothing is touched.
    if (read.error().kind != StoreErrorKind::ABSENT) throw_store_error(logger, read.error());
    log_store_error(logger, spdlog::level::warn, read.error());
    logger->info("Failed to load checkpoint");
    discard_fragments(metadata, tileWriter, iqWriter, logger);
    return nullptr;
  }
  const fb::Checkpoint* root = *read;
  const auto stage = static_cast<CheckpointStage>(root->stage());
  if (stage != CheckpointStage::LEVEL_0) {
    logger->info("Checkpoint file is not a level 0 checkpoint");
    if (stage == CheckpointStage::PREPARING || stage == CheckpointStage::INITIALIZED) {
      discard_fragments(metadata, tileWriter, iqWriter, logger);
    }
    return nullptr;
  }
  const fb::Level0CheckpointTable* t = root->level0();
  if (t == nullptr) {
    logger->error("Level 0 checkpoint is null");
    return nullptr;
  }

  // --- What the record holds, checked before anything is repositioned ---
  if (t->groupIndex() >= groups.size()) {
    throw std::runtime_error(
        fmt::format("Checkpoint group index {} is beyond the {} groups of "
                    "the job",
                    t->groupIndex(), groups.size()));
  }
  // Numbers the stage divides by, counts passes with or casts to signed.
  // (A group-complete checkpoint records no pass: its width is 0.)
  if (!t->groupComplete() && t->tilesPerPass() == 0) {
    throw std::runtime_error("Checkpoint has 0 tile columns per pass");
  }
  if (!std::isfinite(t->activeLowHz()) || !std::isfinite(t->progress())) {
    throw std::runtime_error(
        fmt::format("Checkpoint holds a non-finite band edge {} or progress {}", t->activeLowHz(),
                    t->progress()));
  }
  const uint64_t batchRows = t->batchRows();
  cv::Mat powerRows = matrix_from_block(t->powerRows(), batchRows, CV_32F, "power rows");
  std::vector<cv::Mat> iqRows;
  if (t->iqRows() != nullptr) {
    for (const auto* block : *t->iqRows()) {
      iqRows.push_back(matrix_from_block(block, batchRows, CV_32FC2, "IQ rows"));
    }
  }
  if (t->tdmFile() == nullptr || t->tdsFile() == nullptr) {
    throw std::runtime_error("Checkpoint lacks the power tile writer's positions");
  }
  if (iqWriter && (t->iqmFile() == nullptr || t->iqsFile() == nullptr)) {
    throw std::runtime_error("Checkpoint lacks the IQ tile writer's positions");
  }
  auto info = std::make_shared<Level0CheckpointInfo>(Level0CheckpointInfo{
      .groupComplete = t->groupComplete(),
      .groupIndex = t->groupIndex(),
      .firstActiveFreqInd = t->firstActiveFreqInd(),
      .tilesPerPass = t->tilesPerPass(),
      .passComplete = t->passComplete(),
      .timeIndex = t->timeIndex(),
      .progress = t->progress(),
      .sampleIndex = t->sampleIndex(),
      .batchFileIndex = t->batchFileIndex(),
      .batchBlockIndex = t->batchBlockIndex(),
      .batchSampleShift = t->batchSampleShift(),
      .activeLowHz = t->activeLowHz(),
      .activeChannelCount = t->activeChannelCount(),
      .powerRows = powerRows,
      .iqRows = std::move(iqRows),
  });

  check_raw_files(*t, *metadata, groups, identities, stopRequested, logger);

  // --- The collection file saved with the checkpoint ---
  const std::string tdc = tdc_path(dir, tileWriter->getBasename());
  const auto loaded = loadTDC(tdc, logger, metadata->encryption_key, metadata->encryption_iv);
  if (!loaded) log_store_error(logger, spdlog::level::warn, loaded.error());
  const auto collection = loaded.value_or(nullptr);
  if (!collection || !collection->metadata) {
    throw std::runtime_error(
        fmt::format("Failed to load collection file {} saved with the checkpoint", tdc));
  }
  if (metadata->basename != tileWriter->getBasename()) {
    throw std::runtime_error(fmt::format("Collection ID mismatch: {} vs {}", metadata->basename,
                                         tileWriter->getBasename()));
  }

  // --- Reader ---
  reader = std::make_shared<GuppiReader>(groups[t->groupIndex()], metadata->swapIQ,
                                         metadata->invChanOrder);
  reader->pin_identities(identities.at(t->groupIndex()));
  const uint64_t fileIndex = t->readerPosition() ? t->readerPosition()->fileIndex() : 0;
  const uint64_t blockIndex = t->readerPosition() ? t->readerPosition()->blockIndex() : 0;
  // Both are cast to signed below; the end of the list (file index = its size) is a position.
  const auto groupFiles = static_cast<uint64_t>(groups[t->groupIndex()].size());
  if (fileIndex > groupFiles ||
      blockIndex > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throw std::runtime_error(fmt::format(
        "Checkpoint reader position file {} block {} is outside the {} files of group {}",
        fileIndex, blockIndex, groupFiles, t->groupIndex()));
  }
  if (fileIndex == 0 && blockIndex == 0) {
    reader->rewind();  // saved before any block of the group was read
  } else if (!reader->seek_to_block(static_cast<int64_t>(fileIndex),
                                    static_cast<int64_t>(blockIndex))) {
    throw std::runtime_error(
        fmt::format("Failed to skip to block {} in file {}", blockIndex, fileIndex));
  }
  logger->debug("Skipped to block {} in file {}", blockIndex, fileIndex);
  if (t->passComplete()) {
    if (!reader->at_end() && metadata->limitNumFFTs == 0) {
      throw std::runtime_error("Checkpoint file has pass complete but reader is not at EOF");
    }
    reader->rewind();
  } else {
    const std::string saved_name =
        t->readerFile() && t->readerFile()->name() ? t->readerFile()->name()->str() : "";
    const uint64_t saved_position = t->readerFile() ? t->readerFile()->position() : 0;
    // By name within the group, as the writers compare theirs: the folder may lie elsewhere now.
    if (std::filesystem::path(reader->get_current_filename()).filename() !=
        std::filesystem::path(saved_name).filename()) {
      throw RawFileChanged(fmt::format("Checkpoint file has guppi file {} but expected {}",
                                       saved_name, reader->get_current_filename()));
    }
    if (static_cast<uint64_t>(reader->get_block_index()) != blockIndex) {
      throw RawFileChanged(
          fmt::format("Failed to verify block {} in file {}. Reader at block {} instead.",
                      blockIndex, fileIndex, reader->get_block_index()));
    }
    if (static_cast<uint64_t>(reader->tell()) != saved_position) {
      throw RawFileChanged(
          fmt::format("Failed to verify position {} in file {}. At file offset {} instead.",
                      saved_position, saved_name, reader->tell()));
    }
  }
  info->readerFileIndex = fileIndex;
  info->readerBlockIndex = blockIndex;

  // --- Writers ---
  auto name_of = [](const fb::FilePosition* p) {
    return p->name() ? p->name()->str() : std::string();
  };
  const std::string tdmHash = t->tdmHash() ? t->tdmHash()->str() : std::string();
  const std::string iqmHash = t->iqmHash() ? t->iqmHash()->str() : std::string();
  tileWriter->loadCheckpoint(name_of(t->tdmFile()), name_of(t->tdsFile()), t->tdmFile()->position(),
                             t->tdsFile()->position(), t->tdsFileIndex(), tdmHash);
  if (iqWriter) {
    logger->debug("Advance iq writer");
    iqWriter->loadCheckpoint(name_of(t->iqmFile()), name_of(t->iqsFile()), t->iqmFile()->position(),
                             t->iqsFile()->position(), t->iqsFileIndex(), iqmHash);
  }

  // The power range gathered before the interruption, and the digests of exactly the index bytes
  // the writers now hold (the collection file may be newer than the checkpoint).
  metadata->bounds.power_min = collection->metadata->bounds.power_min;
  metadata->bounds.power_max = collection->metadata->bounds.power_max;
  metadata->tdmHash = tdmHash;
  metadata->iqmHash = iqmHash;
  return info;
}

}  // namespace tolvane
