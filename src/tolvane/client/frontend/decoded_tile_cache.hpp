#pragma once
// The decoded power tiles an assembler has placed lately, so that a pan decodes only the tiles
// that enter the view: a least-recently-used map from a tile's key to its decoded images. An
// evicted entry's images are handed back to the caller for its next decode, so that once the cache
// is full no tile memory is allocated (first touches of new memory are costly).
//
// Memory: two bytes per tile pixel (peak and mask), `capacity()` tiles at most. The assembler
// keeps room for two of its slices (about two screens): at 1920 x 1080 about 14 MB with 256-pixel
// tiles, 36 MB with 1024-pixel tiles, per assembler.
//
// Threads: one (the assembler's worker); no locks.
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "tolvane/client/frontend/plane.hpp"

namespace tolvane {

struct TileKey {
  int64_t ti = 0;
  int64_t fi = 0;
  uint8_t tz = 0;
  uint8_t fz = 0;
  bool operator==(const TileKey&) const = default;
};

struct TileKeyHash {
  size_t operator()(const TileKey& k) const;
};

class DecodedTileCache {
 public:
  explicit DecodedTileCache(size_t capacity) : capacity_(capacity) {}

  // The tile under `key`, now the most recent; null when absent. The pointer stays valid until
  // the next insert.
  const DecodedTile* find(const TileKey& key);
  // Stores `tile` under `key` as the most recent (replacing an entry under the same key). When the
  // cache is full the least recent entry makes room: `tile` comes back holding its images (memory
  // for the caller's next decode), else empty images.
  void insert(const TileKey& key, DecodedTile& tile);
  // Raises the capacity (never lowers it: the memory is kept for the run).
  void reserve(size_t capacity);

  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }
  uint64_t hits() const { return hits_; }
  uint64_t misses() const { return misses_; }

 private:
  struct Entry {
    TileKey key;
    DecodedTile tile;
  };
  size_t capacity_;
  std::list<Entry> entries_;  // most recent first
  std::unordered_map<TileKey, std::list<Entry>::iterator, TileKeyHash> by_key_;
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
};

}  // namespace tolvane
