#include "tolvane/server/levels/tile_n_writer.hpp"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tolvane/common/collection/checkpoint.hpp"
#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/common/loggers.hpp"
#include "tolvane/common/platform.hpp"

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
      width_(metadata_->tileSize.width) {
  blake3_hasher_init(&hasher_);
}

TileNWriter::~TileNWriter() { closeAll(); }

void TileNWriter::closeAll() {
  for (std::FILE* f : fb_file_) {
    if (f) std::fclose(f);
  }
  fb_file_.clear();
  if (index_) std::fclose(index_);
  index_ = nullptr;
}

// ---- Opening ----

std::shared_ptr<TolMetadatumSet> TileNWriter::prepare() {
  const std::string index_path = tdm_path(prep_dir_, basename_, false);
  // The level-0 records lead the index (stage 2 wrote them); whatever follows is stage 3's own
  // and is rewritten from its checkpoint or from scratch.
  auto level0 = std::make_shared<TolMetadatumSet>();
  std::map<std::pair<int64_t, int64_t>, size_t> counts;
  {
    std::FILE* f = std::fopen(index_path.c_str(), "rb");
    if (f == nullptr) {
      throw std::runtime_error(fmt::format(
          "Failed to open tdm file {} for appending in Stage3Writer prepare", index_path));
    }
    MetadatumRecord record;
    uint64_t total = 0;
    bool in_level0 = true;
    while (std::fread(record.data(), 1, record.size(), f) == record.size()) {
      auto entry = TolMetadatum::from_record(record);
      total += 1;
      counts[{entry->tz, entry->fz}] += 1;
      if (entry->tz != 0 || entry->fz != 0) in_level0 = false;
      if (!in_level0) continue;
      logger_->trace("Tile {} {} {} {}", entry->ti, entry->fi, entry->tz, entry->fz);
      if (!level0->insert(entry).second) {
        std::fclose(f);
        throw std::runtime_error(
            fmt::format("Duplicate level-0 tile {} in {}", entry->key_string(), index_path));
      }
      if (cur_file_ind_ < 0) logger_->debug("First level 0 tile: {}", entry->to_string());
      cur_file_ind_ = std::max<int64_t>(cur_file_ind_, static_cast<int64_t>(entry->file));
    }
    std::fclose(f);
    logger_->debug("Loaded {} tiles from {}", total, index_path);
  }
  logger_->debug("Tile counts:");
  for (const auto& [level, count] : counts) {
    logger_->debug("tz={} fz={} count={}", level.first, level.second, count);
  }
  logger_->debug("Now have {} tiles", level0->size());
  if (level0->empty()) {
    throw std::runtime_error(
        fmt::format("Stage3Writer prepare found no level 0 tile in {}", index_path));
  }
  cur_file_pos_ = 0;
  for (const auto& e : *level0) {
    if (static_cast<int64_t>(e->file) == cur_file_ind_) {
      cur_file_pos_ = std::max<int64_t>(cur_file_pos_, static_cast<int64_t>(e->stopByte));
    }
  }
  level0_file_ = cur_file_ind_;
  level0_data_end_ = static_cast<uint64_t>(cur_file_pos_);
  level0_index_end_ = level0->size() * kMetadatumRecordBytes;
  logger_->debug("curFileInd = {}, curFilePos = {}", cur_file_ind_, cur_file_pos_);

  for (int64_t n = 0; n < cur_file_ind_; ++n) {
    const std::string path = make_tds_path(prep_dir_, basename_, n, false);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      throw std::runtime_error(
          fmt::format("Failed to open tds file {} in read mode in Stage3Writer prepare", n));
    }
    fb_file_.push_back(f);
  }
  const std::string current = make_tds_path(prep_dir_, basename_, cur_file_ind_, false);
  std::FILE* f = std::fopen(current.c_str(), "rb+");
  if (f == nullptr) {
    throw std::runtime_error(fmt::format(
        "Failed to open tds file {} in read/write mode in Stage3Writer prepare", cur_file_ind_));
  }
  fb_file_.push_back(f);
  if (static_cast<int64_t>(fb_file_.size()) != cur_file_ind_ + 1) {
    throw std::runtime_error("Error in file indexing in Stage3Writer.prepare()");
  }
  if (fseeko(f, cur_file_pos_, SEEK_SET) != 0 || std::ferror(f)) {
    throw std::runtime_error("Failed to move put pointer to end of stage 1 in tds!");
  }
  logger_->debug("Have {} existing level 0 files", fb_file_.size());
  index_ = std::fopen(index_path.c_str(), "rb+");
  if (index_ == nullptr) {
    throw std::runtime_error(fmt::format(
        "Failed to open tdm file {} for appending in Stage3Writer prepare", index_path));
  }
  index_pos_ = level0_index_end_;
  return level0;
}

// ---- Reading ----

const fb::TdsChunk* TileNWriter::getTDSDataFromFile(const std::shared_ptr<TolMetadatum>& entry) {
  if (entry->file >= fb_file_.size()) {
    throw std::runtime_error(fmt::format(
        "Stage3Writer::getTDSDataFromFile requesting from file ({}) beyond what's available ({})",
        entry->file, fb_file_.size()));
  }
  std::FILE* f = fb_file_[entry->file];
  if (fseeko(f, static_cast<off_t>(entry->startByte), SEEK_SET) != 0) {
    throw std::runtime_error(
        "Stage3Writer::getTDSDataFromFile encountered bad state when trying to seek to chunk: "
        "status");
  }
  if (std::ferror(f)) {
    throw std::runtime_error(
        "Stage3Writer::getTDSDataFromFile encountered bad state when trying to seek to chunk: "
        "ferror");
  }
  read_buffer_.resize(entry->sizeBytes);
  logger_->trace("Attempting to read {}", entry->to_string());
  const size_t got = std::fread(read_buffer_.data(), 1, read_buffer_.size(), f);
  if (got != read_buffer_.size()) {
    logger_->debug(
        "Failed to read {} bytes from file {} at {}. Only read {} bytes. Was attempting to read "
        "{}.",
        entry->sizeBytes, entry->file, entry->startByte, got, entry->to_string());
    throw std::runtime_error(
        "Stage3Writer::getTDSDataFromFile encountered bad state when trying to read chunk: wrong "
        "number of bytes read");
  }
  crypto::Digest digest;
  crypto::blake3_digest(read_buffer_.data(), read_buffer_.size(), digest);
  if (crypto::digests_differ(digest, entry->hash)) {
    logger_->debug("getTDSDataFromFile failed to verify {}", entry->to_string());
    throw std::runtime_error("Stage3Writer::getTDSDataFromFile failed to verify chunk.");
  }
  const auto chunk = verify_tds_chunk(read_buffer_.data(), read_buffer_.size());
  if (!chunk) {
    throw std::runtime_error(
        fmt::format("Stage3Writer::getTDSDataFromFile: chunk of {} is not a valid power tile",
                    entry->key_string()));
  }
  return *chunk;
}

// ---- Writing ----

std::shared_ptr<TolMetadatum> TileNWriter::saveChunkToDisk(const cv::Mat& mean, const cv::Mat& peak,
                                                           const cv::Mat& mask, int64_t ti,
                                                           int64_t fi, int64_t tz, int64_t fz,
                                                           float scale, float offset) {
  // The three encodings are independent; compressing them side by side is most of a tile's cost.
  const cv::Mat* images[3] = {&mean, &peak, &mask};
  std::vector<uint8_t>* encoded[3] = {&mean_png_, &peak_png_, &mask_png_};
  cv::parallel_for_(cv::Range(0, 3), [&](const cv::Range& range) {
    for (int i = range.start; i < range.end; ++i) cv::imencode(".png", *images[i], *encoded[i]);
  });
  flatbuffers::FlatBufferBuilder fbb(1024);
  build_tds_chunk(fbb, ti, fi, tz, fz, scale, offset, mean_png_, peak_png_, mask_png_);
  const uint8_t* data = fbb.GetBufferPointer();
  const uint64_t size = fbb.GetSize();

  std::FILE* f = fb_file_[cur_file_ind_];
  if (fseeko(f, cur_file_pos_, SEEK_SET) != 0 || std::ferror(f)) {
    throw std::runtime_error(
        fmt::format("Failed to seek to position {} in file {} in Stage3Writer::saveChunkToDisk",
                    cur_file_pos_, cur_file_ind_));
  }
  int64_t p = ftello(f);
  if (p != cur_file_pos_) {
    throw std::runtime_error(fmt::format(
        "Failed to tell in Stage3Writer::saveChunkToDisk prior to checking max tds file size! "
        "File {} pos {} vs {}",
        cur_file_ind_, p, cur_file_pos_));
  }
  if (static_cast<uint64_t>(p) + size > max_data_file_bytes_) {
    logger_->debug("File {} is full ({} vs {})", cur_file_ind_, p, max_data_file_bytes_ + 1);
    std::fclose(f);
    const std::string full = tds_path(prep_dir_, basename_, cur_file_ind_, false);
    f = std::fopen(full.c_str(), "rb");
    fb_file_[cur_file_ind_] = f;
    if (f == nullptr) {
      throw std::runtime_error(fmt::format(
          "Failed to open tds file {}. It was closed due to excess size, then re-opened for "
          "reading",
          cur_file_ind_));
    }
    cur_file_ind_ += 1;
    cur_file_pos_ = 0;
    const std::string next = make_tds_path(prep_dir_, basename_, cur_file_ind_, false);
    f = std::fopen(next.c_str(), "wb+");
    if (f == nullptr) {
      throw std::runtime_error(fmt::format(
          "Failed to touch tds file {} {}. It was opened because the previous file got too big",
          cur_file_ind_, next));
    }
    if (static_cast<int64_t>(fb_file_.size()) != cur_file_ind_) {
      std::fclose(f);
      throw std::runtime_error(fmt::format(
          "Unexpected condition in Stage3Writer::saveChunkToDisk! fbFile.size() != curFileInd. "
          "{} vs {}",
          fb_file_.size(), cur_file_ind_));
    }
    fb_file_.push_back(f);
    p = ftello(f);
    if (p != cur_file_pos_) {
      throw std::runtime_error(fmt::format(
          "Failed to tell in Stage3Writer::saveChunkToDisk prior to writing to new file! File {} "
          "pos {} vs {}",
          cur_file_ind_, p, cur_file_pos_));
    }
  }
  if (std::ferror(f)) {
    logger_->error("saveTileToDisk tds file {} not in good state prior to writing tile",
                   cur_file_ind_);
    std::clearerr(f);
  }
  logger_->trace("saveTileToDisk writing tile {} {} {} {} to file {} at {}", ti, fi, tz, fz,
                 cur_file_ind_, p);
  if (std::fwrite(data, 1, size, f) != size) {
    throw std::runtime_error(
        fmt::format("Stage3Writer::saveChunkToDisk failed to write to tds file {}", cur_file_ind_));
  }
  cur_file_pos_ += static_cast<int64_t>(size);
  std::fflush(f);
  const int64_t after = ftello(f);
  if (after != cur_file_pos_) {
    throw std::runtime_error(
        fmt::format("Stage3Writer::saveChunkToDisk failed to ftell after fwrite! {} vs {}",
                    cur_file_pos_, after));
  }
  crypto::Digest digest;
  crypto::blake3_digest(data, size, digest);
  auto entry = std::make_shared<TolMetadatum>(ti, fi, tz, fz, static_cast<uint64_t>(p), size,
                                              static_cast<uint64_t>(cur_file_ind_), digest);
  const MetadatumRecord record = metadatum_to_record(*entry);
  if (fseeko(index_, static_cast<off_t>(index_pos_), SEEK_SET) != 0 ||
      std::fwrite(record.data(), 1, record.size(), index_) != record.size()) {
    throw std::runtime_error("Stage3Writer::saveChunkToDisk failed to write to meta file");
  }
  std::fflush(index_);
  blake3_hasher_update(&hasher_, record.data(), record.size());
  index_pos_ += record.size();
  return entry;
}

// ---- Checkpoint ----

std::string TileNWriter::digestHex() const {
  blake3_hasher copy = hasher_;
  crypto::Digest d;
  blake3_hasher_finalize(&copy, d.data(), d.size());
  return crypto::bytes_to_hex(d.data(), d.size());
}

void TileNWriter::saveCheckpoint(const std::shared_ptr<TolMetadatum>& topTile,
                                 const ZoomRange& range, uint64_t pileSize) {
  logger_->debug("Saving checkpoint");
  flatbuffers::FlatBufferBuilder fbb(1024);
  const fb::TileKey key(topTile->ti, topTile->fi, topTile->tz, topTile->fz);
  const fb::ZoomRange zoom(range.minTimeZoom, range.maxTimeZoom, range.minFreqZoom,
                           range.maxFreqZoom);
  const auto table = fb::CreateLevelNCheckpointTable(fbb, static_cast<uint64_t>(cur_file_ind_),
                                                     static_cast<uint64_t>(cur_file_pos_),
                                                     index_pos_, &key, &zoom, pileSize);
  fbb.Finish(CreateCheckpoint(fbb, CheckpointStage::LEVEL_N, 0, 0, table));
  metadata_->tdmHash = digestHex();
  if (auto saved = saveTDC(prep_dir_, metadata_, logger_, true); !saved) {
    log_store_error(logger_, spdlog::level::err, saved.error());
    throw std::runtime_error("Failed to save tdc metadata");
  }
  if (save_hook_) save_hook_("tdc");
  or_throw(writeCheckpoint(prep_dir_, *metadata_, fbb), logger_);
  if (save_hook_) save_hook_("chk");
}

void TileNWriter::rewindToLevel0() {
  // Back to the state prepare() chose: the data file holding the last level-0 chunk, right after
  // it, and the index right after the level-0 records.
  for (size_t n = static_cast<size_t>(level0_file_) + 1; n < fb_file_.size(); ++n) {
    if (fb_file_[n]) std::fclose(fb_file_[n]);
  }
  fb_file_.resize(static_cast<size_t>(level0_file_) + 1);
  if (cur_file_ind_ != level0_file_) {
    std::fclose(fb_file_[level0_file_]);
    const std::string path = tds_path(prep_dir_, basename_, level0_file_, false);
    fb_file_[level0_file_] = std::fopen(path.c_str(), "rb+");
    if (fb_file_[level0_file_] == nullptr) {
      throw std::runtime_error(
          fmt::format("Failed to open tds file {} for read/write during loadCheckpoint", path));
    }
  }
  cur_file_ind_ = level0_file_;
  cur_file_pos_ = static_cast<int64_t>(level0_data_end_);
  blake3_hasher_init(&hasher_);
  std::vector<uint8_t> bytes(level0_index_end_);
  if (std::fseek(index_, 0, SEEK_SET) != 0 ||
      std::fread(bytes.data(), 1, bytes.size(), index_) != bytes.size()) {
    throw std::runtime_error(
        "Failed to read the level 0 records of the meta file in "
        "Stage3Writer::loadCheckpoint");
  }
  blake3_hasher_update(&hasher_, bytes.data(), bytes.size());
  index_pos_ = level0_index_end_;
  cutAtWritePositions();
}

void TileNWriter::cutAtWritePositions() {
  std::FILE* f = fb_file_[cur_file_ind_];
  std::fflush(f);
  std::fflush(index_);
  if (::ftruncate(fileno(f), cur_file_pos_) != 0 ||
      ::ftruncate(fileno(index_), static_cast<off_t>(index_pos_)) != 0) {
    throw std::runtime_error(
        "Stage3Writer failed to cut the tds and tdm files at their write "
        "positions");
  }
  for (int64_t n = cur_file_ind_ + 1;; ++n) {
    const std::string path = tds_path(prep_dir_, basename_, n, false);
    if (!std::filesystem::exists(path)) break;
    logger_->debug("Removing stale tds file {}", path);
    std::filesystem::remove(path);
  }
}

std::shared_ptr<LevelNCheckpoint> TileNWriter::loadCheckpoint(
    const std::shared_ptr<TolMetadatumSet>& index,
    const std::shared_ptr<TolMetadatumSet>& remaining) {
  std::vector<uint8_t> plain;
  const auto read = readCheckpoint(prep_dir_, *metadata_, plain, logger_);
  if (!read) {
    const StoreError& error = read.error();
    if (error.kind == StoreErrorKind::UNDECRYPTABLE) {
      log_store_cause(logger_, error);
      logger_->error("Checkpoint unusable: {}", error.message);
    } else {
      log_store_error(logger_, spdlog::level::warn, error);
    }
    logger_->debug("No checkpoint found");
    rewindToLevel0();
    return nullptr;
  }
  const fb::Checkpoint* root = *read;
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
  if (static_cast<int64_t>(t_file) < level0_file_) {
    return reject(
        fmt::format("Checkpoint invalid: chunk file {} is before the level 0 data", t_file));
  }
  if (static_cast<int64_t>(t_file) == level0_file_ && t_pos < level0_data_end_) {
    return reject(fmt::format("Checkpoint invalid: offset {} is inside the level 0 data", t_pos));
  }
  for (uint64_t n = static_cast<uint64_t>(cur_file_ind_); n < t_file; ++n) {
    const std::string path = tds_path(prep_dir_, basename_, n, false);
    if (!fs::is_regular_file(path)) {
      return reject(fmt::format("Checkpoint invalid: {} doesn't exist", path));
    }
  }
  const std::string index_path = tdm_path(prep_dir_, basename_, false);
  if (!fs::is_regular_file(index_path)) {
    return reject(fmt::format("Checkpoint invalid: {} does not exist", index_path));
  }
  if (fs::file_size(index_path) < t_index || t_index < level0_index_end_ ||
      t_index % kMetadatumRecordBytes != 0) {
    return reject(
        fmt::format("Checkpoint invalid: {} is too small to have offset {}", index_path, t_index));
  }
  const double available = available_memory_override_gb_ >= 0.0 ? available_memory_override_gb_
                                                                : get_available_memory_gb();
  const double fits = available * 1e9 / (static_cast<double>(height_) * width_ * 9.0);
  if (static_cast<double>(t_pile) > fits) {
    return reject(
        fmt::format("Checkpoint insatiable: max pile size {} is too large for available memory {}",
                    t_pile, fits));
  }
  // The index the checkpoint describes must be the one the collection file vouches for.
  blake3_hasher_init(&hasher_);
  std::vector<uint8_t> bytes(t_index);
  if (std::fseek(index_, 0, SEEK_SET) != 0 ||
      std::fread(bytes.data(), 1, bytes.size(), index_) != bytes.size()) {
    throw std::runtime_error(fmt::format(
        "Failed to seek to position {} in meta file in Stage3Writer::loadCheckpoint", t_index));
  }
  blake3_hasher_update(&hasher_, bytes.data(), bytes.size());
  const std::string found = digestHex();
  if (found != metadata_->tdmHash) {
    return reject(fmt::format("Checkpoint invalid: meta hash {} does not match expected {}", found,
                              metadata_->tdmHash));
  }
  logger_->debug("Checkpoint appears valid");

  std::fclose(fb_file_[cur_file_ind_]);
  fb_file_.resize(static_cast<size_t>(cur_file_ind_));
  for (uint64_t n = static_cast<uint64_t>(cur_file_ind_); n < t_file; ++n) {
    const std::string path = tds_path(prep_dir_, basename_, n, false);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      throw std::runtime_error(fmt::format(
          "Failed to touch tds file {} {}. It was opened because the previous file got too big", n,
          path));
    }
    logger_->debug("Opening file {} for reading, index {}", n, fb_file_.size());
    fb_file_.push_back(f);
  }
  cur_file_ind_ = static_cast<int64_t>(t_file);
  logger_->debug("Opening file {} for read/write, index {}", cur_file_ind_, fb_file_.size());
  std::FILE* f = std::fopen(last.c_str(), "rb+");
  if (f == nullptr) {
    throw std::runtime_error(
        fmt::format("Failed to open tds file {} for read/write during loadCheckpoint", last));
  }
  fb_file_.push_back(f);
  cur_file_pos_ = static_cast<int64_t>(t_pos);
  index_pos_ = t_index;
  cutAtWritePositions();

  const auto written = or_throw(loadTDM(index_path, false, static_cast<int64_t>(t_index)), logger_);
  for (const auto& e : *written) {
    remaining->erase(e);
    index->insert(e);
  }
  auto ckpt = std::make_shared<LevelNCheckpoint>();
  if (const fb::TileKey* k = t->topTile()) {
    ckpt->topTile = std::make_shared<TolMetadatum>(k->ti(), k->fi(), k->tz(), k->fz());
  } else {
    ckpt->topTile = std::make_shared<TolMetadatum>(0, 0, 0, 0);
  }
  if (const fb::ZoomRange* z = t->zoomRange()) {
    ckpt->range = ZoomRange{z->minTimeZoom(), z->maxTimeZoom(), z->minFreqZoom(), z->maxFreqZoom()};
  }
  ckpt->pileSize = t_pile;
  return ckpt;
}

}  // namespace tolvane
