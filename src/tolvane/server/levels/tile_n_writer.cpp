/*
 * Writes stage 3's zoomed power tiles after the level-0 ones in the same chunk and index files.
 * prepare() checks the index against the collection file's digest, returns the level-0 records and
 * notes where level 0 ends in data and index. loadCheckpoint then either resumes at a checkpoint's
 * file, data and index positions, or rewinds to that end; both go through continueAt. encodeTile
 * builds a chunk with per-thread PNG buffers, and appendTile writes it and its record and advances
 * last_data_file_, which limits what readChunk reads back through cached handles. saveCheckpoint
 * writes the collection file, then the checkpoint.
 */
#include "tolvane/server/levels/tile_n_writer.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/chunk_reader.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/platform.hpp"
#include "tolvane/server/levels/grey_png_encoder.hpp"

namespace tolvane {

std::string ZoomRange::to_string() const {
  return fmt::format("tz=[{}, {}] fz=[{}, {}]", minTimeZoom, maxTimeZoom, minFreqZoom, maxFreqZoom);
}

TileNWriter::TileNWriter(const std::string& prep_dir, std::shared_ptr<TDCMetadata> metadata)
    : logger_(get_logger("Stage3Writer")),
      prep_dir_(prep_dir),
      metadata_(std::move(metadata)),
      basename_(metadata_->basename),
      height_(metadata_->tileSize.height),
      width_(metadata_->tileSize.width),
      files_(ChunkKind::POWER, prep_dir_, basename_, false, logger_) {}

// Closes every cached read handle.
TileNWriter::~TileNWriter() { closeReaders(0); }

std::FILE* TileNWriter::reader(uint64_t n) {
  // The handle vector grows on demand. A failed open throws and leaves a null slot, which the next
  // call retries.
  if (n >= readers_.size()) readers_.resize(n + 1, nullptr);
  if (readers_[n] == nullptr) {
    const std::string path = tds_path(prep_dir_, basename_, n, false);
    readers_[n] = std::fopen(path.c_str(), "rb");
    if (readers_[n] == nullptr) {
      throw std::runtime_error(
          fmt::format("Failed to open tds file {} in read mode in Stage3Writer", path));
    }
  }
  return readers_[n];
}

void TileNWriter::close() {
  // Read handles go first, then the appender is closed; a failure there throws.
  closeReaders(0);
  or_throw(files_.close(), logger_);
}

void TileNWriter::closeReaders(size_t from) {
  // Closes handles of file `from` and later and shrinks the vector to `from`, so closeReaders(0)
  // drops them all.
  for (size_t n = from; n < readers_.size(); ++n) {
    if (readers_[n]) std::fclose(readers_[n]);
  }
  if (from < readers_.size()) readers_.resize(from);
}

// ---- Opening ----

std::shared_ptr<TolMetadatumSet> TileNWriter::prepare() {
  const std::string index_path = tdm_path(prep_dir_, basename_, false);
  // The index is checked against the collection file before any record is trusted: a cut record
  // would publish a collection without its tile, an appended all-zero one (tile 0, 0 of the
  // epoch) would make the pyramid span decades of tile rows. The collection file holds the digest
  // of the index up to the last save: stage 2's whole index, or after a level-N save the index up
  // to that checkpoint's position (later records are a killed run's and are cut). So its digest
  // must be that of a leading, record-aligned part of the index that holds every level-0 record.
  const std::string& expected = metadata_->tdmHash;
  or_throw(require_index_digest(index_path, expected), logger_);
  // A running digest over whole records finds the shortest record-aligned prefix whose digest
  // equals the collection file's.
  blake3_hasher running;
  blake3_hasher_init(&running);
  uint64_t position = 0;
  std::optional<uint64_t> verified_end;
  // An expected digest equal to that of no bytes makes the empty prefix the verified one.
  if (crypto::blake3_hasher_hex(running) == expected) verified_end = 0;

  // The level-0 records lead the index (stage 2 wrote them); whatever follows is stage 3's own
  // and is rewritten from its checkpoint or from scratch.
  auto level0 = std::make_shared<TolMetadatumSet>();
  std::map<std::pair<int64_t, int64_t>, size_t> counts;
  uint64_t total = 0;
  bool in_level0 = true;
  auto read = for_each_index_record(index_path, 0, [&](const MetadatumRecord& record) {
    blake3_hasher_update(&running, record.data(), record.size());
    position += record.size();
    // Only the first matching prefix counts; later records are hashed but do not move
    // verified_end.
    if (!verified_end && crypto::blake3_hasher_hex(running) == expected) verified_end = position;
    auto entry = TolMetadatum::from_record(record);
    total += 1;
    counts[{entry->tz, entry->fz}] += 1;
    // After the first record above level 0, every later record is only hashed and counted, even
    // one with zoom 0, 0.
    if (entry->tz != 0 || entry->fz != 0) in_level0 = false;
    if (!in_level0) return StoreResult<void>();
    logger_->trace("Tile {} {} {} {}", entry->ti, entry->fi, entry->tz, entry->fz);
    if (level0->empty()) logger_->debug("First level 0 tile: {}", entry->to_string());
    // A repeated level-0 key throws rather than silently keeping one copy.
    if (!level0->insert(entry).second) {
      throw std::runtime_error(
          fmt::format("Duplicate level-0 tile {} in {}", entry->key_string(), index_path));
    }
    // The highest data file holding any level-0 chunk.
    level0_file_ = std::max(level0_file_, entry->file);
    return StoreResult<void>();
  });
  or_throw(std::move(read), logger_);
  logger_->debug("Loaded {} tiles from {}", total, index_path);
  logger_->debug("Tile counts:");
  for (const auto& [level, count] : counts) {
    logger_->debug("tz={} fz={} count={}", level.first, level.second, count);
  }
  logger_->debug("Now have {} tiles", level0->size());
  // Level-0 records lead and are fixed-size, e.g. 1000 of them end at 1000 ×
  // kMetadatumRecordBytes.
  level0_index_end_ = level0->size() * kMetadatumRecordBytes;
  // No prefix matched: index and collection file disagree.
  if (!verified_end) {
    throw std::runtime_error(fmt::format(
        "Index {} does not match the digest {} of the collection file: one of them is damaged",
        index_path, expected));
  }
  // A digest covering fewer bytes than the level-0 records leaves some of them unvouched.
  if (*verified_end < level0_index_end_) {
    throw std::runtime_error(
        fmt::format("Index {} holds level-0 records beyond the {} bytes its digest covers",
                    index_path, *verified_end));
  }
  if (level0->empty()) {
    throw std::runtime_error(
        fmt::format("Stage3Writer prepare found no level 0 tile in {}", index_path));
  }
  // Writing resumes after the largest stopByte among chunks in the last level-0 file.
  level0_data_end_ = 0;
  for (const auto& e : *level0) {
    if (e->file == level0_file_) level0_data_end_ = std::max(level0_data_end_, e->stopByte);
  }
  logger_->debug("Level 0 ends in file {} at {}", level0_file_, level0_data_end_);
  // The level-0 chunks must all be there, whole, before anything is written.
  for (uint64_t n = 0; n <= level0_file_; ++n) reader(n);
  std::vector<uint64_t> sizes(level0_file_ + 1, 0);
  for (uint64_t n = 0; n <= level0_file_; ++n) {
    std::error_code ec;
    sizes[n] = std::filesystem::file_size(tds_path(prep_dir_, basename_, n, false), ec);
    // An unreadable size counts as 0, so any chunk in that file fails the check below.
    if (ec) sizes[n] = 0;
  }
  for (const auto& e : *level0) {
    uint64_t end = 0;
    // The overflow check rejects a start near 2^64 whose sum with the size would wrap below the
    // file size.
    if (__builtin_add_overflow(e->startByte, e->sizeBytes, &end) || end > sizes[e->file]) {
      throw std::runtime_error(
          fmt::format("Level-0 tile {} lies at bytes {}+{} beyond the {} bytes of {}",
                      e->key_string(), e->startByte, e->sizeBytes, sizes[e->file],
                      tds_path(prep_dir_, basename_, e->file, false)));
    }
  }
  // Here the count equals level0_file_ + 1.
  logger_->debug("Have {} existing level 0 files", readers_.size());
  return level0;
}

// ---- Reading ----

const fb::TdsChunk* TileNWriter::getTDSDataFromFile(const std::shared_ptr<TolMetadatum>& entry) {
  // The returned chunk points into read_buffer_ and is valid until the next read.
  return readChunk(*entry, read_buffer_);
}

const fb::TdsChunk* TileNWriter::readChunk(const TolMetadatum& entry,
                                           std::vector<uint8_t>& buffer) {
  // Chunks in a file beyond the last one written are refused before any file is opened.
  const uint64_t last = last_data_file_.load();
  if (entry.file > last) {
    throw std::runtime_error(fmt::format(
        "Stage3Writer::getTDSDataFromFile requesting from file ({}) beyond what's available ({})",
        entry.file, last + 1));
  }
  std::FILE* f = reader(entry.file);
  logger_->trace("Attempting to read {}", entry.to_string());
  const std::string path = tds_path(prep_dir_, basename_, entry.file, false);
  // read_indexed_chunk checks the bytes against the record's position, size and digest.
  if (auto read = read_indexed_chunk(f, path, entry.startByte, entry.sizeBytes, entry.hash, buffer);
      !read) {
    logger_->debug("getTDSDataFromFile failed to verify {}", entry.to_string());
    throw std::runtime_error(fmt::format("Stage3Writer::getTDSDataFromFile: {} (tile {})",
                                         read.error().message, entry.key_string()));
  }
  const auto chunk = verify_tds_chunk(buffer.data(), buffer.size());
  if (!chunk) {
    throw std::runtime_error(
        fmt::format("Stage3Writer::getTDSDataFromFile: chunk of {} is not a valid power tile",
                    entry.key_string()));
  }
  // Points into `buffer`; valid until the buffer next changes.
  return *chunk;
}

// ---- Writing ----

std::shared_ptr<TolMetadatum> TileNWriter::saveChunkToDisk(const cv::Mat& mean, const cv::Mat& peak,
                                                           const cv::Mat& mask, int64_t ti,
                                                           int64_t fi, int64_t tz, int64_t fz,
                                                           float scale, float offset) {
  return appendTile(encodeTile(mean, peak, mask, ti, fi, tz, fz, scale, offset));
}

namespace {

// The three PNGs of a tile, in this thread's buffers (kept from tile to tile), into `fbb`.
void build_tile_chunk(const cv::Mat& mean, const cv::Mat& peak, const cv::Mat& mask, int64_t ti,
                      int64_t fi, int64_t tz, int64_t fz, float scale, float offset,
                      flatbuffers::FlatBufferBuilder& fbb) {
  // Per-thread buffers are reused from tile to tile and never shared between threads encoding at
  // once.
  thread_local std::vector<uint8_t> mean_png, peak_png, mask_png;
  encode_grey_tile_png(mean, mean_png);
  encode_grey_tile_png(peak, peak_png);
  encode_grey_tile_png(mask, mask_png);
  build_tds_chunk(fbb, ti, fi, tz, fz, scale, offset, mean_png, peak_png, mask_png);
}

}  // namespace

EncodedTileN TileNWriter::encodeTile(const cv::Mat& mean, const cv::Mat& peak, const cv::Mat& mask,
                                     int64_t ti, int64_t fi, int64_t tz, int64_t fz, float scale,
                                     float offset) {
  EncodedTileN out;
  out.ti = ti;
  out.fi = fi;
  out.tz = tz;
  out.fz = fz;
  flatbuffers::FlatBufferBuilder fbb(1024);
  build_tile_chunk(mean, peak, mask, ti, fi, tz, fz, scale, offset, fbb);
  // Release moves the builder's buffer into the tile, so the bytes outlive the local builder.
  out.chunk.bytes = fbb.Release();
  crypto::blake3_digest(out.chunk.data(), out.chunk.size(), out.chunk.digest);
  return out;
}

void TileNWriter::encodeTile(const cv::Mat& mean, const cv::Mat& peak, const cv::Mat& mask,
                             int64_t ti, int64_t fi, int64_t tz, int64_t fz, float scale,
                             float offset, EncodedTileSlot& slot) {
  slot.ti = ti;
  slot.fi = fi;
  slot.tz = tz;
  slot.fz = fz;
  // Builds into the slot's own builder rather than a fresh one; the digest covers the bytes the
  // slot exposes.
  build_tile_chunk(mean, peak, mask, ti, fi, tz, fz, scale, offset, slot.builder);
  crypto::blake3_digest(slot.data(), slot.size(), slot.digest);
}

std::shared_ptr<TolMetadatum> TileNWriter::appendTile(const EncodedTileN& tile) {
  return appendChunk(tile.ti, tile.fi, tile.tz, tile.fz, tile.chunk.data(), tile.chunk.size(),
                     tile.chunk.digest);
}

std::shared_ptr<TolMetadatum> TileNWriter::appendTile(const EncodedTileSlot& tile) {
  return appendChunk(tile.ti, tile.fi, tile.tz, tile.fz, tile.data(), tile.size(), tile.digest);
}

std::shared_ptr<TolMetadatum> TileNWriter::appendChunk(int64_t ti, int64_t fi, int64_t tz,
                                                       int64_t fz, const uint8_t* data, size_t size,
                                                       const crypto::Digest& digest) {
  const auto place = or_throw(files_.appendChunk(data, size), logger_);
  // Updated after every append so readChunk accepts chunks in a file the appender just rolled over
  // to.
  last_data_file_.store(place.file);
  logger_->trace("appendTile wrote tile {} {} {} {} to file {} at {}", ti, fi, tz, fz, place.file,
                 place.start);
  auto entry =
      std::make_shared<TolMetadatum>(ti, fi, tz, fz, place.start, size, place.file, digest);
  // The record is appended only after its chunk.
  or_throw(files_.appendRecord(metadatum_to_record(*entry)), logger_);
  return entry;
}

// ---- Checkpoint ----

void TileNWriter::saveCheckpoint(const std::shared_ptr<TolMetadatum>& topTile,
                                 const ZoomRange& range, uint64_t pileSize) {
  logger_->debug("Saving checkpoint");
  flatbuffers::FlatBufferBuilder fbb(1024);
  const fb::TileKey key(topTile->ti, topTile->fi, topTile->tz, topTile->fz);
  const fb::ZoomRange zoom(range.minTimeZoom, range.maxTimeZoom, range.minFreqZoom,
                           range.maxFreqZoom);
  // Stores the appender's file, data position and index position with the top tile, zoom range and
  // pile size; loadCheckpoint resumes at these.
  const auto table = fb::CreateLevelNCheckpointTable(fbb, files_.fileIndex(), files_.dataPosition(),
                                                     files_.indexPosition(), &key, &zoom, pileSize);
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::LEVEL_N, 0, 0, table));
  // The collection file gets the index digest up to this point and is written before the
  // checkpoint. After a kill between them, loadCheckpoint's digest check rejects the old
  // checkpoint and rewindToLevel0 repairs the collection file.
  metadata_->tdmHash = files_.indexDigest();
  if (auto saved = saveTDC(prep_dir_, metadata_, logger_, true); !saved) {
    log_store_error(logger_, spdlog::level::err, saved.error());
    throw std::runtime_error("Failed to save tdc metadata");
  }
  if (save_hook_) save_hook_("tdc");
  or_throw(writeCheckpoint(prep_dir_, *metadata_, fbb), logger_);
  if (save_hook_) save_hook_("chk");
}

void TileNWriter::rewindToLevel0() {
  // Back to the state prepare() found: the data file holding the last level-0 chunk, right after
  // it, and the index right after the level-0 records.
  const blake3_hasher prefix = or_throw(files_.hashIndexPrefix(level0_index_end_), logger_);
  const std::string digest = crypto::blake3_hasher_hex(prefix);
  if (digest != metadata_->tdmHash) {
    // The collection file vouches for records about to be cut (a save's collection file written,
    // its checkpoint not): it is brought back to the level-0 index first, so that a run killed
    // before the next save still finds an index its digest covers.
    logger_->info("Collection file digest {} covers stage-3 records; rewinding it to {}",
                  metadata_->tdmHash, digest);
    metadata_->tdmHash = digest;
    if (auto saved = saveTDC(prep_dir_, metadata_, logger_, true); !saved) {
      log_store_error(logger_, spdlog::level::err, saved.error());
      throw std::runtime_error("Failed to save tdc metadata");
    }
  }
  // Cuts data and index back to level 0's end and continues the index digest from the level-0
  // prefix.
  continueAt(level0_file_, level0_data_end_, level0_index_end_, prefix);
}

void TileNWriter::continueAt(uint64_t file_index, uint64_t data_position, uint64_t index_position,
                             const blake3_hasher& index_prefix) {
  // What a reader holds of the files cut here may be bytes that are about to be rewritten.
  closeReaders(static_cast<size_t>(file_index));
  // The prefix lets the appender continue the index digest without rereading the index.
  or_throw(files_.continueAt(file_index, data_position, index_position, index_prefix), logger_);
  // Reset to the file the appender now writes, so reads beyond it are refused.
  last_data_file_.store(files_.fileIndex());
}

std::shared_ptr<LevelNCheckpoint> TileNWriter::loadCheckpoint(
    const std::shared_ptr<TolMetadatumSet>& index,
    const std::shared_ptr<TolMetadatumSet>& remaining) {
  std::vector<uint8_t> plain;
  const auto read = readCheckpoint(prep_dir_, *metadata_, plain, logger_);
  if (!read) {
    // An unusable checkpoint costs only the zoom tiles made so far: the stage starts again from
    // the end of the level-0 records, which stage 2 wrote and the index digest checks.
    const StoreError& error = read.error();
    // An absent checkpoint is only a warning; any other unusable one is logged as an error, and
    // both rewind.
    if (error.kind == StoreErrorKind::ABSENT) {
      log_store_error(logger_, spdlog::level::warn, error);
    } else {
      log_store_cause(logger_, error);
      logger_->error("Checkpoint unusable: {}", error.message);
    }
    logger_->debug("No checkpoint found");
    rewindToLevel0();
    return nullptr;
  }
  const fb::Checkpoint* root = *read;
  // A checkpoint of another stage, or one without a level-N table, means nothing of stage 3 is
  // resumed.
  if (root->stage() != static_cast<int8_t>(CheckpointStage::LEVEL_N) || root->levelN() == nullptr) {
    logger_->debug("Checkpoint is not level N");
    rewindToLevel0();
    return nullptr;
  }
  const fb::LevelNCheckpointTable* t = root->levelN();
  const uint64_t t_file = t->curFileInd();
  const uint64_t t_pos = t->curFilePos();
  const uint64_t t_index = t->tdmPosition();
  const uint64_t t_pile = t->pileSize();
  // Every rejection logs, rewinds to level 0 and returns null, so the run starts stage 3 over
  // rather than failing.
  auto reject = [&](const std::string& why) {
    logger_->error("{}", why);
    rewindToLevel0();
    return nullptr;
  };
  namespace fs = std::filesystem;
  const std::string last = tds_path(prep_dir_, basename_, t_file, false);
  if (!fs::is_regular_file(last)) {
    return reject(fmt::format("Checkpoint invalid: {} does not exist", last));
  }
  if (fs::file_size(last) < t_pos) {
    return reject(
        fmt::format("Checkpoint invalid: {} is too small to have offset {}", last, t_pos));
  }
  // A checkpoint must point past the level-0 data, never into it.
  if (t_file < level0_file_) {
    return reject(
        fmt::format("Checkpoint invalid: chunk file {} is before the level 0 data", t_file));
  }
  if (t_file == level0_file_ && t_pos < level0_data_end_) {
    return reject(fmt::format("Checkpoint invalid: offset {} is inside the level 0 data", t_pos));
  }
  // Every data file between level 0's last and the checkpoint's must exist.
  for (uint64_t n = level0_file_; n < t_file; ++n) {
    const std::string path = tds_path(prep_dir_, basename_, n, false);
    if (!fs::is_regular_file(path)) {
      return reject(fmt::format("Checkpoint invalid: {} doesn't exist", path));
    }
  }
  const std::string index_path = tdm_path(prep_dir_, basename_, false);
  if (!fs::is_regular_file(index_path)) {
    return reject(fmt::format("Checkpoint invalid: {} does not exist", index_path));
  }
  // The index position must lie within the file, after the level-0 records, and on a record
  // boundary.
  if (fs::file_size(index_path) < t_index || t_index < level0_index_end_ ||
      t_index % kMetadatumRecordBytes != 0) {
    return reject(
        fmt::format("Checkpoint invalid: {} is too small to have offset {}", index_path, t_index));
  }
  // A negative override means the system's available memory is used.
  const double available = available_memory_override_gb_ >= 0.0 ? available_memory_override_gb_
                                                                : get_available_memory_gb();
  // Tiles that fit in memory. Example: 4e9 bytes over 1000 × 1000-pixel tiles give 4000 /
  // kPileBytesPerPixel tiles.
  const double fits =
      available * 1e9 / (static_cast<double>(height_) * width_ * kPileBytesPerPixel);
  if (static_cast<double>(t_pile) > fits) {
    return reject(
        fmt::format("Checkpoint insatiable: max pile size {} is too large for available memory {}",
                    t_pile, fits));
  }
  // The index the checkpoint describes must be the one the collection file vouches for.
  const blake3_hasher prefix = or_throw(files_.hashIndexPrefix(t_index), logger_);
  const std::string found = crypto::blake3_hasher_hex(prefix);
  // The index up to the checkpoint's position must hash to the collection file's digest.
  if (found != metadata_->tdmHash) {
    return reject(fmt::format("Checkpoint invalid: meta hash {} does not match expected {}", found,
                              metadata_->tdmHash));
  }
  logger_->debug("Checkpoint appears valid");
  continueAt(t_file, t_pos, t_index, prefix);

  // Every record up to the checkpoint's index position, level 0 included, moves from `remaining`
  // to `index`.
  const auto written = or_throw(loadTDM(index_path, false, static_cast<int64_t>(t_index)), logger_);
  for (const auto& e : *written) {
    remaining->erase(e);
    index->insert(e);
  }
  auto ckpt = std::make_shared<LevelNCheckpoint>();
  if (const fb::TileKey* k = t->topTile()) {
    ckpt->topTile = std::make_shared<TolMetadatum>(k->ti(), k->fi(), k->tz(), k->fz());
  } else {
    // A checkpoint without a top tile gets key 0, 0, 0, 0.
    ckpt->topTile = std::make_shared<TolMetadatum>(0, 0, 0, 0);
  }
  // Without a stored zoom range the checkpoint keeps ZoomRange's defaults.
  if (const fb::ZoomRange* z = t->zoomRange()) {
    ckpt->range = ZoomRange{z->minTimeZoom(), z->maxTimeZoom(), z->minFreqZoom(), z->maxFreqZoom()};
  }
  ckpt->pileSize = t_pile;
  return ckpt;
}

}  // namespace tolvane
