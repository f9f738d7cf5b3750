#pragma once
// Small collections written into a backend's `public` folder with the collection room's own
// writers, for the backend and window tests: the clear collection file `<id>.tdc` (saveTDC), the
// UUID file `<id>.uuid` (write_uuid_file), the power index `<id>.tdm` (saveTDM) over seeded chunk
// bytes in `<id>-0.tds` and `<id>-1.tds`, and optionally the IQ index `<id>.iqm` over
// `<id>-0.iqs`. Chunk bytes are seeded noise, not tiles. Every index digest is right for the files
// as written, so the faults below are the only ones a reader meets:
//
//   tdm_fault / iqm_fault  a trailing partial record or a duplicate record, written before the
//                          index digest is taken (the digest check passes; the parser meets it);
//   leave_out              files removed after everything is written;
//   flip                   one byte flipped in a chosen file after everything is written (so a
//                          digest no longer matches);
//   tdc_stem               the collection file stored under another stem;
//   uuid_file              a 37-byte (line end) or upper-case UUID file.
//
// Use: `auto c = build_collection(dir / "public", {.seed = 2, .with_iq = true});` then
// `c.path(CollectionFile::TDS1)`, `c.tds_chunks.at(entry->key_string())`. Any thread; each call
// writes its own files.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"

namespace tolvane::testing {

enum class CollectionFile { TDC, UUID, TDM, TDS0, TDS1, IQM, IQS0 };

enum class IndexFault {
  NONE,
  TRAILING_PARTIAL_RECORD,  // 40 bytes after the last whole record
  DUPLICATE_RECORD,         // the first record again at the end
};

enum class UuidFile {
  EXACT,       // the 36 characters, no line end
  LINE_END,    // the 36 characters and "\n": 37 bytes
  UPPER_CASE,  // the 36 characters in upper case
};

struct ByteFlip {
  CollectionFile file;
  uint64_t offset = 0;  // must lie inside the file
};

struct CollectionSpec {
  uint32_t seed = 1;  // the chunk bytes and the recording's digest, and so the collection id
  bool with_iq = false;
  int64_t time_tiles = 2;  // level-0 grid; one more tile at zoom level (1, 1) covers it all
  int64_t freq_tiles = 2;
  std::string uuid{};  // empty: one made from the seed

  IndexFault tdm_fault = IndexFault::NONE;
  IndexFault iqm_fault = IndexFault::NONE;
  std::set<CollectionFile> leave_out{};
  std::optional<ByteFlip> flip{};
  std::string tdc_stem{};  // empty: the collection id
  UuidFile uuid_file = UuidFile::EXACT;
};

struct BuiltCollection {
  std::filesystem::path dir;  // the public folder
  std::string id;             // the basename: the collection id everywhere
  std::string uuid;
  std::shared_ptr<TDCMetadata> metadata;  // as written into the collection file
  TolMetadatumSet tdm;                    // the index entries as written (without faults)
  IQMetadatumSet iqm;
  std::map<std::string, std::vector<uint8_t>> tds_chunks;  // by the entry's key_string()
  std::map<std::string, std::vector<uint8_t>> iqs_chunks;
  std::string tdc_hash;  // BLAKE3 hex of the collection file as written (before any flip)
  std::string tdc_stem;  // the stem of the collection file: the id unless a fault variant moves it

  std::string path(CollectionFile file) const;
};

// Writes the collection into `public_dir` (created when missing). Throws std::runtime_error when
// a writer fails and std::invalid_argument for a flip outside its file.
BuiltCollection build_collection(const std::filesystem::path& public_dir,
                                 const CollectionSpec& spec = {});

}  // namespace tolvane::testing
