/*
 * Builds a synthetic collection on disk for tests. build_collection derives metadata from a
 * CollectionSpec, writes power chunks alternately to two data files and IQ chunks to one, saves
 * the index files with optional faults, then the .tdc and the uuid file, and last removes or
 * corrupts files as the spec asks. Without a spec grid the chunks are seeded pseudo-random bytes;
 * with one, they are encoded from the given tile images or taken raw. Every chunk, its digest and
 * offset are recorded in the returned BuiltCollection, whose path method maps each CollectionFile
 * to its name in the folder.
 */
#include "support/collection_builder.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "tolvane/common/collection/collection_files.hpp"
#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/data_files.hpp"
#include "tolvane/common/collection/tile_chunks.hpp"
#include "tolvane/server/level_0/iq_tile_writer.hpp"
#include "tolvane/server/level_0/png_writer.hpp"

namespace tolvane::testing {

namespace fs = std::filesystem;

namespace {

// xorshift32: the same bytes for the same seed on every machine.
std::vector<uint8_t> seeded_bytes(uint32_t seed, size_t n) {
  // For seed 0, x starts at 1, since xorshift from a zero state would only ever yield zeros.
  uint32_t x = seed * 2654435761u + 1u;
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each output byte is the top byte of the state after one step.
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

std::string seeded_uuid(uint32_t seed) {
  const auto b = seeded_bytes(seed ^ 0x5555u, 16);
  const std::string hex = crypto::bytes_to_hex(b.data(), b.size());
  // Lays the 32 hex digits out as 8-4-4-4-12 with a fixed 4 and 8 leading the third and fourth
  // groups; hex digits 12 and 16 are skipped because those fixed digits take their places.
  return fmt::format("{}-{}-4{}-8{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(13, 3),
                     hex.substr(17, 3), hex.substr(20, 12));
}

void append(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Opens in append mode, so repeated calls for one data file lay chunks end to end; this is why
  // build_collection removes the data files first.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("collection builder: failed to write " + path);
}

// Unwraps a StoreResult or throws with its error message; for StoreResult<void> it only checks.
template <class T>
T must(StoreResult<T>&& result, const char* what) {
  if (!result) throw std::runtime_error(fmt::format("{}: {}", what, result.error().message));
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

// Writes the index, adds its fault, and returns the digest of the file as it now is.
template <class Set>
std::string write_index(const std::string& path, const Set& entries, IndexFault fault) {
  must(saveTDM(path, entries), "saveTDM");
  // An empty index gets no fault, since it has no first record to copy.
  if (fault != IndexFault::NONE && !entries.empty()) {
    const auto first = metadatum_to_record(**entries.begin());
    // DUPLICATE_RECORD appends a whole copy of the first record; any other fault appends only its
    // first 40 bytes, leaving a partial record at the end.
    if (fault == IndexFault::DUPLICATE_RECORD) {
      append(path, std::vector<uint8_t>(first.begin(), first.end()));
    } else {
      append(path, std::vector<uint8_t>(first.begin(), first.begin() + 40));
    }
  }
  // The digest is taken after the fault bytes, so the metadata's hash matches the faulty file.
  return must(crypto::blake3_file_hex(path), "blake3_file_hex");
}

void flip_byte(const std::string& path, uint64_t offset) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  // Offsets at or past the end are rejected; a 100-byte file accepts offsets 0 to 99.
  if (!f || fs::file_size(path) <= offset) {
    throw std::invalid_argument(fmt::format("no byte {} in {}", offset, path));
  }
  f.seekg(static_cast<std::streamoff>(offset));
  const int c = f.get();
  f.seekp(static_cast<std::streamoff>(offset));
  // XOR with 0xff inverts every bit, so the byte always changes.
  f.put(static_cast<char>(c ^ 0xff));
  if (!f.flush()) throw std::runtime_error("collection builder: failed to flip a byte of " + path);
}

std::vector<uint8_t> power_chunk(const PowerTileContent& tile) {
  if (tile.peak.type() != CV_8UC1 || tile.mask.type() != CV_8UC1 ||
      tile.peak.size() != tile.mask.size()) {
    throw std::invalid_argument(
        "collection builder: a power tile needs 8-bit peak and mask images "
        "of one size");
  }
  std::vector<uint8_t> peak_png;
  std::vector<uint8_t> mask_png;
  encode_tile_png(tile.peak, peak_png);
  encode_tile_png(tile.mask, mask_png);
  // The size is only an initial capacity; counting the peak PNG twice covers its use as both mean
  // and peak.
  flatbuffers::FlatBufferBuilder fbb(peak_png.size() * 2 + mask_png.size() + 1024);
  // Level-0 tiles store the peak image as their mean too; the viewer reads the peak.
  build_tds_chunk(fbb, tile.ti, tile.fi, tile.tz, tile.fz, tile.scale, tile.offset, peak_png,
                  peak_png, mask_png);
  // Copies the finished buffer out, since the builder owns its memory and frees it.
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// As stage 1 encodes an IQ tile (IQTileWriter::encodeTile), without its file writer.
std::vector<uint8_t> iq_chunk(const IQTileContent& tile) {
  cv::Mat image;
  // tileToImage also returns the scale and offset it encoded the planes with, which the chunk
  // records next to the image.
  const IQEncoding enc = IQTileWriter::tileToImage(
      tile.planes, tile.mask, image, std::make_shared<spdlog::logger>("collection_builder"));
  std::vector<uint8_t> iq_png;
  std::vector<uint8_t> mask_png;
  encode_tile_png(image, iq_png);
  encode_tile_png(tile.mask, mask_png);
  flatbuffers::FlatBufferBuilder fbb(iq_png.size() + mask_png.size() + 1024);
  build_iqs_chunk(fbb, tile.ti, tile.fi, tile.fes, tile.ci, tile.origin, tile.origin_hz, enc.scale,
                  enc.offset, iq_png, mask_png);
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

}  // namespace

std::string BuiltCollection::path(CollectionFile file) const {
  const std::string d = dir.string();
  switch (file) {
    case CollectionFile::TDC:
      // The .tdc is named from tdc_stem, which may differ from the id; every other file is named
      // from id.
      return tdc_path(d, tdc_stem);
    case CollectionFile::UUID:
      return uuid_path(d, id);
    case CollectionFile::TDM:
      return tdm_path(d, id, false);
    case CollectionFile::TDS0:
      return tds_path(d, id, 0, false);
    case CollectionFile::TDS1:
      return tds_path(d, id, 1, false);
    case CollectionFile::IQM:
      return iqm_path(d, id, false);
    case CollectionFile::IQS0:
      return iqs_path(d, id, 0, false);
  }
  // Reached only for a value outside the enum's listed cases.
  throw std::invalid_argument("unknown collection file");
}

std::vector<uint8_t> power_tile_chunk(const PowerTileContent& tile) { return power_chunk(tile); }
std::vector<uint8_t> iq_tile_chunk(const IQTileContent& tile) { return iq_chunk(tile); }

BuiltCollection build_collection(const fs::path& public_dir, const CollectionSpec& spec) {
  fs::create_directories(public_dir);
  // Without a grid, bounds are made up: time starts at 1.7e9 plus the seed and spans 2 per time
  // tile, frequency starts at 1.4e9 and spans 1e6 per frequency tile. For seed 3 with 4 by 2
  // tiles, time is 1.7e9+3 to 1.7e9+11 and frequency 1.4e9 to 1.402e9; the other grid fields keep
  // CollectionGrid's defaults.
  const CollectionGrid grid = spec.grid.value_or(CollectionGrid{
      .bounds = tolvane_plugins::PortalBounds(
          1.7e9 + spec.seed, 1.7e9 + spec.seed + static_cast<double>(spec.time_tiles) * 2.0, 1.4e9,
          1.4e9 + static_cast<double>(spec.freq_tiles) * 1.0e6, -120.0, -20.0)});
  // content chooses between the spec's tiles and generated noise; it follows whether a grid was
  // given, not whether tiles were.
  const bool content = spec.grid.has_value();
  // IQ files are written when asked for or when IQ tiles are supplied.
  const bool with_iq = spec.with_iq || !spec.iq_tiles.empty();
  const double t0 = grid.bounds.time_min, t1 = grid.bounds.time_max;
  const double f0 = grid.bounds.freq_min, f1 = grid.bounds.freq_max;
  std::vector<IQFileEntry> recordings = grid.iq_files;
  // A default recording named from the seed, paired with a seeded 16-byte value in hex.
  if (recordings.empty()) {
    recordings.push_back({fmt::format("blc00_guppi_60000_{:05}_BUILDER_0001.0000.raw", spec.seed),
                          crypto::bytes_to_hex(seeded_bytes(spec.seed, 16).data(), 16)});
  }
  const int tile_w = grid.tile_size.width, tile_h = grid.tile_size.height;
  auto meta = std::make_shared<TDCMetadata>(recordings, with_iq, false, false, 0, 64, 32,
                                            grid.tile_size, grid.grid_hz, grid.grid_sec);
  meta->provider = Provider::LOCAL;
  meta->description = fmt::format("Builder collection {}", spec.seed);
  meta->timestamp = static_cast<int64_t>(t0);
  meta->bounds = grid.bounds;
  meta->maxTimeZoom = grid.max_time_zoom;
  meta->maxFreqZoom = grid.max_freq_zoom;
  meta->frontEndSettings = grid.front_end_settings;
  if (meta->frontEndSettings.empty()) {
    // The default front-end setting covers the full bounds and splits the band at its midpoint
    // into two ranges.
    meta->frontEndSettings.emplace_back(
        ValueRange{t0, t1}, ValueRange{f0, f1},
        std::vector<ValueRange>{{f0, (f0 + f1) / 2}, {(f0 + f1) / 2, f1}});
  }
  // The lower ends divide the grid step by the tile width or height; the upper ends are the full
  // width of the bounds.
  meta->uiFreqSpanHz = ValueRange{grid.grid_hz / tile_w, f1 - f0};
  meta->uiTimeSpanSec = ValueRange{grid.grid_sec / tile_h, t1 - t0};
  meta->status = "complete";
  meta->version = kCollectionFormatVersion;
  // An explicit uuid wins; otherwise it is derived from the seed, so equal seeds give equal uuids.
  meta->uuid = spec.uuid.empty() ? seeded_uuid(spec.seed) : spec.uuid;

  BuiltCollection built;
  built.dir = public_dir;
  // id is the basename the metadata holds after construction; nothing here sets it.
  built.id = meta->basename;
  built.uuid = meta->uuid;
  built.metadata = meta;
  built.tdc_stem = spec.tdc_stem.empty() ? built.id : spec.tdc_stem;
  const std::string dir = public_dir.string();
  // Data files are appended to, so those left by an earlier build in the same folder must go
  // first.
  for (auto file : {CollectionFile::TDS0, CollectionFile::TDS1, CollectionFile::IQS0}) {
    fs::remove(built.path(file));
  }

  // Power tiles: the level-0 grid, then one tile at zoom level (1, 1); alternately in data files 0
  // and 1, so that both exist.
  uint64_t next_byte[2] = {0, 0};
  // chunk counts every chunk, power and IQ alike, and drives both the file choice and the noise
  // seeds.
  uint32_t chunk = 0;
  auto add_tile = [&](int64_t ti, int64_t fi, int64_t tz, int64_t fz, std::vector<uint8_t> bytes) {
    // Even chunks go to data file 0 and odd ones to file 1, each with its own running offset:
    // noise chunks of 64, 77 and 90 bytes land at file 0 offset 0, file 1 offset 0, then file 0
    // offset 64.
    const uint64_t file = chunk % 2;
    crypto::Digest digest;
    crypto::blake3_digest(bytes.data(), bytes.size(), digest);
    auto entry =
        std::make_shared<TolMetadatum>(ti, fi, tz, fz, next_byte[file], bytes.size(), file, digest);
    append(built.path(file == 0 ? CollectionFile::TDS0 : CollectionFile::TDS1), bytes);
    next_byte[file] += bytes.size();
    // The chunk bytes are kept under the entry's key string next to the index entry, so a test can
    // compare what it reads back with what was written.
    built.tds_chunks[entry->key_string()] = std::move(bytes);
    built.tdm.insert(entry);
    ++chunk;
  };
  // Seed and length both advance with chunk, so within one build no two noise chunks have the same
  // length.
  auto noise = [&] { return seeded_bytes(spec.seed * 1000 + chunk, 64 + 13 * chunk); };
  if (content) {
    for (const auto& tile : spec.power_tiles) {
      // A tile's raw_chunk, when set, is written as it is instead of being encoded.
      add_tile(tile.ti, tile.fi, tile.tz, tile.fz,
               tile.raw_chunk.empty() ? power_chunk(tile) : tile.raw_chunk);
    }
  } else {
    for (int64_t ti = 0; ti < spec.time_tiles; ++ti) {
      for (int64_t fi = 0; fi < spec.freq_tiles; ++fi) add_tile(ti, fi, 0, 0, noise());
    }
    // This extra tile puts a second zoom level into the index.
    add_tile(0, 0, 1, 1, noise());
  }
  // tdmHash is set before saveTDC so the saved metadata carries the index digest.
  meta->tdmHash = write_index(built.path(CollectionFile::TDM), built.tdm, spec.tdm_fault);

  // IQ tiles: both channels of the one recording, every time tile, all in data file 0.
  if (with_iq) {
    uint64_t iq_byte = 0;
    auto add_iq_tile = [&](int64_t ti, int64_t fi, int64_t fes, int64_t ci,
                           std::vector<uint8_t> bytes) {
      crypto::Digest digest;
      crypto::blake3_digest(bytes.data(), bytes.size(), digest);
      // All IQ chunks go to data file 0 with their own offset counter, while chunk goes on
      // counting from the power tiles.
      auto entry = std::make_shared<IQMetadatum>(ti, fi, fes, ci, iq_byte, bytes.size(), 0, digest);
      append(built.path(CollectionFile::IQS0), bytes);
      iq_byte += bytes.size();
      built.iqs_chunks[entry->key_string()] = std::move(bytes);
      built.iqm.insert(entry);
      ++chunk;
    };
    if (content) {
      for (const auto& tile : spec.iq_tiles) {
        add_iq_tile(tile.ti, tile.fi, tile.fes, tile.ci,
                    tile.raw_chunk.empty() ? iq_chunk(tile) : tile.raw_chunk);
      }
    } else {
      for (int64_t ci = 0; ci < 2; ++ci) {
        for (int64_t ti = 0; ti < spec.time_tiles; ++ti) {
          // IQ noise takes a seed range and length step apart from those of the power noise.
          add_iq_tile(ti, 0, 0, ci, seeded_bytes(spec.seed * 1000 + 500 + chunk, 96 + 7 * chunk));
        }
      }
    }
    meta->iqmHash = write_index(built.path(CollectionFile::IQM), built.iqm, spec.iqm_fault);
  }

  auto quiet = std::make_shared<spdlog::logger>("collection_builder");
  must(saveTDC(dir, meta, quiet, false), "saveTDC");
  // The hash is taken under the id's name before any rename; renaming keeps the bytes, so tdc_hash
  // holds for the final path too.
  built.tdc_hash = must(crypto::blake3_file_hex(tdc_path(dir, built.id)), "blake3_file_hex");
  if (built.tdc_stem != built.id) {
    fs::rename(tdc_path(dir, built.id), built.path(CollectionFile::TDC));
  }

  std::string uuid_text = built.uuid;
  // LINE_END and UPPER_CASE change only the text written to the file, not built.uuid.
  if (spec.uuid_file == UuidFile::LINE_END) uuid_text += "\n";
  if (spec.uuid_file == UuidFile::UPPER_CASE) {
    std::transform(uuid_text.begin(), uuid_text.end(), uuid_text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  must(write_uuid_file(built.path(CollectionFile::UUID), uuid_text), "write_uuid_file");

  // Removal and the byte flip come last, after every hash was taken, so the recorded digests
  // describe the intact files.
  for (auto file : spec.leave_out) fs::remove(built.path(file));
  if (spec.flip) flip_byte(built.path(spec.flip->file), spec.flip->offset);
  return built;
}

}  // namespace tolvane::testing
