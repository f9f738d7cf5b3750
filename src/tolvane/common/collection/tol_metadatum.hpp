#pragma once
// Index entries of stored tiles: TolMetadatum for a power tile (.tdm/.tds), IQMetadatum for an IQ
// tile (.iqm/.iqs). An entry names its tile (the key), where its chunk lies and the chunk's
// BLAKE3 digest; it is stored as one 88-byte little-endian record. Plain values held by shared
// pointer in ordered sets; no locks.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tolvane/common/collection/crypto.hpp"
#include "tolvane/common/collection/store_result.hpp"

namespace tolvane {

inline constexpr size_t kMetadatumRecordBytes = 88;
// ti, fi, tz|fes, fz|ci (int64); startByte, sizeBytes, file (uint64); 32-byte BLAKE3 digest.
using MetadatumRecord = std::array<uint8_t, kMetadatumRecordBytes>;

struct TolMetadatum {
  int64_t ti = 0;  // time index at its zoom level
  int64_t fi = 0;  // frequency index at its zoom level
  int64_t tz = 0;  // time zoom level, 0 = finest
  int64_t fz = 0;  // frequency zoom level
  uint64_t startByte = 0;
  uint64_t sizeBytes = 0;
  uint64_t stopByte = 0;  // startByte + sizeBytes, never stored
  uint64_t file = 0;      // chunk file number N of "{basename}-{N}.tds"
  crypto::Digest hash{};

  TolMetadatum() = default;
  // Key only, for lookups: everything else zero.
  TolMetadatum(int64_t ti, int64_t fi, int64_t tz, int64_t fz);
  TolMetadatum(int64_t ti, int64_t fi, int64_t tz, int64_t fz, uint64_t startByte,
               uint64_t sizeBytes, uint64_t file, const crypto::Digest& hash);

  static std::shared_ptr<TolMetadatum> from_record(const uint8_t* record);
  static std::shared_ptr<TolMetadatum> from_record(const MetadatumRecord& record) {
    return from_record(record.data());
  }
  std::string key_string() const;  // "ti(3) fi(7) tz(0) fz(1)"
  std::string to_string() const;   // key, then startBytes, sizeBytes and stopByte
  bool operator==(const TolMetadatum&) const = default;
};

struct IQMetadatum {
  int64_t ti = 0;
  int64_t fi = 0;
  int64_t fes = 0;  // position of the source recording in the collection's iqFiles
  int64_t ci = 0;   // channel of that recording
  uint64_t startByte = 0;
  uint64_t sizeBytes = 0;
  uint64_t stopByte = 0;
  uint64_t file = 0;  // chunk file number N of "{basename}-{N}.iqs"
  crypto::Digest hash{};

  IQMetadatum() = default;
  // Key only, for lookups in an IQMetadatumSet: everything else zero.
  IQMetadatum(int64_t ti, int64_t fi, int64_t fes, int64_t ci);
  IQMetadatum(int64_t ti, int64_t fi, int64_t fes, int64_t ci, uint64_t startByte,
              uint64_t sizeBytes, uint64_t file, const crypto::Digest& hash);

  static std::shared_ptr<IQMetadatum> from_record(const uint8_t* record);
  static std::shared_ptr<IQMetadatum> from_record(const MetadatumRecord& record) {
    return from_record(record.data());
  }
  std::string key_string() const;  // "ti(3) fi(7) fes(0) ci(1)"
  // Key, then file, startByte, sizeBytes and stopByte. Unlike TolMetadatum::to_string it names
  // the data file and spells "startByte".
  std::string to_string() const;
  bool operator==(const IQMetadatum&) const = default;
};

MetadatumRecord metadatum_to_record(const TolMetadatum& m);
MetadatumRecord metadatum_to_record(const IQMetadatum& m);

// Reads an index file's records in file order and hands each to `visit`, until the file ends (a
// trailing partial record is ignored), `visit` returns an error, or, with a positive
// `byte_limit`, the first record that starts at or past it. Open failures are ABSENT or
// UNREADABLE ("Unable to open {}"), a failed read UNREADABLE ("Failed to read {}").
StoreResult<void> for_each_index_record(
    const std::string& path, int64_t byte_limit,
    const std::function<StoreResult<void>(const MetadatumRecord&)>& visit);

// Key order: third field, fourth field, ti, fi, all signed. Equal keys are equivalent.
struct TolMetadatumPtrComp {
  bool operator()(const std::shared_ptr<TolMetadatum>& a,
                  const std::shared_ptr<TolMetadatum>& b) const;
};
struct IQMetadatumPtrComp {
  bool operator()(const std::shared_ptr<IQMetadatum>& a,
                  const std::shared_ptr<IQMetadatum>& b) const;
};

// True when a's key is before b's or equal to it.
bool metadatum_key_less_equal(const std::shared_ptr<TolMetadatum>& a,
                              const std::shared_ptr<TolMetadatum>& b);

using TolMetadatumSet = std::set<std::shared_ptr<TolMetadatum>, TolMetadatumPtrComp>;
using IQMetadatumSet = std::set<std::shared_ptr<IQMetadatum>, IQMetadatumPtrComp>;
using TolMetadatumMultiset = std::multiset<std::shared_ptr<TolMetadatum>, TolMetadatumPtrComp>;
using IQMetadatumMultiset = std::multiset<std::shared_ptr<IQMetadatum>, IQMetadatumPtrComp>;

// True when `index` lists a tile of another zoom pair whose levels are each at most (tz, fz) inside
// the area of tile (ti, fi) at (tz, fz). Every power tile is made from the level-0 tiles inside
// its area, so such a tile has data under it: when `index` leaves it out, its record is gone. One
// look-up per zoom pair and per tile row of the area that holds listed tiles.
bool lists_tile_inside(const TolMetadatumSet& index, int64_t ti, int64_t fi, int64_t tz,
                       int64_t fz);

}  // namespace tolvane
