/*
 * Checks a level-0 checkpoint against the chunk files on disk and then repositions the appender to
 * it. The checks run in a fixed order: the data file's name and length, then the index file's name
 * and length, then the digest of the index prefix. continueAt runs only after every one of these
 * has passed.
 */
#include "tolvane/server/level_0/chunk_files.hpp"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

namespace tolvane {

namespace fs = std::filesystem;

void resume_chunk_files(ChunkAppender& files, const std::string& index_name,
                        const std::string& data_name, uint64_t index_position,
                        uint64_t data_position, uint64_t file_index,
                        const std::string& index_digest,
                        const std::shared_ptr<spdlog::logger>& logger) {
  // The chunk kind only picks the file labels used in error messages: tds/tdm for POWER, iqs/iqm
  // otherwise.
  const bool power = files.kind() == ChunkKind::POWER;
  const char* data_kind = power ? "tds" : "iqs";
  const char* index_kind = power ? "tdm" : "iqm";
  const std::string data_path = files.dataPathOf(file_index);
  // Only last path components are compared, so "/a/f" and "/b/f" match.
  if (fs::path(data_name).filename() != fs::path(data_path).filename()) {
    throw std::runtime_error(fmt::format("Checkpoint file has {} file {} but expected {}",
                                         data_kind, data_name, data_path));
  }
  std::error_code ec;
  const auto data_size = fs::file_size(data_path, ec);
  // A file shorter than the recorded position fails, as does one whose size cannot be read. A
  // longer file is accepted, since its tail lies past the checkpoint.
  if (ec || data_size < data_position) {
    throw std::runtime_error(fmt::format("Failed to seek to position {} in {} file {}",
                                         data_position, data_kind, data_path));
  }
  const std::string& index_path = files.indexPath();
  if (fs::path(index_name).filename() != fs::path(index_path).filename()) {
    throw std::runtime_error(
        fmt::format("Checkpoint file has meta file {} but expected {}", index_name, index_path));
  }
  const auto index_size = fs::file_size(index_path, ec);
  if (ec || index_size < index_position) {
    throw std::runtime_error(
        fmt::format("Failed to seek to position {} in meta file {}", index_position, index_path));
  }
  // The hasher state over the first index_position bytes is both compared here and handed to
  // continueAt.
  const blake3_hasher prefix = or_throw(files.hashIndexPrefix(index_position), logger);
  const std::string found = crypto::blake3_hasher_hex(prefix);
  if (found != index_digest) {
    throw std::runtime_error(
        fmt::format("Checkpoint file has meta file {} with {} hash {} but expected {}", index_path,
                    index_kind, found, index_digest));
  }
  // This is reached only with names, lengths and digest all confirmed.
  or_throw(files.continueAt(file_index, data_position, index_position, prefix), logger);
}

}  // namespace tolvane
