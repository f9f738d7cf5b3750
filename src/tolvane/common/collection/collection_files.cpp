/*
 * Stores a collection's files on disk: the index files, the collection file, the checkpoint and
 * the UUID file. Every whole-file write goes through write_via_temporary, which creates the final
 * path plus ".tmp" as a new file, fills it through a callback, checks the flush and the close, and
 * only then renames it over the final path. write_outcome turns the resulting WriteResult into the
 * caller's UNWRITABLE text. Collection and checkpoint reads share read_whole_file, which refuses
 * oversized files before any buffer is sized. Index loads first check an optional BLAKE3 digest of
 * the whole file, then feed each record into a set or multiset.
 */
#include "tolvane/common/collection/collection_files.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "tolvane/common/collection/data_files.hpp"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Buffers of 2^31 - 1 bytes or more are beyond what flatbuffers addresses.
constexpr size_t kMaxFlatbufferBytes = (size_t{1} << 31) - 1;
// The smallest decrypted checkpoint the verifier is run on; anything shorter is refused before
// verification.
constexpr size_t kMinFlatbufferBytes = 12;

// ---- Writing through a temporary file ----

enum class WriteFailure { NONE, OPEN, WRITE, RENAME };

// tmp_path is set even on success, so the open-failure texts can name the temporary file.
struct WriteResult {
  WriteFailure failure = WriteFailure::NONE;
  std::string tmp_path;
  std::string error_text;  // the system's text for the failure
};

// Writes a new file `final_path` + ".tmp" (removing what was there, never following a link)
// through `fill` (false on a short write), closes it and renames it over `final_path`. Any failure
// removes the temporary file; the final path is then untouched.
WriteResult write_via_temporary(const std::string& final_path,
                                const std::function<bool(std::FILE*)>& fill) {
  WriteResult r;
  r.tmp_path = final_path + kTemporarySuffix;
  // A new file of its own: whatever is at the temporary name (a file left by a crash, or a link
  // planted to make this write elsewhere) is removed, never written through.
  std::FILE* f = nullptr;
  // The name counts as free when unlink succeeds or fails with ENOENT. Any other unlink failure
  // skips the open and reports OPEN with that errno. O_EXCL with O_NOFOLLOW makes the open fail
  // rather than write through anything that reappears at the name.
  if (::unlink(r.tmp_path.c_str()) == 0 || errno == ENOENT) {
    const int fd =
        ::open(r.tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // If fdopen fails, the descriptor is closed here so that it is not left open.
      f = ::fdopen(fd, "wb");
      if (!f) ::close(fd);
    }
  }
  if (!f) {
    r.failure = WriteFailure::OPEN;
    r.error_text = std::strerror(errno);
    return r;
  }
  bool ok = fill(f);
  // Flushing pushes the stdio buffer to the descriptor, so a buffered write that fails is caught
  // before the close.
  if (ok && std::fflush(f) != 0) ok = false;
  // The text is captured before fclose, which may change errno.
  if (!ok) r.error_text = std::strerror(errno);
  // A close can report a write that failed late (a full disk on a network file system).
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    r.error_text = std::strerror(errno);
  }
  std::error_code ec;
  if (!ok) {
    r.failure = WriteFailure::WRITE;
    // The temporary file is removed, and any error from that removal is ignored.
    fs::remove(r.tmp_path, ec);
    return r;
  }
  // The temporary file sits beside the final path, so the rename replaces it in one step; readers
  // see the old file or the new one.
  fs::rename(r.tmp_path, final_path, ec);
  if (ec) {
    r.failure = WriteFailure::RENAME;
    r.error_text = ec.message();
    std::error_code ignored;
    fs::remove(r.tmp_path, ignored);
  }
  return r;
}

// A zero-length write succeeds without calling fwrite, so an empty UUID writes an empty file.
bool write_all(std::FILE* f, const void* data, size_t n) {
  return n == 0 || std::fwrite(data, 1, n, f) == n;
}

// The failure of an open: ABSENT when nothing is at the path, else UNREADABLE.
StoreError open_failure(const std::string& path, std::string message) {
  std::error_code ec;
  // An error from exists itself counts as UNREADABLE. ABSENT needs the check to succeed and find
  // nothing.
  const bool absent = !fs::exists(path, ec) && !ec;
  return StoreError(absent ? StoreErrorKind::ABSENT : StoreErrorKind::UNREADABLE,
                    std::move(message));
}

// Makes `dir` and its missing parents; the failure's text is that of filesystem_error.
StoreResult<void> make_directory(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return unwritable(fs::filesystem_error("create_directories", dir, ec).what());
  return {};
}

// ---- Reading whole files ----

// Reads the whole file; the failures shared by the collection file and the checkpoint.
StoreResult<void> read_whole_file(const std::string& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return open_failure(path, fmt::format("Failed to open {} for reading", path));
  const auto unreadable = [](std::string message) {
    return StoreError(StoreErrorKind::UNREADABLE, std::move(message));
  };
  // The file system's size, not the stream's end position: a directory opens as a stream whose
  // end lies at an absurd offset, and a buffer that large cannot be had.
  std::error_code ec;
  const auto file_size = fs::file_size(path, ec);
  if (ec) {
    return unreadable(fmt::format("Failed to get size of {}", path));
  }
  // Refused before the buffer is sized: a damaged or hostile file may claim any size.
  if (file_size > kMaxStoredFileBytes) {
    return StoreError(StoreErrorKind::INVALID,
                      fmt::format("File {} holds {} bytes, more than the {} a stored file may hold",
                                  path, file_size, kMaxStoredFileBytes));
  }
  const auto size = static_cast<std::streamsize>(file_size);
  // An empty file is UNREADABLE, not INVALID, and is refused before the buffer is resized.
  if (size == 0) return unreadable(fmt::format("File {} is empty", path));
  bytes.resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  // A file that shrinks between the size query and the read gives a short count here and fails.
  const std::streamsize got = in.gcount();
  if (got != size) {
    return unreadable(
        fmt::format("Failed to read entire file {}: {} vs {} bytes", path, got, size));
  }
  return {};
}

// The texts every writer here shares for a failed write.
StoreResult<void> write_outcome(const WriteResult& r, const std::string& path,
                                const char* open_failure_format) {
  switch (r.failure) {
    case WriteFailure::NONE:
      return {};
    case WriteFailure::OPEN:
      // The format is given at run time and has one placeholder, which takes the temporary path.
      return unwritable(fmt::format(fmt::runtime(open_failure_format), r.tmp_path));
    case WriteFailure::WRITE:
      return unwritable(fmt::format("Failed to write {}: {}", r.tmp_path, r.error_text));
    case WriteFailure::RENAME:
      return unwritable(
          fmt::format("Failed to rename {} to {}: {}", r.tmp_path, path, r.error_text));
  }
  return {};
}

// ---- Index files ----

template <typename Set>
StoreResult<std::string> save_index(const std::string& path, const Set& entries) {
  // The hash is updated only after a record has been written, in write order. When every write
  // succeeds, the digest therefore matches the file's bytes.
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
  // On any write failure the digest is dropped and only the error is returned.
  if (auto written = write_outcome(r, path, "Unable to open {}"); !written) return written.error();
  return crypto::blake3_hasher_hex(hasher);
}

// A file that has no digest (missing, unreadable) reads as the empty text, which differs from any
// expected digest.
StoreResult<void> check_index_digest(const std::string& path, const std::string& expected,
                                     const char* operation, const char* first_word) {
  // An empty expected digest skips the check entirely, which is why require_index_digest exists.
  if (expected.empty()) return {};
  // A file that cannot be hashed gives an empty actual digest, so the message shows an empty first
  // value.
  const auto actual = crypto::blake3_file_hex(path).value_or(std::string());
  if (actual == expected) return {};
  return StoreError(
      StoreErrorKind::INVALID,
      fmt::format("{} for {} during {}. {} vs {}", first_word, path, operation, actual, expected));
}

// The entries of for_each_index_record's records; `insert` returns an error to stop.
template <typename Entry, typename Insert>
StoreResult<void> read_records(const std::string& path, int64_t byte_limit, Insert insert) {
  return for_each_index_record(path, byte_limit, [&](const MetadatumRecord& record) {
    return insert(Entry::from_record(record));
  });
}

template <typename Set, typename Entry>
StoreResult<std::shared_ptr<Set>> load_index(
    const std::string& path, bool skip_duplicates, int64_t byte_limit,
    const std::string& expected_digest, const char* operation,
    const std::function<std::string(const Entry&, const Entry&)>& duplicate_message) {
  if (auto checked = check_index_digest(path, expected_digest, operation, "Hash mismatch");
      !checked) {
    return checked.error();
  }
  auto set = std::make_shared<Set>();
  const auto read =
      read_records<Entry>(path, byte_limit, [&](std::shared_ptr<Entry> e) -> StoreResult<void> {
        // On a clash, insert leaves the present element in place and points `it` at it. With
        // skip_duplicates the first entry of a key stays; without it, reading stops with INVALID
        // naming both entries.
        const auto [it, inserted] = set->insert(e);
        if (inserted || skip_duplicates) return {};
        return StoreError(StoreErrorKind::INVALID, duplicate_message(*e, **it));
      });
  if (!read) return read.error();
  return set;
}

template <typename Multiset, typename Entry>
StoreResult<std::shared_ptr<Multiset>> load_fragments(const std::string& path,
                                                      const std::string& expected_digest,
                                                      const char* operation,
                                                      const char* first_word) {
  if (auto checked = check_index_digest(path, expected_digest, operation, first_word); !checked) {
    return checked.error();
  }
  auto set = std::make_shared<Multiset>();
  const auto read =
      read_records<Entry>(path, 0, [&](std::shared_ptr<Entry> e) -> StoreResult<void> {
        set->insert(e);
        return {};
      });
  if (!read) return read.error();
  return set;
}

}  // namespace

// ---- Index files ----

StoreResult<std::string> saveTDM(const std::string& path, const TolMetadatumSet& entries) {
  return save_index(path, entries);
}

StoreResult<std::string> saveTDM(const std::string& path, const IQMetadatumSet& entries) {
  return save_index(path, entries);
}

StoreResult<std::shared_ptr<TolMetadatumSet>> loadTDM(const std::string& path, bool skip_duplicates,
                                                      int64_t byte_limit,
                                                      const std::string& expected_digest) {
  // The duplicate-message lambda captures `path` by reference and runs only during this call.
  return load_index<TolMetadatumSet, TolMetadatum>(
      path, skip_duplicates, byte_limit, expected_digest, "loadTDM",
      [&](const TolMetadatum& added, const TolMetadatum& present) {
        return fmt::format("Duplicate metadatum in {}: {} vs {}", path, added.to_string(),
                           present.to_string());
      });
}

StoreResult<std::shared_ptr<IQMetadatumSet>> loadIQM(const std::string& path, bool skip_duplicates,
                                                     int64_t byte_limit,
                                                     const std::string& expected_digest) {
  return load_index<IQMetadatumSet, IQMetadatum>(
      path, skip_duplicates, byte_limit, expected_digest, "loadIQM",
      [&](const IQMetadatum&, const IQMetadatum&) {
        return fmt::format("Duplicate iq metadatum in {}", path);
      });
}

// Succeeds whenever `expected` is non-empty and fails only when it is empty. It reads nothing, so
// it is meant to be called before loading.
StoreResult<void> require_index_digest(const std::string& path, const std::string& expected) {
  if (!expected.empty()) return {};
  return StoreError(StoreErrorKind::INVALID, fmt::format("No digest to check {} against", path));
}

StoreResult<std::shared_ptr<TolMetadatumMultiset>> loadFragmentedTDM(
    const std::string& path, const std::string& expected_digest) {
  return load_fragments<TolMetadatumMultiset, TolMetadatum>(path, expected_digest,
                                                            "loadFragmentedTDM", "hash mismatch");
}

StoreResult<std::shared_ptr<IQMetadatumMultiset>> loadFragmentedIQM(
    const std::string& path, const std::string& expected_digest) {
  return load_fragments<IQMetadatumMultiset, IQMetadatum>(path, expected_digest,
                                                          "loadFragmentedIQM", "Hash mismatch");
}

// ---- Collection file ----

StoreResult<void> saveTDC(const std::string& dir, const std::shared_ptr<TDCMetadata>& metadata,
                          const std::shared_ptr<spdlog::logger>& logger, bool encrypt) {
  // The directory is made before encryption, so a crypto failure can still leave a newly created
  // directory.
  if (auto made = make_directory(dir); !made) return made;
  const auto path = tdc_path(dir, metadata->basename);
  const auto fbb = metadata->to_flatbuffer();
  std::vector<uint8_t> cipher;
  const uint8_t* data = fbb.GetBufferPointer();
  size_t size = fbb.GetSize();
  if (encrypt) {
    // When encrypting, `data` and `size` switch to `cipher`, which must stay alive until the write
    // below.
    auto encrypted = crypto::aes256cbc_encrypt(data, size, metadata->encryption_key,
                                               metadata->encryption_iv, cipher);
    if (!encrypted) return encrypted;
    data = cipher.data();
    size = cipher.size();
  }
  logger->info("Writing collection details to {}", path);
  const auto r = write_via_temporary(path, [&](std::FILE* f) { return write_all(f, data, size); });
  return write_outcome(r, path, "Failed to open {} for writing");
}

StoreResult<std::shared_ptr<TolCollection>> loadTDC(const std::string& path,
                                                    const std::shared_ptr<spdlog::logger>& logger,
                                                    const std::optional<crypto::Key>& key,
                                                    const std::optional<crypto::Iv>& iv) {
  logger->debug("This is loading a TDCMetadata file and filling in the blanks");
  std::vector<uint8_t> bytes;
  if (auto read = read_whole_file(path, bytes); !read) return read.error();
  // Keeps the cause's kind but replaces the message, carrying the cause's message and chosen log
  // level along.
  const auto unparsed = [&](StoreError cause, spdlog::level::level_enum cause_level) {
    return StoreError(cause.kind, fmt::format("Failed to parse TDCMetadata from {}", path),
                      std::move(cause.message), cause_level);
  };
  // Both key and IV must be given; with only one, the file is read as clear text.
  const bool decrypt = key.has_value() && iv.has_value();
  if (decrypt) {
    std::vector<uint8_t> plain;
    if (auto decrypted = crypto::aes256cbc_decrypt(bytes, *key, *iv, plain); !decrypted) {
      return unparsed(decrypted.error(), spdlog::level::debug);
    }
    bytes.swap(plain);
  }
  auto metadata = parse_tdc_metadata(bytes);
  if (!metadata) return unparsed(metadata.error(), spdlog::level::warn);
  // Storing the key and IV on the metadata lets a later saveTDC with encrypt set re-encrypt with
  // the same values.
  if (decrypt) {
    (*metadata)->encryption_key = *key;
    (*metadata)->encryption_iv = *iv;
  }
  return std::make_shared<TolCollection>(std::move(metadata).value());
}

// ---- Checkpoint file ----

StoreResult<void> writeCheckpoint(const std::string& dir, const TDCMetadata& metadata,
                                  const flatbuffers::FlatBufferBuilder& builder) {
  std::vector<uint8_t> cipher;
  // Encryption comes before making the directory, so a crypto failure touches nothing on disk.
  if (auto encrypted =
          crypto::aes256cbc_encrypt(builder.GetBufferPointer(), builder.GetSize(),
                                    metadata.encryption_key, metadata.encryption_iv, cipher);
      !encrypted) {
    return StoreError(StoreErrorKind::CRYPTO, "Failed to encrypt checkpoint",
                      encrypted.error().message, spdlog::level::err);
  }
  if (auto made = make_directory(dir); !made) return made;
  const auto path = checkpoint_path(dir, metadata.basename);
  const auto r = write_via_temporary(
      path, [&](std::FILE* f) { return write_all(f, cipher.data(), cipher.size()); });
  // Uses checkpoint-specific texts instead of write_outcome.
  switch (r.failure) {
    case WriteFailure::NONE:
      return {};
    case WriteFailure::OPEN:
      return unwritable(fmt::format("Failed to open checkpoint file {} for writing", r.tmp_path));
    case WriteFailure::WRITE:
      return unwritable(
          fmt::format("Failed to write checkpoint file {}: {}", r.tmp_path, r.error_text));
    case WriteFailure::RENAME:
      return unwritable(fmt::format("Failed to rename checkpoint file {} to {}", r.tmp_path, path));
  }
  return {};
}

StoreResult<const fb::Checkpoint*> readCheckpoint(const std::string& dir,
                                                  const TDCMetadata& metadata,
                                                  std::vector<uint8_t>& plain,
                                                  const std::shared_ptr<spdlog::logger>& logger) {
  const auto path = checkpoint_path(dir, metadata.basename);
  std::error_code ec;
  // Existence is checked first, so a missing checkpoint is ABSENT with its own text, and an error
  // from exists is UNREADABLE.
  if (!fs::exists(path, ec)) {
    if (ec) {
      return StoreError(StoreErrorKind::UNREADABLE,
                        fs::filesystem_error("exists", path, ec).what());
    }
    return StoreError(StoreErrorKind::ABSENT,
                      fmt::format("Checkpoint file {} does not exist", path));
  }
  std::vector<uint8_t> cipher;
  if (auto read = read_whole_file(path, cipher); !read) return read.error();
  // Key and IV stay out of the log: logs may be uploaded.
  logger->trace("Decrypting checkpoint file {}", path);
  if (auto decrypted =
          crypto::aes256cbc_decrypt(cipher, metadata.encryption_key, metadata.encryption_iv, plain);
      !decrypted) {
    // Damage (a cut file, a flipped byte in the padding) and another key look alike here: the
    // checkpoint is there and cannot be used, like one that decrypts but does not verify.
    return StoreError(StoreErrorKind::INVALID,
                      fmt::format("Failed to decrypt checkpoint file {}", path),
                      decrypted.error().message, spdlog::level::debug);
  }
  // The size must lie in [kMinFlatbufferBytes, kMaxFlatbufferBytes) before the verifier runs; an
  // 11-byte plaintext, for example, is INVALID.
  bool valid = plain.size() >= kMinFlatbufferBytes && plain.size() < kMaxFlatbufferBytes;
  if (valid) {
    flatbuffers::Verifier verifier(plain.data(), plain.size());
    valid = fb::VerifyCheckpointBuffer(verifier);
  }
  if (!valid) {
    return StoreError(StoreErrorKind::INVALID,
                      fmt::format("Failed to verify checkpoint file {}", path));
  }
  // The root points into `plain`, so the caller must keep that vector alive and unchanged while
  // using it.
  return fb::GetCheckpoint(plain.data());
}

// ---- UUID file ----

StoreResult<void> write_uuid_file(const std::string& path, const std::string& uuid) {
  // No line end is written; read_uuid_file's getline then returns the whole content.
  const auto r = write_via_temporary(
      path, [&](std::FILE* f) { return write_all(f, uuid.data(), uuid.size()); });
  return write_outcome(r, path, "Failed to open {} for writing");
}

StoreResult<std::string> read_uuid_file(const std::string& path) {
  // Only a regular file is opened: a FIFO would block the open for good.
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A missing path passes this check, so the open below reports it as ABSENT.
  if (status.type() != fs::file_type::not_found && (ec || !fs::is_regular_file(status))) {
    return StoreError(StoreErrorKind::UNREADABLE, fmt::format("Failed to read {}", path));
  }
  std::ifstream in(path);
  if (!in) {
    auto failure = open_failure(path, fmt::format("Failed to open {} for reading", path));
    if (failure.kind == StoreErrorKind::ABSENT) {
      failure.message = fmt::format("UUID file {} does not exist", path);
    }
    return failure;
  }
  std::string line;
  // On an empty file, getline fails with eof set, so the result is the empty string. A failure
  // without eof is a read error.
  if (!std::getline(in, line) && !in.eof()) {
    return StoreError(StoreErrorKind::UNREADABLE, fmt::format("Failed to read {}", path));
  }
  return line;
}

}  // namespace tolvane
