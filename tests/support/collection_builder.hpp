#pragma once
// Small collections written into a backend's `public` folder with the collection room's own
// writers, for the backend and window tests: the clear collection file `<id>.tdc` (saveTDC), the
// UUID file `<id>.uuid` (write_uuid_file), the power index `<id>.tdm` (saveTDM) over seeded chunk
// bytes in `<id>-0.tds` and `<id>-1.tds`, and optionally the IQ index `<id>.iqm` over
// `<id>-0.iqs`. Without a `grid` the chunk bytes are seeded noise, not tiles. With a `grid` the
// collection has that grid and holds exactly the tiles given: power tiles (8-bit peak
// image, mask, scale and offset at any zoom pair) built with build_tds_chunk, and IQ tiles
// (complex planes of both polarisations, a mask and the grid origin) encoded as stage 1 encodes
// them (IQTileWriter::tileToImage, encode_tile_png, build_iqs_chunk); tiles not given stay out of
// the index. Every index digest is right for the files as written, so the faults below are the
// only ones a reader meets:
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

#include <opencv2/core.hpp>

#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/collection/tol_metadatum.hpp"
#include "tolvane/common/portal_bounds.hpp"
#include "tolvane/common/prec_time.hpp"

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

// The tile grid and recordings of a collection with tile content.
struct CollectionGrid {
  TileSize tile_size{64, 32};  // width along frequency, height along time
  double grid_hz = 1.0e6;      // frequency span of a level-0 tile
  double grid_sec = 2.0;       // time span of a level-0 tile
  tolvane_plugins::PortalBounds bounds{1.7e9, 1.7e9 + 4.0, 1.4e9, 1.4e9 + 2.0e6, -120.0, -20.0};
  int64_t max_time_zoom = 1;
  int64_t max_freq_zoom = 1;
  std::vector<IQFileEntry> iq_files{};                 // empty: one recording named after the seed
  std::vector<FrontEndSettings> front_end_settings{};  // empty: one over the bounds, 2 channels
};

// One power tile: `peak` (CV_8UC1, tile size) and `mask` (CV_8UC1: 255 covered, 0 no data); a
// pixel p stands for (p - offset) / scale dB.
struct PowerTileContent {
  int64_t ti = 0;
  int64_t fi = 0;
  int64_t tz = 0;
  int64_t fz = 0;
  cv::Mat peak;
  cv::Mat mask;
  float scale = 1.0f;
  float offset = 0.0f;
  // When not empty: stored as the tile's chunk instead of one built from the fields above (with
  // its right digest in the index), for hostile chunks: bytes that fail the verifier, or a chunk
  // of another key (power_tile_chunk of a changed copy). The images may then be left empty.
  std::vector<uint8_t> raw_chunk{};
};

// One IQ tile: `planes` holds both polarisations (CV_32FC2 each, tile size), `mask` the coverage
// (CV_8UC1); the grid origin is stored as the chunk's GridOrigin.
struct IQTileContent {
  int64_t ti = 0;
  int64_t fi = 0;
  int64_t fes = 0;  // position of the recording in iqFiles
  int64_t ci = 0;   // channel of that recording
  std::vector<cv::Mat> planes;
  cv::Mat mask;
  PrecTime origin{};
  double origin_hz = 0.0;
  // When not empty: stored as the tile's chunk instead of one built from the fields above (with
  // its right digest in the index), for hostile chunks. The images may then be left empty.
  std::vector<uint8_t> raw_chunk{};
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

  // Tile content: with a grid, only these tiles are written (the IQ index when with_iq is set or
  // IQ tiles are given); time_tiles and freq_tiles are then unused.
  std::optional<CollectionGrid> grid{};
  std::vector<PowerTileContent> power_tiles{};
  std::vector<IQTileContent> iq_tiles{};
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

// The chunk the builder stores for `tile` (its raw_chunk ignored).
std::vector<uint8_t> power_tile_chunk(const PowerTileContent& tile);
std::vector<uint8_t> iq_tile_chunk(const IQTileContent& tile);

// Writes the collection into `public_dir` (created when missing). Throws std::runtime_error when
// a writer fails and std::invalid_argument for a flip outside its file.
BuiltCollection build_collection(const std::filesystem::path& public_dir,
                                 const CollectionSpec& spec = {});

}  // namespace tolvane::testing
