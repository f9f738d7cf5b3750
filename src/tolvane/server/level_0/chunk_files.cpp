#include "tolvane/server/level_0/chunk_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

int64_t file_size_or(const std::string& path, int64_t missing) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? missing : static_cast<int64_t>(size);
}

}  // namespace

ChunkFiles::ChunkFiles(Kind kind, const std::string& directory, const std::string& basename,
                       uint64_t first_file_index, std::string owner,
                       std::shared_ptr<spdlog::logger> logger)
    : kind_(kind),
      directory_(directory),
      basename_(basename),
      owner_(std::move(owner)),
      logger_(std::move(logger)),
      first_file_index_(first_file_index),
      file_index_(first_file_index) {
  fs::create_directories(directory_);
  data_path_ = makeDataPath(file_index_);
  index_path_ = makeIndexPath();
  blake3_hasher_init(&hasher_);
  openForAppend();
}

ChunkFiles::~ChunkFiles() { close(); }

std::string ChunkFiles::makeDataPath(uint64_t n) const {
  return kind_ == Kind::POWER ? make_tds_path(directory_, basename_, n, true)
                              : make_iqs_path(directory_, basename_, n, true);
}

std::string ChunkFiles::makeIndexPath() const {
  return kind_ == Kind::POWER ? make_tdm_path(directory_, basename_, true)
                              : make_iqm_path(directory_, basename_, true);
}

// Appending keeps whatever the files hold; the data position is the true end of the data file,
// while the index position counts only what this writer has written (see appendRecord).
void ChunkFiles::openForAppend() {
  data_ = std::fopen(data_path_.c_str(), "ab");
  if (!data_) {
    throw std::runtime_error(
        fmt::format("Failed to open tds file {} in {} constructor", file_index_, owner_));
  }
  index_ = std::fopen(index_path_.c_str(), "ab");
  if (!index_) {
    close();
    throw std::runtime_error(fmt::format("Failed to open meta file in {} constructor", owner_));
  }
  data_position_ = static_cast<uint64_t>(file_size_or(data_path_, 0));
}

void ChunkFiles::close() {
  if (data_) std::fclose(data_);
  if (index_) std::fclose(index_);
  data_ = nullptr;
  index_ = nullptr;
}

ChunkFiles::Place ChunkFiles::appendChunk(const uint8_t* data, size_t size) {
  if (data_position_ + size > max_data_file_bytes_) {
    std::fclose(data_);
    data_ = nullptr;
    ++file_index_;
    data_path_ = makeDataPath(file_index_);
    data_ = std::fopen(data_path_.c_str(), "wb");
    if (!data_) {
      throw std::runtime_error(
          fmt::format("Faied to open tds file {} in {} after previous grew to the max size",
                      file_index_, owner_));
    }
    data_position_ = 0;
  }
  const Place place{file_index_, data_position_};
  logger_->trace("Writing {} bytes to tds file {} at position {}", size, file_index_,
                 data_position_);
  if (std::fwrite(data, 1, size, data_) != size || std::fflush(data_) != 0) {
    throw std::runtime_error(fmt::format("Failed to write {} bytes to {}", size, data_path_));
  }
  data_position_ += size;
  return place;
}

void ChunkFiles::appendRecord(const MetadatumRecord& record) {
  if (std::fwrite(record.data(), 1, record.size(), index_) != record.size() ||
      std::fflush(index_) != 0) {
    throw std::runtime_error(fmt::format("Failed to write a record to {}", index_path_));
  }
  blake3_hasher_update(&hasher_, record.data(), record.size());
  index_position_ += record.size();
  // A size check instead of re-hashing the whole index after every record: the digest of the
  // file is compared once per checkpoint.
  struct stat st {};
  if (::fstat(::fileno(index_), &st) != 0 || static_cast<uint64_t>(st.st_size) != index_position_) {
    throw std::runtime_error(fmt::format("Meta file {} holds {} bytes but {} were written",
                                         index_path_, static_cast<int64_t>(st.st_size),
                                         index_position_));
  }
}

std::string ChunkFiles::indexDigest() const { return crypto::blake3_hasher_hex(hasher_); }

void ChunkFiles::resume(const std::string& index_name, const std::string& data_name,
                        uint64_t index_position, uint64_t data_position, uint64_t file_index,
                        const std::string& index_digest) {
  const std::string data_path = makeDataPath(file_index);
  if (fs::path(data_name).filename() != fs::path(data_path).filename()) {
    throw std::runtime_error(
        fmt::format("Checkpoint file has tds file {} but expected {}", data_name, data_path));
  }
  const int64_t data_size = file_size_or(data_path, -1);
  if (data_size < 0 || static_cast<uint64_t>(data_size) < data_position) {
    throw std::runtime_error(
        fmt::format("Failed to seek to position {} in tds file {}", data_position, data_path));
  }
  if (fs::path(index_name).filename() != fs::path(index_path_).filename()) {
    throw std::runtime_error(
        fmt::format("Checkpoint file has meta file {} but expected {}", index_name, index_path_));
  }

  // The digest of the recorded index prefix, hashed once; missing bytes count as zeros.
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  {
    std::FILE* f = std::fopen(index_path_.c_str(), "rb");
    if (!f) {
      throw std::runtime_error(fmt::format("Failed to open meta file in {} constructor", owner_));
    }
    std::vector<uint8_t> buffer(crypto::kFileBlockBytes);
    uint64_t left = index_position;
    while (left > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      size_t got = std::fread(buffer.data(), 1, want, f);
      if (got < want) {
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got),
                  buffer.begin() + static_cast<std::ptrdiff_t>(want), 0);
        got = want;
      }
      blake3_hasher_update(&hasher, buffer.data(), got);
      left -= got;
    }
    std::fclose(f);
  }
  const std::string found = crypto::blake3_hasher_hex(hasher);
  if (found != index_digest) {
    throw std::runtime_error(
        fmt::format("Checkpoint file has meta file {} with {} hash {} but expected {}", index_path_,
                    kind_ == Kind::POWER ? "tdm" : "iqm", found, index_digest));
  }
  if (static_cast<uint64_t>(file_size_or(index_path_, 0)) < index_position) {
    throw std::runtime_error(
        fmt::format("Failed to seek to position {} in meta file {}", index_position, index_path_));
  }

  // Everything fits: drop what was written after the checkpoint, so no stale record or chunk
  // survives to duplicate a key or break a digest.
  close();
  fs::resize_file(index_path_, index_position);
  fs::resize_file(data_path, data_position);
  removeDataFiles(kind_, fs::path(index_path_).parent_path().string(), basename_, file_index, false,
                  logger_);
  file_index_ = file_index;
  data_path_ = data_path;
  hasher_ = hasher;
  openForAppend();
  index_position_ = index_position;
  logger_->info("Resumed {} at data file {} position {}, index position {}", owner_, file_index_,
                data_position_, index_position_);
}

void ChunkFiles::discard() {
  close();
  removeFragments(kind_, directory_, basename_, logger_);
  file_index_ = first_file_index_;
  data_path_ = makeDataPath(file_index_);
  blake3_hasher_init(&hasher_);
  index_position_ = 0;
  openForAppend();
}

void ChunkFiles::removeFragments(Kind kind, const std::string& directory,
                                 const std::string& basename,
                                 const std::shared_ptr<spdlog::logger>& logger) {
  const std::string index = kind == Kind::POWER ? tdm_path(directory, basename, true)
                                                : iqm_path(directory, basename, true);
  std::error_code ec;
  if (fs::remove(index, ec)) logger->debug("Removing stale fragment {}", index);
  removeDataFiles(kind, fs::path(index).parent_path().string(), basename, 0, true, logger);
}

void ChunkFiles::removeDataFiles(Kind kind, const std::string& fragmented_dir,
                                 const std::string& basename, uint64_t n, bool all,
                                 const std::shared_ptr<spdlog::logger>& logger) {
  const fs::path dir(fragmented_dir);
  const std::string prefix = basename + "-";
  const std::string suffix = kind == Kind::POWER ? ".tds" : ".iqs";
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string digits =
        name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.empty() || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    if (all || std::stoull(digits) > n) doomed.push_back(entry.path());
  }
  for (const auto& p : doomed) {
    logger->debug("Removing stale fragment {}", p.string());
    fs::remove(p, ec);
  }
}

}  // namespace tolvane
