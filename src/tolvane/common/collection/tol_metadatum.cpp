/*
 * Decodes and encodes the 88-byte index records of power and IQ tile entries, orders entries by
 * key for the sets, reads index files record by record, and tests whether an index lists tiles
 * under a given tile. Both entry kinds go through one RawRecord layout and one tuple key, so they
 * differ only in what the two middle key fields mean. The comparators group all entries of one
 * zoom pair (or recording and channel) together, ordered by row and then column. lists_tile_inside
 * depends on that order, using lower_bound on a reused probe entry to walk only the rows that hold
 * tiles.
 */
#include "tolvane/common/collection/tol_metadatum.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace tolvane {

namespace {

// Byte 0 is least significant: the loop starts at byte 7 and shifts each earlier byte in below it,
// so bytes 01 00 00 00 00 00 00 00 read as 1.
uint64_t read_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Inverse of read_u64_le: the lowest byte is written first.
void write_u64_le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
}

// Both entry kinds share one layout: four int64 key fields, three uint64, the digest.
struct RawRecord {
  int64_t k[4];
  uint64_t startByte, sizeBytes, file;
  crypto::Digest hash;
};

// Offsets 0, 8, 16 and 24 hold the key, 32 startByte, 40 sizeBytes and 48 file, and the digest
// runs from 56 to the end (56 + 32 = 88). Signed key fields are kept as their two's-complement
// bits, so -1 comes back as -1.
RawRecord decode(const uint8_t* r) {
  RawRecord raw{};
  for (int i = 0; i < 4; ++i) raw.k[i] = static_cast<int64_t>(read_u64_le(r + 8 * i));
  raw.startByte = read_u64_le(r + 32);
  raw.sizeBytes = read_u64_le(r + 40);
  raw.file = read_u64_le(r + 48);
  std::memcpy(raw.hash.data(), r + 56, raw.hash.size());
  return raw;
}

// Writes the same offsets that decode reads, so encoding a decoded record gives back the same 88
// bytes.
MetadatumRecord encode(int64_t a, int64_t b, int64_t c, int64_t d, uint64_t start, uint64_t size,
                       uint64_t file, const crypto::Digest& hash) {
  MetadatumRecord r{};
  write_u64_le(r.data(), static_cast<uint64_t>(a));
  write_u64_le(r.data() + 8, static_cast<uint64_t>(b));
  write_u64_le(r.data() + 16, static_cast<uint64_t>(c));
  write_u64_le(r.data() + 24, static_cast<uint64_t>(d));
  write_u64_le(r.data() + 32, start);
  write_u64_le(r.data() + 40, size);
  write_u64_le(r.data() + 48, file);
  std::memcpy(r.data() + 56, hash.data(), hash.size());
  return r;
}

// Member pointers pick the third and fourth fields, so one comparison serves both entry kinds; the
// tuple compares lexicographically, giving (third, fourth, ti, fi) order.
template <typename M3, typename M4, typename T>
auto key_of(const T& m, M3 third, M4 fourth) {
  return std::make_tuple(m.*third, m.*fourth, m.ti, m.fi);
}

}  // namespace

// ---- TolMetadatum ----

TolMetadatum::TolMetadatum(int64_t ti_, int64_t fi_, int64_t tz_, int64_t fz_)
    : ti(ti_), fi(fi_), tz(tz_), fz(fz_) {}

// stopByte is derived here and is never read from a record.
TolMetadatum::TolMetadatum(int64_t ti_, int64_t fi_, int64_t tz_, int64_t fz_, uint64_t startByte_,
                           uint64_t sizeBytes_, uint64_t file_, const crypto::Digest& hash_)
    : ti(ti_),
      fi(fi_),
      tz(tz_),
      fz(fz_),
      startByte(startByte_),
      sizeBytes(sizeBytes_),
      stopByte(startByte_ + sizeBytes_),
      file(file_),
      hash(hash_) {}

std::shared_ptr<TolMetadatum> TolMetadatum::from_record(const uint8_t* record) {
  const auto r = decode(record);
  return std::make_shared<TolMetadatum>(r.k[0], r.k[1], r.k[2], r.k[3], r.startByte, r.sizeBytes,
                                        r.file, r.hash);
}

std::string TolMetadatum::key_string() const {
  return fmt::format("ti({}) fi({}) tz({}) fz({})", ti, fi, tz, fz);
}

std::string TolMetadatum::to_string() const {
  return fmt::format("ti({}) fi({}) tz({}) fz({}) startBytes({}) sizeBytes({}) stopByte({})", ti,
                     fi, tz, fz, startByte, sizeBytes, stopByte);
}

// ---- IQMetadatum ----

IQMetadatum::IQMetadatum(int64_t ti_, int64_t fi_, int64_t fes_, int64_t ci_)
    : ti(ti_), fi(fi_), fes(fes_), ci(ci_) {}

IQMetadatum::IQMetadatum(int64_t ti_, int64_t fi_, int64_t fes_, int64_t ci_, uint64_t startByte_,
                         uint64_t sizeBytes_, uint64_t file_, const crypto::Digest& hash_)
    : ti(ti_),
      fi(fi_),
      fes(fes_),
      ci(ci_),
      startByte(startByte_),
      sizeBytes(sizeBytes_),
      stopByte(startByte_ + sizeBytes_),
      file(file_),
      hash(hash_) {}

std::shared_ptr<IQMetadatum> IQMetadatum::from_record(const uint8_t* record) {
  const auto r = decode(record);
  return std::make_shared<IQMetadatum>(r.k[0], r.k[1], r.k[2], r.k[3], r.startByte, r.sizeBytes,
                                       r.file, r.hash);
}

std::string IQMetadatum::key_string() const {
  return fmt::format("ti({}) fi({}) fes({}) ci({})", ti, fi, fes, ci);
}

std::string IQMetadatum::to_string() const {
  return fmt::format(
      "ti({}) fi({}) fes({}) ci({}) file({}) startByte({}) sizeBytes({}) stopByte({})", ti, fi, fes,
      ci, file, startByte, sizeBytes, stopByte);
}

// ---- Records and order ----

MetadatumRecord metadatum_to_record(const TolMetadatum& m) {
  // tz and fz fill the third and fourth key slots; for IQ entries, fes and ci fill them.
  return encode(m.ti, m.fi, m.tz, m.fz, m.startByte, m.sizeBytes, m.file, m.hash);
}

MetadatumRecord metadatum_to_record(const IQMetadatum& m) {
  return encode(m.ti, m.fi, m.fes, m.ci, m.startByte, m.sizeBytes, m.file, m.hash);
}

bool TolMetadatumPtrComp::operator()(const std::shared_ptr<TolMetadatum>& a,
                                     const std::shared_ptr<TolMetadatum>& b) const {
  return key_of(*a, &TolMetadatum::tz, &TolMetadatum::fz) <
         key_of(*b, &TolMetadatum::tz, &TolMetadatum::fz);
}

bool IQMetadatumPtrComp::operator()(const std::shared_ptr<IQMetadatum>& a,
                                    const std::shared_ptr<IQMetadatum>& b) const {
  return key_of(*a, &IQMetadatum::fes, &IQMetadatum::ci) <
         key_of(*b, &IQMetadatum::fes, &IQMetadatum::ci);
}

bool metadatum_key_less_equal(const std::shared_ptr<TolMetadatum>& a,
                              const std::shared_ptr<TolMetadatum>& b) {
  return key_of(*a, &TolMetadatum::tz, &TolMetadatum::fz) <=
         key_of(*b, &TolMetadatum::tz, &TolMetadatum::fz);
}

bool lists_tile_inside(const TolMetadatumSet& index, int64_t ti, int64_t fi, int64_t tz,
                       int64_t fz) {
  // The index range [first, last] at zoom z2 <= z under index i at zoom z, clamped to 64 bits.
  const auto under = [](int64_t i, int64_t z, int64_t z2) {
    // Capping the shift at 62 keeps i * n inside __int128 for any int64 i. Example: ti = 3 at tz =
    // 2 with tz2 = 0 gives n = 4, so rows 12 to 15.
    const __int128 n = static_cast<__int128>(1) << std::min<int64_t>(z - z2, 62);
    const auto clamp = [](__int128 v) {
      return static_cast<int64_t>(std::clamp<__int128>(v, std::numeric_limits<int64_t>::min(),
                                                       std::numeric_limits<int64_t>::max()));
    };
    // Clamping brings extreme ranges back into int64, which is all the probe key needs.
    return std::pair{clamp(i * n), clamp((i + 1) * n - 1)};
  };
  // One probe is reused for every look-up, because only its key fields reach the comparator.
  const auto probe = std::make_shared<TolMetadatum>(0, 0, 0, 0);
  for (int64_t tz2 = 0; tz2 <= tz; ++tz2) {
    for (int64_t fz2 = 0; fz2 <= fz; ++fz2) {
      // The tile's own zoom pair is skipped, so the tile itself never counts as a tile inside its
      // area.
      if (tz2 == tz && fz2 == fz) continue;
      const auto [t_first, t_last] = under(ti, tz, tz2);
      const auto [f_first, f_last] = under(fi, fz, fz2);
      probe->tz = tz2;
      probe->fz = fz2;
      // With fi at the range's first column, lower_bound returns this row's first listed tile at
      // or right of the range, or else a later row or pair.
      probe->fi = f_first;
      for (int64_t row = t_first;;) {
        probe->ti = row;
        const auto it = index.lower_bound(probe);
        if (it == index.end()) break;
        const TolMetadatum& m = **it;
        // Past this zoom pair's block or past the area's last row, this pair has no more
        // candidates.
        if (m.tz != tz2 || m.fz != fz2 || m.ti > t_last) break;
        // lower_bound already ensures fi >= f_first within the same row, so only the right edge is
        // tested.
        if (m.ti == row && m.fi <= f_last) return true;
        if (m.ti > row) {
          row = m.ti;  // the next row that holds tiles
        } else if (row == t_last) {
          break;
        } else {
          ++row;
        }
      }
    }
  }
  return false;
}

StoreResult<void> for_each_index_record(
    const std::string& path, int64_t byte_limit,
    const std::function<StoreResult<void>(const MetadatumRecord&)>& visit) {
  // fclose runs on every return path once the open succeeds.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) {
    std::error_code ec;
    // Only a file known not to exist is ABSENT; an open failure on an existing file, or a failed
    // exists check, is UNREADABLE.
    const bool absent = !std::filesystem::exists(path, ec) && !ec;
    return StoreError(absent ? StoreErrorKind::ABSENT : StoreErrorKind::UNREADABLE,
                      fmt::format("Unable to open {}", path));
  }
  MetadatumRecord record;
  uint64_t position = 0;
  while (true) {
    // position counts whole records, so the limit is tested at each record's start: with
    // byte_limit 100, the records at 0 and 88 are visited and the one at 176 is not. A zero or
    // negative limit reads to the end.
    if (byte_limit > 0 && position >= static_cast<uint64_t>(byte_limit)) break;
    const size_t got = std::fread(record.data(), 1, record.size(), f.get());
    if (got < record.size()) {
      // A short read at end of file, including zero bytes on a clean end, ends the walk; a short
      // read with the error flag set fails.
      if (std::feof(f.get()) && !std::ferror(f.get())) break;
      return StoreError(StoreErrorKind::UNREADABLE, fmt::format("Failed to read {}", path));
    }
    position += got;
    // The first error from visit stops reading and is returned unchanged.
    if (auto visited = visit(record); !visited) return visited;
  }
  return {};
}

}  // namespace tolvane
