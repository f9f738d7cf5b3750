#include "tolvane/common/collection/collection_files.hpp"

#include <blake3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "tolvane/common/collection/data_files.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Buffers of 2^31 - 1 bytes or more are beyond what flatbuffers addresses.
constexpr size_t kMaxFlatbufferBytes = (size_t{1} << 31) - 1;
constexpr size_t kMinFlatbufferBytes = 12;

// ---- Writing through a temporary file ----

enum class WriteFailure { NONE, OPEN, WRITE, RENAME };

struct WriteResult {
  WriteFailure failure = WriteFailure::NONE;
  std::string tmp_path;
  std::string error_text;  // the system's text for the failure
};

// Writes `final_path` + ".tmp" through `fill` (false on a short write), closes it and renames it
// over `final_path`. Any failure removes the temporary file; the final path is then untouched.
WriteResult write_via_temporary(const std::string& final_path,
                                const std::function<bool(std::FILE*)>& fill) {
  WriteResult r;
  r.tmp_path = final_path + kTemporarySuffix;
  std::FILE* f = std::fopen(r.tmp_path.c_str(), "wb");
  if (!f) {
    r.failure = WriteFailure::OPEN;
    r.error_text = std::strerror(errno);
    return r;
  }
  bool ok = fill(f);
  if (ok && std::fflush(f) != 0) ok = false;
  if (!ok) r.error_text = std::strerror(errno);
  // A close can report a write that failed late (a full disk on a network file system).
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    r.error_text = std::strerror(errno);
  }
  std::error_code ec;
  if (!ok) {
    r.failure = WriteFailure::WRITE;
    fs::remove(r.tmp_path, ec);
    return r;
  }
  fs::rename(r.tmp_path, final_path, ec);
  if (ec) {
    r.failure = WriteFailure::RENAME;
    r.error_text = ec.message();
    std::error_code ignored;
    fs::remove(r.tmp_path, ignored);
  }
  return r;
}

bool write_all(std::FILE* f, const void* data, size_t n) {
  return n == 0 || std::fwrite(data, 1, n, f) == n;
}

// ---- Reading whole files ----

// Reads the whole file with the warnings shared by the collection file and the checkpoint.
bool read_whole_file(const std::string& path, std::vector<uint8_t>& bytes,
                     const std::shared_ptr<spdlog::logger>& logger) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    logger->warn("Failed to open {} for reading", path);
    return false;
  }
  const std::streamoff size = in.tellg();
  if (size < 0) {
    logger->warn("Failed to get size of {}", path);
    return false;
  }
  if (size == 0) {
    logger->warn("File {} is empty", path);
    return false;
  }
  bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  const std::streamsize got = in.gcount();
  if (got != size) {
    logger->warn("Failed to read entire file {}: {} vs {} bytes", path, got, size);
    return false;
  }
  return true;
}

// Logs a failed write with the texts every writer here shares; true when the write succeeded.
bool report_write(const WriteResult& r, const std::string& path,
                  const std::shared_ptr<spdlog::logger>& logger, const char* open_failure_format) {
  switch (r.failure) {
    case WriteFailure::NONE:
      return true;
    case WriteFailure::OPEN:
      logger->error(fmt::runtime(open_failure_format), r.tmp_path);
      break;
    case WriteFailure::WRITE:
      logger->error("Failed to write {}: {}", r.tmp_path, r.error_text);
      break;
    case WriteFailure::RENAME:
      logger->error("Failed to rename {} to {}: {}", r.tmp_path, path, r.error_text);
      break;
  }
  return false;
}

// ---- Index files ----

template <typename Set>
bool save_index(const std::string& path, const Set& entries,
                const std::shared_ptr<spdlog::logger>& logger, std::string* digest) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  const auto r = write_via_temporary(path, [&](std::FILE* f) {
    for (const auto& e : entries) {
      const auto record = metadatum_to_record(*e);
      if (!write_all(f, record.data(), record.size())) return false;
      blake3_hasher_update(&hasher, record.data(), record.size());
    }
    return true;
  });
  if (!report_write(r, path, logger, "Unable to open {}")) return false;
  if (digest) *digest = crypto::blake3_hasher_hex(hasher);
  return true;
}

void check_index_digest(const std::string& path, const std::string& expected, const char* operation,
                        const char* first_word) {
  if (expected.empty()) return;
  const auto actual = crypto::blake3_file_hex(path);
  if (actual != expected) {
    throw std::runtime_error(fmt::format("{} for {} during {}. {} vs {}", first_word, path,
                                         operation, actual, expected));
  }
}

// The entries of for_each_index_record's records.
template <typename Entry, typename Insert>
void read_records(const std::string& path, int64_t byte_limit, Insert insert) {
  for_each_index_record(path, byte_limit,
                        [&](const MetadatumRecord& record) { insert(Entry::from_record(record)); });
}

template <typename Set, typename Entry>
std::shared_ptr<Set> load_index(
    const std::string& path, bool skip_duplicates, int64_t byte_limit,
    const std::string& expected_digest, const char* operation,
    const std::function<std::string(const Entry&, const Entry&)>& duplicate_message) {
  check_index_digest(path, expected_digest, operation, "Hash mismatch");
  auto set = std::make_shared<Set>();
  read_records<Entry>(path, byte_limit, [&](std::shared_ptr<Entry> e) {
    const auto [it, inserted] = set->insert(e);
    if (!inserted && !skip_duplicates) throw std::runtime_error(duplicate_message(*e, **it));
  });
  return set;
}

}  // namespace

// ---- Index files ----

bool saveTDM(const std::string& path, const TolMetadatumSet& entries,
             const std::shared_ptr<spdlog::logger>& logger, std::string* digest) {
  return save_index(path, entries, logger, digest);
}

bool saveTDM(const std::string& path, const IQMetadatumSet& entries,
             const std::shared_ptr<spdlog::logger>& logger, std::string* digest) {
  return save_index(path, entries, logger, digest);
}

std::shared_ptr<TolMetadatumSet> loadTDM(const std::string& path, bool skip_duplicates,
                                         const std::shared_ptr<spdlog::logger>& /*logger*/,
                                         int64_t byte_limit, const std::string& expected_digest) {
  return load_index<TolMetadatumSet, TolMetadatum>(
      path, skip_duplicates, byte_limit, expected_digest, "loadTDM",
      [&](const TolMetadatum& added, const TolMetadatum& present) {
        return fmt::format("Duplicate metadatum in {}: {} vs {}", path, added.to_string(),
                           present.to_string());
      });
}

std::shared_ptr<IQMetadatumSet> loadIQM(const std::string& path, bool skip_duplicates,
                                        const std::shared_ptr<spdlog::logger>& /*logger*/,
                                        int64_t byte_limit, const std::string& expected_digest) {
  return load_index<IQMetadatumSet, IQMetadatum>(
      path, skip_duplicates, byte_limit, expected_digest, "loadIQM",
      [&](const IQMetadatum&, const IQMetadatum&) {
        return fmt::format("Duplicate iq metadatum in {}", path);
      });
}

std::shared_ptr<TolMetadatumMultiset> loadFragmentedTDM(
    const std::string& path, const std::shared_ptr<spdlog::logger>& /*logger*/,
    const std::string& expected_digest) {
  check_index_digest(path, expected_digest, "loadFragmentedTDM", "hash mismatch");
  auto set = std::make_shared<TolMetadatumMultiset>();
  read_records<TolMetadatum>(path, 0, [&](std::shared_ptr<TolMetadatum> e) { set->insert(e); });
  return set;
}

std::shared_ptr<IQMetadatumMultiset> loadFragmentedIQM(
    const std::string& path, const std::shared_ptr<spdlog::logger>& /*logger*/,
    const std::string& expected_digest) {
  check_index_digest(path, expected_digest, "loadFragmentedIQM", "Hash mismatch");
  auto set = std::make_shared<IQMetadatumMultiset>();
  read_records<IQMetadatum>(path, 0, [&](std::shared_ptr<IQMetadatum> e) { set->insert(e); });
  return set;
}

// ---- Collection file ----

bool saveTDC(const std::string& dir, const std::shared_ptr<TDCMetadata>& metadata,
             const std::shared_ptr<spdlog::logger>& logger, bool encrypt) {
  const auto path = make_tdc_path(dir, metadata->basename);
  const auto fbb = metadata->to_flatbuffer();
  std::vector<uint8_t> cipher;
  const uint8_t* data = fbb.GetBufferPointer();
  size_t size = fbb.GetSize();
  if (encrypt) {
    if (!crypto::aes256cbc_encrypt(data, size, metadata->encryption_key, metadata->encryption_iv,
                                   cipher, logger)) {
      return false;
    }
    data = cipher.data();
    size = cipher.size();
  }
  logger->info("Writing collection details to {}", path);
  const auto r = write_via_temporary(path, [&](std::FILE* f) { return write_all(f, data, size); });
  return report_write(r, path, logger, "Failed to open {} for writing");
}

std::shared_ptr<TolCollection> loadTDC(const std::string& path,
                                       const std::shared_ptr<spdlog::logger>& logger,
                                       const std::optional<crypto::Key>& key,
                                       const std::optional<crypto::Iv>& iv) {
  logger->debug("This is loading a TDCMetadata file and filling in the blanks");
  std::vector<uint8_t> bytes;
  if (!read_whole_file(path, bytes, logger)) return nullptr;
  const bool decrypt = key.has_value() && iv.has_value();
  if (decrypt) {
    std::vector<uint8_t> plain;
    if (!crypto::aes256cbc_decrypt(bytes, *key, *iv, plain, logger)) {
      logger->warn("Failed to parse TDCMetadata from {}", path);
      return nullptr;
    }
    bytes.swap(plain);
  }
  auto metadata = parse_tdc_metadata(bytes, logger);
  if (!metadata) {
    logger->warn("Failed to parse TDCMetadata from {}", path);
    return nullptr;
  }
  if (decrypt) {
    metadata->encryption_key = *key;
    metadata->encryption_iv = *iv;
  }
  return std::make_shared<TolCollection>(metadata);
}

// ---- Checkpoint file ----

void writeCheckpoint(const std::string& dir, const TDCMetadata& metadata,
                     const flatbuffers::FlatBufferBuilder& builder,
                     const std::shared_ptr<spdlog::logger>& logger) {
  std::vector<uint8_t> cipher;
  if (!crypto::aes256cbc_encrypt(builder.GetBufferPointer(), builder.GetSize(),
                                 metadata.encryption_key, metadata.encryption_iv, cipher, logger)) {
    throw std::runtime_error("Failed to encrypt checkpoint");
  }
  const auto path = make_checkpoint_path(dir, metadata.basename);
  const auto r = write_via_temporary(
      path, [&](std::FILE* f) { return write_all(f, cipher.data(), cipher.size()); });
  switch (r.failure) {
    case WriteFailure::NONE:
      return;
    case WriteFailure::OPEN:
      throw std::runtime_error(
          fmt::format("Failed to open checkpoint file {} for writing", r.tmp_path));
    case WriteFailure::WRITE:
      throw std::runtime_error(
          fmt::format("Failed to write checkpoint file {}: {}", r.tmp_path, r.error_text));
    case WriteFailure::RENAME:
      throw std::runtime_error(
          fmt::format("Failed to rename checkpoint file {} to {}", r.tmp_path, path));
  }
}

CheckpointRead readCheckpoint(const std::string& dir, const TDCMetadata& metadata,
                              std::vector<uint8_t>& plain,
                              const std::shared_ptr<spdlog::logger>& logger) {
  CheckpointRead result;
  const auto path = checkpoint_path(dir, metadata.basename);
  if (!fs::exists(path)) {  // throws filesystem_error for anything but "not found"
    logger->warn("Checkpoint file {} does not exist", path);
    result.status = CheckpointStatus::MISSING;
    return result;
  }
  std::vector<uint8_t> cipher;
  if (!read_whole_file(path, cipher, logger)) {
    result.status = CheckpointStatus::UNREADABLE;
    return result;
  }
  // Key and IV stay out of the log: logs may be uploaded.
  logger->trace("Decrypting checkpoint file {}", path);
  if (!crypto::aes256cbc_decrypt(cipher, metadata.encryption_key, metadata.encryption_iv, plain,
                                 logger)) {
    throw std::runtime_error("Failed to decrypt checkpoint file");
  }
  bool valid = plain.size() >= kMinFlatbufferBytes && plain.size() < kMaxFlatbufferBytes;
  if (valid) {
    flatbuffers::Verifier verifier(plain.data(), plain.size());
    valid = fb::VerifyCheckpointBuffer(verifier);
  }
  if (!valid) {
    logger->warn("Failed to verify checkpoint file {}", path);
    result.status = CheckpointStatus::INVALID;
    return result;
  }
  result.status = CheckpointStatus::LOADED;
  result.root = fb::GetCheckpoint(plain.data());
  return result;
}

// ---- UUID file ----

bool write_uuid_file(const std::string& path, const std::string& uuid,
                     const std::shared_ptr<spdlog::logger>& logger) {
  const auto r = write_via_temporary(
      path, [&](std::FILE* f) { return write_all(f, uuid.data(), uuid.size()); });
  return report_write(r, path, logger, "Failed to open {} for writing");
}

std::optional<std::string> read_uuid_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line) && !in.eof()) return std::nullopt;
  return line;
}

}  // namespace tolvane
